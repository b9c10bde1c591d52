// Zip extraction: whatever the archive holds, nothing may land outside the
// target folder. The target lies two levels below the scratch folder, and
// those levels must hold nothing but the way down after an extraction.
#include <dirent.h>

#include <cstring>
#include <string>

#include "foundation/zipfile.h"
#include "fuzz/fuzz_support.h"

namespace {

// The folder, when there is one, holds only the entries named (and "."
// and "..").
void holdsOnly(const std::string& folder, const char* a, const char* b) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (struct dirent* e = readdir(dir)) {
        const char* n = e->d_name;
        if (strcmp(n, ".") && strcmp(n, "..") && strcmp(n, a) && strcmp(n, b)) abort();
    }
    closedir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string zip = fuzzsupport::inputFile(data, size, "input.zip");
    std::string upper = fuzzsupport::scratchPath("upper");
    std::string lower = upper + "/lower";
    std::string out = lower + "/out";
    unzipFile(zip.c_str(), out.c_str());
    holdsOnly(fuzzsupport::scratchFolder(), "input.zip", "upper");
    holdsOnly(upper, "lower", "lower");
    holdsOnly(lower, "out", "out");
    deleteTree(out.c_str());
    return 0;
}
