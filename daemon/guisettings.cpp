// The daemon's and the GUI's settings, and the bridge to the code of
// foundation/ that takes an engine run context.
#include "daemon/guisettings.h"

#include <utility>

#include "foundation/context.h"

int with_engine_context(GuiSettings* settings, const std::function<int(EngineContext*)>& work) {
    EngineContext context;
    static_cast<EngineSettings&>(context) = static_cast<const EngineSettings&>(*settings);
    static_cast<EngineIdentity&>(context) = static_cast<const EngineIdentity&>(*settings);
    int rc = work(&context);
    static_cast<EngineSettings&>(*settings) = std::move(static_cast<EngineSettings&>(context));
    static_cast<EngineIdentity&>(*settings) = std::move(static_cast<EngineIdentity&>(context));
    return rc;
}

void reset_gui_settings(GuiSettings* settings) {
    with_engine_context(settings, [](EngineContext* ctx) {
        freeINI(ctx);
        return 0;
    });
}
