// The unpacking of a verified upgrade package: files and folders only. A
// link in it (WWW/k -> ../krels3.key would serve the key chain once the
// folder is installed beside it) refuses the whole package.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/upgrade_int.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// name=content pairs into a zip; a name ending in "/" is a folder, a
// content starting with "->" makes the entry a link to the rest.
const char ZIP_SCRIPT[] = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for pair in sys.argv[2:]:
        name, _, content = pair.partition("=")
        info = zipfile.ZipInfo(name)
        if content.startswith("->"):
            info.external_attr = 0o120777 << 16
            content = content[2:]
        else:
            info.external_attr = (0o40755 if name.endswith("/") else 0o100644) << 16
        z.writestr(info, content)
)";

bool makeZip(const std::string& path, const std::vector<std::string>& entries) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", ZIP_SCRIPT, path};
    argv.insert(argv.end(), entries.begin(), entries.end());
    return testsupport::runProgram(argv).status == 0;
}

}  // namespace

TEST(UpgradeUnpack, APackageHoldingALinkIsRefused) {
    testsupport::TempDir dir("krels3unpack");
    const struct {
        std::vector<std::string> entries;
        const char* link;  // null: unpacked
    } cases[] = {
        {{"WWW/", "WWW/index.htm=<html>new</html>", "WWW/css/gui.css=body{}"}, nullptr},
        {{"WWW/", "WWW/index.htm=<html>new</html>", "WWW/k=->../krels3.key"}, "WWW/k"},
        {{"WWW/", "WWW/css/", "WWW/css/up=->..", "WWW/index.htm=x"}, "WWW/css/up"},
        {{"WWW/", "WWW/index.htm=x", "client_mac_ver.txt=->WWW/index.htm"}, "client_mac_ver.txt"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries.back());
        std::string zip = dir.file("p" + std::to_string(n) + ".zip");
        std::string stage = dir.file("stage" + std::to_string(n++));
        ASSERT_TRUE(makeZip(zip, c.entries));
        std::string why;
        int rc = unpackPackage(zip, "krel_mac_client_gui.zip", stage, &why);
        if (!c.link) {
            EXPECT_EQ(rc, 0) << why;
            EXPECT_EQ(testsupport::readFile(stage + "/WWW/css/gui.css"), "body{}");
            continue;
        }
        EXPECT_EQ(rc, -3);
        EXPECT_NE(why.find("krel_mac_client_gui.zip holds a link or an entry that cannot be examined [" +
                           std::string(c.link) + "]"),
                  std::string::npos)
            << why;
    }
}
