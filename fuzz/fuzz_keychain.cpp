// The key chain file: every field and slot it holds, read under the
// default key material.
#include "foundation/context.h"
#include "foundation/keychain.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = fuzzsupport::inputFile(data, size, "krels3.key");
    EngineContext ctx;
    ctx.brand = "krels3";
    ctx.path = fuzzsupport::scratchFolder();
    readKeyChainFile(&ctx, &ctx, path.c_str());
    freeINI(&ctx);
    return 0;
}
