// Code-signature checks: every file is unsigned.
#include "sysdeps/codesign.h"

#include <sys/stat.h>

// Gives the same text for both checks, chosen by lstat alone, so a dangling link still gets the
// unsigned answer.
CodeSignatureTexts checkCodeSignature(const std::string& path) {
    struct stat st;
    std::string answer = path + (lstat(path.c_str(), &st) == 0 ? ": code object is not signed at all\n"
                                                                : ": No such file or directory\n");
    return {answer, answer};
}
