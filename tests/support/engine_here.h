// A whole engine run inside the test's own process, so that the test seam
// reaches it: the program's words after the installation's engine path.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/entry.h"

namespace testsupport {

struct EngineHereRun {
    int status;
    std::string out;  // what the run wrote to standard output
};

inline EngineHereRun runEngineHere(const std::string& installFolder, std::vector<std::string> words) {
    words.insert(words.begin(), installFolder + "/krels3");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    int status = engineMain((int)words.size(), argv.data());
    return {status, testing::internal::GetCapturedStdout()};
}

}  // namespace testsupport
