// What a key chain from elsewhere names beyond the installation's own
// destinations, as lines that name each and the command that adds it.
#include "foundation/keychain_offers.h"

#include <strings.h>

#include <openssl/crypto.h>

#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/joinpath.h"
#include "foundation/storage_methods.h"
#include "foundation/text.h"

namespace {

// Names of outside text (a host or label a vault holder wrote) are quoted
// up to this many bytes: every host a key chain field can hold.
constexpr size_t SHOWN_TEXT_LIMIT = 255;

std::string plainField(const EngineSettings* ctx, const ProtectedField& field) {
    return DecryptProtectedField(ctx, &field);
}

bool samePortal(const EngineContext* ctx, const EngineContext& a, int i, const EngineContext& b, int j) {
    std::string hostA = plainField(ctx, a.portalHost[i]), hostB = plainField(ctx, b.portalHost[j]);
    return a.portalPort[i] == b.portalPort[j] && strcasecmp(hostA.c_str(), hostB.c_str()) == 0;
}

// A text as one word of a command line to copy: bare when it holds only
// characters no shell takes specially, else in single quotes. Outside
// text is first quoted as messages quote it, so that no control character
// reaches the terminal.
std::string commandWord(const std::string& text) {
    std::string shown = quotedInput(text, SHOWN_TEXT_LIMIT);
    bool bare = !shown.empty() && shown.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                          "0123456789._:/@%+=,-") == std::string::npos;
    if (bare) return shown;
    std::string word = "'";
    for (char c : shown) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// The first slot (1-7) or portal (0-7) of the installation that holds
// nothing and is not promised yet; -1 when none is left.
int freeSlot(const EngineContext* ctx, std::vector<bool>* promised) {
    for (int slot = 1; slot < SLOT_COUNT; slot++)
        if (!(*promised)[(size_t)slot] && !keyChainNamesSlot(*ctx, slot) && ctx->rmethod[slot] == 0) {
            (*promised)[(size_t)slot] = true;
            return slot;
        }
    return -1;
}
int freePortal(const EngineContext* ctx, std::vector<bool>* promised) {
    for (int portal = 0; portal < PORTAL_COUNT; portal++)
        if (!(*promised)[(size_t)portal] && !keyChainNamesPortal(*ctx, portal)) {
            (*promised)[(size_t)portal] = true;
            return portal;
        }
    return -1;
}

// "slot N" of the command, or the offered slot's own number when the
// installation has none free (the command then replaces what is there).
std::string slotWord(int chosen, int offered, const char* what) {
    if (chosen >= 0) return std::to_string(chosen);
    return std::to_string(offered) + strFormat(" (no %s of this installation is free: this replaces its %s %d)", what,
                                               what, offered);
}

std::string offeredSlotLine(const EngineContext* ctx, const EngineContext& offered, int slot, int chosen,
                            const std::string& source, const std::string& engine) {
    const StorageMethodFacts* facts = storageMethodFacts(offered.rmethod[slot]);
    std::string method = facts && facts->word ? facts->word : strFormat("method %u", offered.rmethod[slot]);
    std::string host = plainField(ctx, offered.rhostfqdn[slot]);
    std::string line = strFormat("The key chain %s also names vault slot %d, [%s] (%s at [%s]), which "
                                 "this installation does not have: it was not taken.",
                                 source.c_str(), slot, quotedInput(offered.rname[slot]).c_str(),
                                 method.empty() ? "a folder" : method.c_str(), quotedInput(host).c_str());
    if (!facts || !facts->word) return line + " -pwr has no word for its storage method.";
    std::string command = strFormat("%s -pwr %s %s %s %s - - %s %u %u %u", engine.c_str(),
                                    commandWord(method).c_str(), slotWord(chosen, slot, "vault slot").c_str(),
                                    commandWord(offered.rname[slot]).c_str(), commandWord(host).c_str(),
                                    commandWord(plainField(ctx, offered.rregfqdn[slot])).c_str(),
                                    offered.rflags[slot], offered.rdataport[slot], offered.rregport[slot]);
    return line + " To add it, with its account and password on standard input: " + command;
}

std::string offeredPortalLine(const EngineContext* ctx, const EngineContext& offered, int portal, int chosen,
                              const std::string& source, const std::string& engine) {
    static const char* const protocols[] = {"disabled", "http", "https"};
    uint16_t protocol = offered.portalProtocol[portal];
    std::string host = plainField(ctx, offered.portalHost[portal]);
    std::string line = strFormat("The key chain %s also names portal %d (%s at [%s] port %u), which "
                                 "this installation does not have: it was not taken.",
                                 source.c_str(), portal, protocol < 3 ? protocols[protocol] : "an unknown protocol",
                                 quotedInput(host).c_str(), offered.portalPort[portal]);
    std::string command = strFormat("%s -pwp %s %u %s %u %u %u", engine.c_str(),
                                    slotWord(chosen, portal, "portal").c_str(), protocol, commandWord(host).c_str(),
                                    offered.portalPort[portal], offered.portalVersion[portal],
                                    offered.portalVerifyHost[portal]);
    return line + " To add it: " + command;
}

}  // namespace

bool keyChainNamesSlot(const EngineContext& c, int slot) {
    return (c.rflags[slot] & 3u) != 0 || c.rhostfqdn[slot].length != 0;
}

bool keyChainNamesPortal(const EngineContext& c, int portal) {
    return c.portalProtocol[portal] != 0 || c.portalHost[portal].length != 0;
}

bool keyChainSameSlot(const EngineContext* keys, const EngineContext& a, int i, const EngineContext& b, int j) {
    if (a.rmethod[i] != b.rmethod[j] || a.rdataport[i] != b.rdataport[j]) return false;
    std::string hostA = plainField(keys, a.rhostfqdn[i]), hostB = plainField(keys, b.rhostfqdn[j]);
    std::string loginA = plainField(keys, a.raccount[i]), loginB = plainField(keys, b.raccount[j]);
    bool same = strcasecmp(hostA.c_str(), hostB.c_str()) == 0 && loginA == loginB;
    OPENSSL_cleanse(loginA.data(), loginA.size());
    OPENSSL_cleanse(loginB.data(), loginB.size());
    return same;
}

std::vector<std::string> keyChainOffersBeyondOwn(const EngineContext* ctx, const EngineContext& offered,
                                                 const std::string& source) {
    std::vector<std::string> lines;
    std::string engine = joinPath(ctx->path, ctx->brand);
    std::vector<bool> promisedSlots(SLOT_COUNT), promisedPortals(PORTAL_COUNT);
    for (int k = 1; k < SLOT_COUNT; k++) {
        if (!keyChainNamesSlot(offered, k)) continue;
        bool own = false;
        for (int j = 1; j < SLOT_COUNT && !own; j++)
            own = keyChainNamesSlot(*ctx, j) && keyChainSameSlot(ctx, offered, k, *ctx, j);
        if (!own) lines.push_back(offeredSlotLine(ctx, offered, k, freeSlot(ctx, &promisedSlots), source, engine));
    }
    for (int p = 0; p < PORTAL_COUNT; p++) {
        if (!keyChainNamesPortal(offered, p)) continue;
        bool own = false;
        for (int j = 0; j < PORTAL_COUNT && !own; j++)
            own = keyChainNamesPortal(*ctx, j) && samePortal(ctx, offered, p, *ctx, j);
        if (!own)
            lines.push_back(offeredPortalLine(ctx, offered, p, freePortal(ctx, &promisedPortals), source, engine));
    }
    return lines;
}
