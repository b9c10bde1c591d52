// Who may use the GUI: root, the installation folder's owner, the members
// of `guigroup` and the users `guiusers` names, as the settings load gives
// them; and the two settings in the settings file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/guiaccess.h"
#include "daemon/helpers.h"
#include "daemon_test_util.h"
#include "foundation/settings.h"

using testsupport::makeInstallation;

namespace {

constexpr uid_t NOBODY = 65534;  // primary group nogroup
constexpr uid_t DAEMON_USER = 1;

void loadWith(const DaemonInstall& d, const std::string& lines) {
    makeInstallation(d.folder(), lines);
    std::lock_guard<std::mutex> lock(settings_mutex());
    ASSERT_EQ(load_daemon_settings(1, nullptr), 0);
}

}  // namespace

TEST(GuiUsers, RootTheOwnerTheGroupAndTheNamedUsers) {
    DaemonInstall d;
    struct Case {
        const char* lines;
        uid_t uid;
        bool allowed;
    } cases[] = {
        {"", 0, true},
        {"", NOBODY, false},
        {"", DAEMON_USER, false},
        {"guiusers = nobody\n", NOBODY, true},
        {"guiusers = 65534\n", NOBODY, true},
        {"guiusers = daemon,  65534\n", NOBODY, true},
        {"guiusers = daemon 65534\n", DAEMON_USER, true},
        {"guiusers = nobodyx, 6553, no-such-user\n", NOBODY, false},
        {"guiusers = daemon\n", NOBODY, false},
        {"guigroup = nogroup\n", NOBODY, true},  // its primary group
        {"guigroup = nogroup\n", DAEMON_USER, false},
        {"guigroup = no-such-group\n", NOBODY, false},
        {"guigroup =\n", NOBODY, false},
        {"guigroup =\n", 0, true},
    };
    for (const Case& c : cases) {
        loadWith(d, c.lines);
        EXPECT_EQ(gui_user_allowed(c.uid), c.allowed) << c.lines << " uid " << c.uid;
        EXPECT_EQ(gui_user_may_connect(c.uid), c.allowed ? 1 : 0);
    }
    // The owner of the installation folder runs it.
    loadWith(d, "");
    if (geteuid() == 0) {
        ASSERT_EQ(chown(d.folder().c_str(), NOBODY, (gid_t)-1), 0);
        EXPECT_TRUE(gui_user_allowed(NOBODY));
        ASSERT_EQ(chown(d.folder().c_str(), 0, (gid_t)-1), 0);
    }
    EXPECT_FALSE(gui_user_allowed(NOBODY));
}

TEST(GuiUsers, TheSettingsKeepBothAndDefaultToTheSudoGroup) {
    DaemonInstall d;
    loadWith(d, "");
    EXPECT_EQ(daemon_settings().guigroup, "sudo");
    EXPECT_EQ(daemon_settings().guiusers, "");

    struct Case {
        const char* lines;
        const char* group;
        const char* users;
    } cases[] = {
        {"guigroup = admins\nguiusers = anna, 1001\n", "admins", "anna, 1001"},
        {"guigroup =\n", "", ""},  // no group at all, kept as such
        {"guiusers = bob\n", "sudo", "bob"},
    };
    for (const Case& c : cases) {
        loadWith(d, c.lines);
        // Written back (as the GUI's setters do) and read again.
        GuiSettings written = daemon_settings();
        ASSERT_EQ(writeINI(&written, &written), 0);
        {
            std::lock_guard<std::mutex> lock(settings_mutex());
            ASSERT_EQ(load_daemon_settings(1, nullptr), 0);
        }
        EXPECT_EQ(daemon_settings().guigroup, c.group) << c.lines;
        EXPECT_EQ(daemon_settings().guiusers, c.users) << c.lines;
    }
}
