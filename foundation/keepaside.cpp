// The run's account of the objects it keeps aside.
#include "foundation/keepaside.h"

#include <atomic>
#include <cctype>

#include "foundation/testseam.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"

namespace {

// A block object is a megabyte or a little more: a run keeps at most some
// sixteen megabytes aside in a vault (as many as a key check reads there),
// and a vault a few hundred.
constexpr int PER_RUN = 16;
constexpr int PER_VAULT = 256;

// Atomic because they are read without a ledger's mutex.
std::atomic<int> perRunLimit{PER_RUN};
std::atomic<int> perVaultLimit{PER_VAULT};

// The random part a test fixed (empty: drawn), so that it can take the name
// first.
std::mutex fixedRandomMutex;
std::string fixedRandom;

constexpr size_t HEX_DIGITS = 64;
const char KEPT_TAG[] = ".kept-";
// sizeof counts the closing NUL as well: 7 - 1 = 6 characters.
constexpr size_t TAG_LENGTH = sizeof KEPT_TAG - 1;
constexpr size_t STAMP_LENGTH = 15;  // YYYYMMDD-HHMMSS
// "-" and 16 hex digits: 64 random bits that no one can foresee.
constexpr size_t RANDOM_DIGITS = 16;
constexpr size_t RANDOM_LENGTH = 1 + RANDOM_DIGITS;

bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool validSlot(int slot) {
    return slot >= 0 && slot < SLOT_COUNT;
}

}  // namespace

void setKeepAsideLimitsForTests(int perRun, int perVault) {
    // Zero or a negative number puts the built-in bound back. A ledger takes its counts when it is
    // made, so set the bounds before that.
    perRunLimit = perRun > 0 ? perRun : PER_RUN;
    perVaultLimit = perVault > 0 ? perVault : PER_VAULT;
}

void setKeptAsideRandomForTests(const std::string& digits) {
    std::lock_guard<std::mutex> lock(fixedRandomMutex);
    fixedRandom = digits;
}

int keepAsidePerRun() {
    return perRunLimit.load();
}

int keepAsidePerVault() {
    return perVaultLimit.load();
}

std::string keptAsideName(const std::string& hex) {
    std::string random;
    {
        // Held just for the copy, so drawing the random digits below does not keep the mutex.
        std::lock_guard<std::mutex> lock(fixedRandomMutex);
        random = fixedRandom;
    }
    if (random.empty()) random = randomHex32();
    // Too few digits give no name at all rather than one that is easier to foresee; the caller
    // must take an empty name as a refusal.
    if (random.size() < RANDOM_DIGITS) return std::string();
    random.resize(RANDOM_DIGITS);
    // Lower case, as the block's own digits are.
    for (char& c : random) c = (char)tolower((unsigned char)c);
    return hex + KEPT_TAG + formatDateTimeCompact() + "-" + random;
}

bool isKeptAsideName(const std::string& name) {
    // 64 + 6 + 15 = 85 characters for the older form, 85 + 17 = 102 with the random part. Checking
    // the length first keeps the fixed positions below inside the name.
    size_t dated = HEX_DIGITS + TAG_LENGTH + STAMP_LENGTH;
    if (name.size() != dated && name.size() != dated + RANDOM_LENGTH) return false;
    for (size_t i = 0; i < HEX_DIGITS; i++)
        if (!isLowerHex(name[i])) return false;
    if (name.compare(HEX_DIGITS, TAG_LENGTH, KEPT_TAG) != 0) return false;
    const char* stamp = name.c_str() + HEX_DIGITS + TAG_LENGTH;
    // Position 8 is the "-" between date and time. The others need only be digits: no calendar
    // check is made.
    for (size_t i = 0; i < STAMP_LENGTH; i++)
        if (i == 8 ? stamp[i] != '-' : !isDigit(stamp[i])) return false;
    if (name.size() == dated) return true;
    if (name[dated] != '-') return false;
    for (size_t i = dated + 1; i < name.size(); i++)
        if (!isLowerHex(name[i])) return false;
    return true;
}

// Until prepareKeepAside brings in the record, vaultLeft stands at the full bound of the vault, as
// if nothing had been kept there before.
KeepAsideLedger::KeepAsideLedger() {
    for (Vault& v : vaults) {
        v.runLeft = keepAsidePerRun();
        v.vaultLeft = keepAsidePerVault();
    }
}

std::shared_ptr<KeepAsideLedger> makeKeepAsideLedger() {
    return std::make_shared<KeepAsideLedger>();
}

void prepareKeepAside(KeepAsideLedger* ledger, int slot, int recorded) {
    if (!ledger || !validSlot(slot)) return;
    std::lock_guard<std::mutex> lock(ledger->mutex);
    KeepAsideLedger::Vault& v = ledger->vaults[(size_t)slot];
    if (v.prepared) return;
    v.prepared = true;
    // What this run kept there before reading the record counts as well.
    int thisRun = keepAsidePerRun() - v.runLeft;
    // With a bound of 256, 250 recorded and 3 already taken this run, 3 turns are left.
    v.vaultLeft = keepAsidePerVault() - recorded - thisRun;
    // A record that already exceeds the bound leaves no turns, not a negative count.
    if (v.vaultLeft < 0) v.vaultLeft = 0;
}

