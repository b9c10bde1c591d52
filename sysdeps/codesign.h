// Code-signature checks (stands in for /usr/bin/codesign). Linux executables
// carry no code signature, so every check answers as codesign answers for an
// unsigned file, and no program is started.
#pragma once

#include <string>

// What "codesign --verify --verbose <path>" and "codesign -dv --verbose=4
// <path>" write on their standard error.
struct CodeSignatureTexts {
    std::string verify;
    std::string info;
};

CodeSignatureTexts checkCodeSignature(const std::string& path);
