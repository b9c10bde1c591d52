// Who may use the GUI: root, the installation's owner, the GUI group and
// the named users.
#include "daemon/guiaccess.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/identity.h"
#include "daemon/guisettings.h"
#include "foundation/settings.h"

namespace {

constexpr size_t FIRST_ENTRY_BUFFER = 4096;
constexpr size_t LARGEST_ENTRY_BUFFER = 1 << 20;  // a group of many thousand members

// The server asks from its master thread, which must not wait for the
// settings mutex (a request may hold it through a whole engine run): the
// two settings are kept here, under a lock of their own.
std::mutex accessMutex;
std::string accessGroup = DEFAULT_GUI_GROUP;
std::string accessUsers;

struct AccessLists {
    std::string group, users;
};

AccessLists currentLists() {
    std::lock_guard<std::mutex> lock(accessMutex);
    return {accessGroup, accessUsers};
}

// The password entry of a uid: false when there is none.
bool userEntry(uid_t uid, passwd* entry, std::vector<char>* buffer) {
    buffer->resize(FIRST_ENTRY_BUFFER);
    for (;;) {
        passwd* found = nullptr;
        int rc = getpwuid_r(uid, entry, buffer->data(), buffer->size(), &found);
        if (rc == ERANGE && buffer->size() < LARGEST_ENTRY_BUFFER) {
            buffer->resize(buffer->size() * 2);
            continue;
        }
        return rc == 0 && found;
    }
}

bool groupEntry(const std::string& name, group* entry, std::vector<char>* buffer) {
    buffer->resize(FIRST_ENTRY_BUFFER);
    for (;;) {
        group* found = nullptr;
        int rc = getgrnam_r(name.c_str(), entry, buffer->data(), buffer->size(), &found);
        if (rc == ERANGE && buffer->size() < LARGEST_ENTRY_BUFFER) {
            buffer->resize(buffer->size() * 2);
            continue;
        }
        return rc == 0 && found;
    }
}

bool ownsInstallation(uid_t uid) {
    const std::string& folder = service_identity().installFolder;
    struct stat facts;
    return !folder.empty() && stat(folder.c_str(), &facts) == 0 && facts.st_uid == uid;
}

bool inGuiGroup(uid_t uid, const std::string& groupName) {
    if (groupName.empty()) return false;
    passwd user{};
    group members{};
    std::vector<char> userBuffer, groupBuffer;
    if (!userEntry(uid, &user, &userBuffer) || !groupEntry(groupName, &members, &groupBuffer)) return false;
    if (user.pw_gid == members.gr_gid) return true;
    for (char** member = members.gr_mem; member && *member; member++)
        if (user.pw_name && strcmp(*member, user.pw_name) == 0) return true;
    return false;
}

// One word of guiusers: a numeric uid, or a user name.
bool wordNamesUser(const std::string& word, uid_t uid, const std::string& name) {
    if (word.find_first_not_of("0123456789") != std::string::npos) return !name.empty() && word == name;
    errno = 0;
    char* end = nullptr;
    unsigned long number = strtoul(word.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && number == (unsigned long)uid;
}

bool namedInGuiUsers(uid_t uid, const std::string& users) {
    passwd user{};
    std::vector<char> buffer;
    std::string name = userEntry(uid, &user, &buffer) && user.pw_name ? user.pw_name : "";
    const char* separators = ", \t";
    size_t at = users.find_first_not_of(separators);
    while (at != std::string::npos) {
        size_t end = users.find_first_of(separators, at);
        if (wordNamesUser(users.substr(at, end - at), uid, name)) return true;
        at = users.find_first_not_of(separators, end);
    }
    return false;
}

}  // namespace

void set_gui_access(const GuiSettings& settings) {
    std::lock_guard<std::mutex> lock(accessMutex);
    accessGroup = settings.guigroup;
    accessUsers = settings.guiusers;
}

bool gui_user_allowed(uid_t uid) {
    if (uid == 0 || ownsInstallation(uid)) return true;
    AccessLists lists = currentLists();
    return inGuiGroup(uid, lists.group) || namedInGuiUsers(uid, lists.users);
}

int gui_user_may_connect(uint32_t uid) {
    return gui_user_allowed((uid_t)uid) ? 1 : 0;
}