bool keepAsidePrepared(KeepAsideLedger* ledger, int slot) {
    if (!ledger || !validSlot(slot)) return false;
    std::lock_guard<std::mutex> lock(ledger->mutex);
    return ledger->vaults[(size_t)slot].prepared;
}

bool takeAdoptionLook(KeepAsideLedger* ledger, int slot) {
    if (!ledger || !validSlot(slot)) return false;
    std::lock_guard<std::mutex> lock(ledger->mutex);
    KeepAsideLedger::Vault& v = ledger->vaults[(size_t)slot];
    // Tested and set under one lock, so that of several threads asking at once just one is told to
    // look.
    if (v.adoptionLooked) return false;
    v.adoptionLooked = true;
    return true;
}

void noteAdoptedKeptAside(KeepAsideLedger* ledger, int slot, int count) {
    if (!ledger || !validSlot(slot) || count <= 0) return;
    std::lock_guard<std::mutex> lock(ledger->mutex);
    KeepAsideLedger::Vault& v = ledger->vaults[(size_t)slot];
    // Only the vault's share shrinks, down to 0 at the least: these copies are not charged to the
    // run's own share.
    v.vaultLeft = v.vaultLeft > count ? v.vaultLeft - count : 0;
}

KeepAsideTurn takeKeepAsideTurn(KeepAsideLedger* ledger, int slot) {
    // Without an account to charge, nothing may be kept aside, so a null ledger or a bad slot is
    // refused like a spent run.
    if (!ledger || !validSlot(slot)) return KEEP_ASIDE_RUN_FULL;
    std::lock_guard<std::mutex> lock(ledger->mutex);
    KeepAsideLedger::Vault& v = ledger->vaults[(size_t)slot];
    // Tested before the run's share: when both are used up, the answer is that the vault is full.
    // Test and decrement share one lock, so two threads cannot both get the last turn.
    if (v.vaultLeft <= 0) return KEEP_ASIDE_VAULT_FULL;
    if (v.runLeft <= 0) return KEEP_ASIDE_RUN_FULL;
    v.runLeft--;
    v.vaultLeft--;
    return KEEP_ASIDE_GRANTED;
}

void returnKeepAsideTurn(KeepAsideLedger* ledger, int slot) {
    if (!ledger || !validSlot(slot)) return;
    std::lock_guard<std::mutex> lock(ledger->mutex);
    KeepAsideLedger::Vault& v = ledger->vaults[(size_t)slot];
    // Call this once for a granted turn that was not used: the counts are raised without a look at
    // the bounds, so a second return would grant more than they allow.
    v.runLeft++;
    v.vaultLeft++;
}

void noteKeptAside(KeepAsideLedger* ledger, int slot, const KeptAsideObject& object) {
    if (!ledger || !validSlot(slot)) return;
    std::lock_guard<std::mutex> lock(ledger->mutex);
    // The counts do not change here, as takeKeepAsideTurn has already charged the object.
    ledger->vaults[(size_t)slot].unrecorded.push_back(object);
}

std::vector<KeptAsideObject> takeUnrecordedKeptAside(KeepAsideLedger* ledger, int slot) {
    std::vector<KeptAsideObject> taken;
    if (!ledger || !validSlot(slot)) return taken;
    std::lock_guard<std::mutex> lock(ledger->mutex);
    // The swap hands the list over and empties the ledger's under the lock, so no object is given
    // out twice; one that the caller then fails to record is no longer known here.
    taken.swap(ledger->vaults[(size_t)slot].unrecorded);
    return taken;
}

void noteKeepAsideRequestFailed(KeepAsideLedger* ledger, int slot, const std::string& cause) {
    if (!ledger || !validSlot(slot)) return;
    std::lock_guard<std::mutex> lock(ledger->mutex);
    std::string& failed = ledger->vaults[(size_t)slot].failedRequest;
    // The first cause stays. An empty cause gets a text of its own, because an empty string here
    // means that no request failed.
    if (failed.empty()) failed = cause.empty() ? "a request failed" : cause;
}

std::string keepAsideRequestFailed(KeepAsideLedger* ledger, int slot) {
    if (!ledger || !validSlot(slot)) return std::string();
    std::lock_guard<std::mutex> lock(ledger->mutex);
    return ledger->vaults[(size_t)slot].failedRequest;
}

// The number in the text is the bound at the time of the call; a granted turn gives an empty text.
std::string keepAsideRefusalText(KeepAsideTurn turn) {
    switch (turn) {
    case KEEP_ASIDE_GRANTED:
        return "";
    case KEEP_ASIDE_RUN_FULL:
        return strFormat("this run kept %d objects aside in this vault already, the most one run keeps aside there",
                         keepAsidePerRun());
    case KEEP_ASIDE_VAULT_FULL:
        return strFormat("this installation keeps %d objects aside in this vault already, the most it keeps aside "
                         "there",
                         keepAsidePerVault());
    }
    return "";
}
