// The selection file, read into the day lists and written back out.
#include "foundation/context.h"
#include "foundation/selection.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = fuzzsupport::inputFile(data, size, "krels3.sel");
    EngineContext ctx;
    readSelections(&ctx, path.c_str());
    // What was taken must print again.
    std::string text = buildSelectionFileText(&ctx, nullptr);
    (void)text;
    freeSelections(&ctx);
    freeINI(&ctx);
    return 0;
}
