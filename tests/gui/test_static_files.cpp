// The static files' open beneath the GUI folder: neither a link (to a file,
// to a folder on the way or the GUI folder itself) nor ".." leads out, with
// openat2 and with the one-component-at-a-time way of kernels without it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "foundation/beneath.h"
#include "foundation/platform.h"
#include "foundation/testseam.h"
#include "gui/gui_int.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

TEST(GuiStaticFiles, OpenBeneathTheFolderNeverFollowsALink) {
    testsupport::TempDir dir("krels3www");
    fs::create_directories(dir.file("WWW/css"));
    testsupport::writeFile(dir.file("WWW/index.html"), "index");
    testsupport::writeFile(dir.file("WWW/css/gui.css"), "css");
    testsupport::writeFile(dir.file("secret.key"), "secret");
    fs::create_symlink("../secret.key", dir.file("WWW/k"));
    fs::create_symlink("../secret.key", dir.file("WWW/css/k"));
    fs::create_symlink("..", dir.file("WWW/up"));
    fs::create_symlink("/etc", dir.file("WWW/etc"));
    fs::create_symlink("index.html", dir.file("WWW/same"));
    const struct {
        const char* name;
        const char* content;  // null: refused with `err`
        int err;
    } cases[] = {
        {"index.html", "index", 0},
        {"css/gui.css", "css", 0},
        {"css//gui.css", "css", 0},
        {"./css/gui.css", "css", 0},
        {"k", nullptr, ELOOP},
        {"css/k", nullptr, ELOOP},
        {"same", nullptr, ELOOP},
        {"up/secret.key", nullptr, ELOOP},
        {"etc/passwd", nullptr, ELOOP},
        {"../secret.key", nullptr, EXDEV},
        {"css/../../secret.key", nullptr, EXDEV},
        {"missing.html", nullptr, ENOENT},
    };
    BeneathFolder install;
    ASSERT_EQ(openBeneathRoot(dir.path(), &install), 0);
    for (bool openat2 : {true, false}) {
        setBeneathWalkForTests(!openat2);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (openat2 ? " with openat2" : " by components"));
            errno = 0;
            int fd = open_gui_page(install, c.name);
            if (!c.content) {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(errno, c.err) << strerror(errno);
                if (fd >= 0) close(fd);
                continue;
            }
            ASSERT_GE(fd, 0) << strerror(errno);
            char buffer[16] = {};
            EXPECT_EQ(read(fd, buffer, sizeof buffer - 1), (ssize_t)strlen(c.content));
            EXPECT_STREQ(buffer, c.content);
            close(fd);
        }
    }
    setBeneathWalkForTests(false);

    // The GUI folder itself a link: no page is read through it.
    fs::rename(dir.file("WWW"), dir.file("pages"));
    fs::create_directory_symlink("pages", dir.file("WWW"));
    errno = 0;
    EXPECT_EQ(open_gui_page(install, "index.html"), -1);
    EXPECT_EQ(errno, ELOOP) << strerror(errno);
}
