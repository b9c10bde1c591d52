/*
 * Turns the settings' layout texts, the account and computer names and a slot number into the
 * paths and object names under which a vault keeps its data. Path builders settle the text first,
 * with forward slashes and, where the names are joined here, lower case; slot 0 then gets the
 * local vault folder in front, while a remote slot's text stays relative to its store. Slot
 * predicates combine the settings with the state of the current run, so their answer can change
 * during a run. Disk access is confined to making a local folder and looking for a first block
 * object.
 */
#include "vaults/layout.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/beneath.h"
#include "foundation/engine_identity.h"
#include "foundation/engine_settings.h"
#include "foundation/platform.h"
#include "foundation/run_state.h"
#include "foundation/settings_load.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "storage/local.h"
#include "storage/slots.h"

namespace {

// Indexed by the layout kind's number, so the order must stay that of LayoutKind: a swapped pair
// would send one kind's data into another's folder.
const char* const kindNames[LAYOUT_KIND_COUNT] = {"vault",    "logs",         "upgrade", "meta",
                                                  "settings", "registration", "storage", "keys"};

bool validKind(int kind) {
    return kind >= 0 && kind < LAYOUT_KIND_COUNT;
}

// The local vault folder is the start of every local path; without one a
// layout text would land at the root of the file system.
bool localVaultUsable(const EngineSettings* settings, const RunState* run) {
    return localVaultNow(settings, run) != 0 && !settings->vault.empty();
}

}  // namespace

const char* layoutKindName(int kind) {
    return validKind(kind) ? kindNames[kind] : "";
}

std::string layoutText(const EngineSettings* settings, int kind) {
    if (!settings || !validKind(kind)) return "";
    std::string text = settings->layoutPath[kind];
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

namespace {

// Slashes are turned before the slot is looked at, so remote names get them too. A root of
// "/mnt/b" and one of "/mnt/b/" both give "/mnt/b/" + text, with one slash between.
std::string inSlot(const EngineSettings* settings, int slot, std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    if (slot != 0) return text;
    std::string folder = localVaultRoot(settings);
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder + text;
}

}  // namespace

std::string vaultKindFolder(const EngineSettings* settings, int slot, int kind) {
    std::string text = layoutText(settings, kind);
    if (slot != 0 || !settings) return text;
    return inSlot(settings, slot, text);
}

std::string accountKindFolder(const EngineSettings* settings, const EngineIdentity* identity, int slot, int kind) {
    std::string text = settings->brand + "/" + identity->account + "/" + layoutKindName(kind);
    // Lowered before the local vault folder goes in front: that folder's own case must survive, as
    // paths may be case-sensitive.
    lowerCaseText(&text);
    return inSlot(settings, slot, text);
}

std::string computerKindFolder(const EngineSettings* settings, const EngineIdentity* identity, int slot, int kind,
                               const std::string& domain, const std::string& computer) {
    std::string text =
        settings->brand + "/" + identity->account + "/" + layoutKindName(kind) + "/" + domain + "/" + computer;
    lowerCaseText(&text);
    return inSlot(settings, slot, text);
}

std::string dayFolder(const std::string& folder, unsigned day) {
    // Two digits with a leading zero: day 7 gives "<folder>/07".
    return strFormat("%s/%02u", folder.c_str(), day);
}

unsigned todayDayOfMonth() {
    SystemTime now;
    GetLocalTime(&now);
    return now.day;
}

bool archiveVisitsSlot(const EngineSettings* settings, const RunState* run, int slot) {
    if (!settings || !run || slot < 0 || slot >= SLOT_COUNT) return false;
    if (slot == 0) return localVaultUsable(settings, run);
    // A slot out of the remote-slot mask was left out of this run (its login
    // or throughput test failed, or remote backups are off): every archive
    // copy would only fail again, each after its own retries.
    return (settings->rflags[slot] & 1u) != 0 && (remoteSlotsNow(settings, run) & (1u << (slot - 1))) != 0;
}

bool archiveSlotInUse(const EngineSettings* settings, const RunState* run, int slot) {
    if (!settings || !run || slot < 0 || slot >= SLOT_COUNT) return false;
    if (slot == 0) return localVaultUsable(settings, run);
    return (remoteSlotsNow(settings, run) & (1u << (slot - 1))) != 0;
}

std::string vaultDatabaseName(const EngineSettings* settings, int slot) {
    // Null settings or a slot out of range count as method 0. Slot 3 with method 5 gives
    // "vault0305.db", so a slot whose method changes gets another database name.
    unsigned method = settings && slot >= 0 && slot < SLOT_COUNT ? settings->rmethod[slot] : 0;
    return strFormat("vault%02u%02u.db", (unsigned)slot, method);
}

int makeLocalVaultFolder(const EngineSettings* settings, const RunState* run, const std::string& folder) {
    return local_make_folder(localVaultOf(settings, run), folder.c_str());
}

bool localVaultHoldsNoBlock(const EngineSettings* settings) {
    BeneathFolder root, blocks;
    if (openBeneathRoot(localVaultRoot(settings), &root) != 0 ||
        openFolderBeneath(root, layoutText(settings, LAYOUT_VAULT), &blocks) != 0)
        return true;
    // closedir closes the descriptor its stream took over, so the listing works on a duplicate and
    // blocks.fd stays open for its holder.
    int fd = dup(blocks.fd);
    DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!listing) {
        // A failed fdopendir takes nothing over, so the duplicate must be closed here.
        if (fd >= 0) close(fd);
        return true;
    }
    bool none = true;
    while (struct dirent* entry = readdir(listing))
        if (isBlockObjectName(entry->d_name)) {
            none = false;
            break;
        }
    closedir(listing);
    return none;
}
