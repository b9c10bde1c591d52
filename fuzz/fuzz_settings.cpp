// The settings file: the key-material pass that runs before the key chain
// is read, then the whole parse, on one file.
#include "foundation/context.h"
#include "foundation/settings.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = fuzzsupport::inputFile(data, size, "krels3.ini");
    EngineContext ctx;
    applyINIDefaults(&ctx);
    readKeyMaterialSettings(&ctx, path.c_str());
    parseINI(&ctx, &ctx, path.c_str());
    freeINI(&ctx);
    return 0;
}
