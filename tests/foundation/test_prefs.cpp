/*
 * Checks the preference helpers, which keep named numbers and strings as one JSON object in a
 * file. The tests put raw text at the fixture's path or let the setters fill it, then read it back
 * through the getters or as a cJSON tree. A setter reads the file, changes one key and writes the
 * whole object back, so the checks look mainly at the other keys: whether they survive a
 * replacement, a large file and two processes writing at once.
 */
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "foundation/prefs.h"
#include "support/test_support.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

class PrefsTest : public ::testing::Test {
protected:
    TempDir dir;
    // Built from `dir`, so it has to be declared after it.
    std::string path = dir.file("krels3.prefs");
};

TEST_F(PrefsTest, SettersKeepOtherKeysAndLookupsIgnoreCase) {
    EXPECT_EQ(prefsGetInt("TCPPort", path.c_str()), 0);  // no file
    // The result 0 stands for a missing key as well as for a stored 0. The optional output keeps
    // its 7 when nothing was found.
    int v = 7;
    EXPECT_EQ(prefsGetInt("TCPPort", path.c_str(), &v), 0);
    EXPECT_EQ(v, 7);

    writeFile(path, "{\"tcpport\": 8443, \"ServiceName\": \"backup\", \"Paused\": true}");
    EXPECT_EQ(prefsGetInt("TCPPort", path.c_str()), 8443);
    EXPECT_EQ(prefsGetInt("paused", path.c_str()), 1);

    EXPECT_EQ(prefsSetInt("Upgraded", 1, path.c_str()), 0);
    EXPECT_EQ(prefsSetString("Note", "a \"quoted\" text", path.c_str()), 0);
    EXPECT_EQ(prefsSetInt("TCPPORT", 9443, path.c_str()), 0);  // replaces, adds no second key

    EXPECT_EQ(prefsGetInt("Upgraded", path.c_str()), 1);
    EXPECT_EQ(prefsGetInt("TCPPort", path.c_str()), 9443);
    std::string text;
    ASSERT_EQ(prefsGetString("servicename", path.c_str(), &text), 1);
    EXPECT_EQ(text, "backup");
    ASSERT_EQ(prefsGetString("Note", path.c_str(), &text), 1);
    EXPECT_EQ(text, "a \"quoted\" text");
    EXPECT_EQ(prefsGetString("TCPPort", path.c_str(), &text), 0);  // not a string

    cJSON* object = prefsLoad(path.c_str());
    ASSERT_NE(object, nullptr);
    // Three keys from the text plus "Upgraded" and "Note" make five; a second port key differing
    // in case would make six.
    EXPECT_EQ(cJSON_GetArraySize(object), 5);
    cJSON_Delete(object);
    EXPECT_NE(readFile(path).find("\t"), std::string::npos);  // the formatted printer

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PrefsTest, TextThatIsNoObjectReadsAsNoKeysAndIsReplaced) {
    // Plain text, valid JSON that is no object, an empty file and a cut-off object are treated
    // alike. The next setter starts from an empty object, so exactly one key is left.
    for (const char* bad : {"not json", "[1, 2]", "", "{\"TCPPort\": 1"}) {
        writeFile(path, bad);
        EXPECT_EQ(prefsLoad(path.c_str()), nullptr) << bad;
        EXPECT_EQ(prefsGetInt("TCPPort", path.c_str()), 0) << bad;
        ASSERT_EQ(prefsSetInt("Upgraded", 1, path.c_str()), 0);
        cJSON* object = prefsLoad(path.c_str());
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(cJSON_GetArraySize(object), 1) << bad;
        cJSON_Delete(object);
    }
}

TEST_F(PrefsTest, BigFileIsReadWhole) {
    std::string big(100000, 'x');
    // The port stands behind the 100000-byte value, so it is found only if the text was read to
    // its end.
    writeFile(path, "{\"Blob\": \"" + big + "\", \"TCPPort\": 4443}");
    EXPECT_EQ(prefsGetInt("TCPPort", path.c_str()), 4443);
    ASSERT_EQ(prefsSetInt("Upgraded", 1, path.c_str()), 0);
    std::string blob;
    ASSERT_EQ(prefsGetString("Blob", path.c_str(), &blob), 1);
    EXPECT_EQ(blob, big);
}

TEST_F(PrefsTest, FailedWriteIsReportedAndLeavesNoFile) {
    std::string missing = dir.file("no/such/folder/x.prefs");
    EXPECT_EQ(prefsSetInt("Upgraded", 1, missing.c_str()), -1);
    // prefsSave does not take over the object; the caller still deletes it.
    cJSON* object = cJSON_CreateObject();
    EXPECT_EQ(prefsSave(object, missing.c_str()), -1);
    cJSON_Delete(object);
}

// Two processes each set keys of their own at the same time: without the
// lock around read-modify-write, one would overwrite the other's keys.
TEST_F(PrefsTest, ConcurrentWritersLoseNoKey) {
    const int keys = 40;
    pid_t children[2];
    for (int c = 0; c < 2; c++) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            int failures = 0;
            for (int k = 0; k < keys; k++) {
                std::string key = "child" + std::to_string(c) + "_" + std::to_string(k);
                // Values start at 1, because a lost key would read as 0.
                failures += prefsSetInt(key.c_str(), k + 1, path.c_str()) != 0;
            }
            // _exit leaves without destructors or exit handlers, so the child cannot clean up the
            // folder it shares with the parent.
            _exit(failures ? 1 : 0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int c = 0; c < 2; c++)
        for (int k = 0; k < keys; k++) {
            std::string key = "child" + std::to_string(c) + "_" + std::to_string(k);
            EXPECT_EQ(prefsGetInt(key.c_str(), path.c_str()), k + 1) << key;
        }
}

}  // namespace
