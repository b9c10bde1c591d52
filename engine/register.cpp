// Account registration with a destination slot's backup server.
//
// A slot whose method registers as the storage service does
// (REGISTRATION_ENCIPHERED, its row of facts), registered directly, sends
// its values as one text enciphered under a transport key of its own fetch
// ("krelreg.php?enc="); every other registration that sends posts them as a
// form of hex values. The server
// proves it understood the request: the enciphered request's nonce comes
// back enciphered under the return nonce, the form's as a digest of the
// return nonce and the installation's registration text.
#include "engine/register.h"

#include <openssl/crypto.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine/dispatcher.h"
#include "engine/options.h"
#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/keychain.h"
#include "foundation/logger.h"
#include "foundation/phrases.h"
#include "foundation/sha256.h"
#include "foundation/storage_methods.h"
#include "foundation/text.h"
#include "storage/winsvc.h"
#include "storage/winsvc_status.h"

// Registers a computer with a slot's backup server and judges the answer. registerComputer stores
// the contact texts in the context, fetches a transport key if the request is to be enciphered,
// gathers the slot's values, sends them and sorts the reply with parseRegistrationReply. The
// random values of the request stay in one RequestValues, because the reply has to be checked
// against the same returnKey and nonce. Results go out as numbered lines through say, which also
// hands the number to a caller that asked for it. The key chain is written after that check, or
// without one for account-only slots, where nothing is sent.
std::atomic<int> registrationGarbledWaitMs{15000};

namespace {

// The provider's registration servers and the text of the form's digests,
// unless the settings name others.
constexpr const char* DEFAULT_REGISTRATION_HOST = "register.tarvola.com";
constexpr const char* DEFAULT_REGISTRATION_STAGING_HOST = "register-staging.tarvola.com";
constexpr const char* DEFAULT_REGISTRATION_TEXT = "Tarvola krels3 account registration";
constexpr long DEFAULT_REGISTRATION_PORT = 443;
// The value of ctx->experimental that makes providerServer use the staging host, both the setting
// and the default.
constexpr int EXPERIMENTAL_STAGING = 9;

constexpr const char* FORM_VERSION = "26.05.22.000000000.osx";
constexpr const char* ENCIPHERED_VERSION = "1";
// The slot flag that asks for the TLS protocol of the method's row.
constexpr uint32_t TLS_FLAG = 4;
// Network failures are tried again after 100 ms, 200 ms, ... 51.2 s.
constexpr int REGISTRATION_ATTEMPTS = 11;
constexpr size_t FORM_CAPACITY = 32767;
// CBC works on whole blocks, so requests are padded to a multiple of this and replies of any other
// length are refused.
constexpr size_t AES_BLOCK = 16;
// Counted in characters of hex text, not in decoded bytes. The same 32 characters also serve
// directly as a 32-byte AES key.
constexpr size_t NONCE_LENGTH = 32;
constexpr const char* CREATE_MARK = "[$create]";
constexpr const char* REUSE_MARK = "[$reuse]";

// A text that held a secret is wiped when it goes.
struct SecretText {
    std::string text;
    ~SecretText() {
        // OPENSSL_cleanse rather than memset, since a compiler may drop a plain write to memory
        // that is about to be freed.
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

struct Server {
    std::string host;
    long port = 0;
};

// "host[:port]" with the port given, or the default one.
Server serverOf(const std::string& text, long defaultPort) {
    Server s{text, defaultPort};
    size_t colon = text.rfind(':');
    // A colon counts as a port separator only when digits alone follow it: "host:8443" gives host
    // and 8443, while "host:abc" stays whole with the default port. The size test is needed for
    // "host:", where the digit search finds nothing wrong in an empty tail and the port would
    // become 0.
    if (colon != std::string::npos && colon + 1 < text.size() &&
        text.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        s.host = text.substr(0, colon);
        s.port = atol(text.c_str() + colon + 1);
    }
    return s;
}

Server providerServer(const EngineContext* ctx) {
    bool staging = ctx->experimental == EXPERIMENTAL_STAGING;
    const std::string& set = staging ? ctx->registrationstaginghost : ctx->registrationhost;
    return serverOf(set.empty() ? (staging ? DEFAULT_REGISTRATION_STAGING_HOST : DEFAULT_REGISTRATION_HOST) : set,
                    DEFAULT_REGISTRATION_PORT);
}

// Both digests of the form are built on this text, which is not itself sent. A reply computed from
// a different text fails keyTextMatches, so a changed setting has to agree with the server's.
std::string registrationText(const EngineContext* ctx) {
    return ctx->registrationtext.empty() ? DEFAULT_REGISTRATION_TEXT : ctx->registrationtext;
}

std::string digestHex(const std::string& text) {
    uint8_t digest[32];
    sha256Buffer(text.data(), text.size(), digest);
    return digestToHex(digest);
}

// The two proofs of the form: the request's and the one the reply carries.
std::string requestDigest(const EngineContext* ctx, const std::string& returnKey) {
    return digestHex(returnKey + registrationText(ctx));
}
// The parts stand in the opposite order to requestDigest, so a server that merely echoes the r it
// received does not pass for one that knows the text.
std::string replyDigest(const EngineContext* ctx, const std::string& returnKey) {
    return digestHex(registrationText(ctx) + returnKey);
}

// The number at the start of a line is its result code: "12 Registration failed..." stores 12. The
// first nonzero code is kept, and a line that does not start with a digit leaves the outcome
// alone. This happens before the quiet test, so a quiet caller still learns the code.
void say(const RegistrationRequest& request, const std::string& line) {
    if (request.outcome && *request.outcome == 0 && !line.empty() && isdigit((unsigned char)line[0]))
        *request.outcome = atoi(line.c_str());
    if (request.quiet) return;
    fputs(line.c_str(), stdout);
    fflush(stdout);
}

// The five contact texts without their quotes, kept in the run context; a
// bill code that is missing is made from the account and organization.
void storeContactTexts(EngineContext* ctx, const RegistrationRequest& request) {
    ctx->userfirstname = unquoteArgument(request.firstName);
    ctx->userlastname = unquoteArgument(request.lastName);
    ctx->userphone = unquoteArgument(request.phone);
    ctx->useremail = unquoteArgument(request.email);
    ctx->billcode = unquoteArgument(request.billCode);
    if (ctx->billcode.empty()) {
        uint8_t digest[32];
        std::string text = ctx->account + ctx->organization;
        // The code follows from the account and organization alone, so repeating the registration
        // yields the same one. It is written without leading zeros: an id of 0x1A2B gives
        // KREL1A2B.
        ctx->billcode = strFormat("KREL%llX", (unsigned long long)hashTextToId(text.c_str(), digest));
    }
}

// What the request carries of the slot and the run.
struct RequestValues {
    std::string returnKey, nonce;  // the nonce is r of the enciphered request
    SecretText account, password, userKey;
    bool fromRun = false;  // account or password taken from the run's own
    std::string host, regHost;
};

// Fills v from the slot, falling back to the run's own account and encryption key where the slot
// has none. Any fallback sets fromRun, which later makes registerComputer write the slot to the
// key chain. False means that nothing may be sent.
bool collectValues(const EngineContext* ctx, int slot, const RegistrationRequest& request, RequestValues* v) {
    size_t s = (size_t)slot;
    v->account.text = DecryptProtectedField(ctx, &ctx->raccount[s]);
    v->password.text = DecryptProtectedField(ctx, &ctx->rpass[s]);
    v->userKey.text = DecryptProtectedField(ctx, &ctx->EKey);
    if (v->account.text.empty()) {
        if (ctx->account.empty()) {
            say(request, "3 Registration failed.  Internal error -- incomplete key file.\n");
            return false;
        }
        v->account.text = ctx->account;
        v->fromRun = true;
    }
    if (v->password.text.empty()) {
        // A slot without a password of its own registers with the user's encryption key in its
        // place.
        v->password.text = v->userKey.text;
        v->fromRun = true;
    }
    v->host = DecryptProtectedField(ctx, &ctx->rhostfqdn[s]);
    v->regHost = DecryptProtectedField(ctx, &ctx->rregfqdn[s]);
    v->returnKey = randomHex32();
    v->nonce = randomHex32();
    // keyTextMatches copies 32 bytes out of returnKey and compares 32 characters of the nonce, so
    // shorter texts must stop here.
    return v->returnKey.size() == NONCE_LENGTH && v->nonce.size() == NONCE_LENGTH;
}

// One pair of the enciphered text; a quote or backslash inside a value is
// escaped with a backslash, so a value cannot end its pair early.
void addPair(std::string* text, const char* name, const std::string& value) {
    *text += ':';
    *text += name;
    *text += ":\"";
    // With the name label, the value a"b is added as :label:"a\"b". The backslash is escaped too;
    // otherwise a value ending in one would swallow the closing quote.
    for (char c : value) {
        if (c == '"' || c == '\\') *text += '\\';
        *text += c;
    }
    *text += '"';
}

// The slot's protocol by its method's row; empty for none.
std::string protocolName(const EngineContext* ctx, int slot) {
    const StorageMethodFacts* facts = storageMethodFacts(ctx->rmethod[(size_t)slot]);
    if (!facts) return "";
    // The TLS text needs both the slot's flag and a row that has such a text. A flagged slot whose
    // row has none falls through to the plain protocol text.
    if ((ctx->rflags[(size_t)slot] & TLS_FLAG) && facts->tlsProtocolText) return facts->tlsProtocolText;
    return facts->protocolText ? facts->protocolText : "";
}

void encipheredPairs(const EngineContext* ctx, int slot, const RequestValues& v, SecretText* out) {
    size_t s = (size_t)slot;
    std::string& t = out->text;
    // The nonce goes first on purpose of order: the cipher call takes no IV, and the first 16-byte
    // block holds the four characters before the nonce and twelve of its own. Through CBC
    // chaining, that randomness reaches the blocks after it, so equal values do not give equal
    // requests.
    addPair(&t, "r", v.nonce);
    addPair(&t, "version", ENCIPHERED_VERSION);
    addPair(&t, "ip", ctx->IP);
    addPair(&t, "returnkey", v.returnKey);
    addPair(&t, "userekey", v.userKey.text);
    addPair(&t, "brand", ctx->brand);
    addPair(&t, "account", v.account.text);
    addPair(&t, "hidepass", std::to_string(ctx->hidekeys));
    addPair(&t, "password", v.password.text);
    addPair(&t, "uaccount", ctx->account);
    addPair(&t, "computer", ctx->computer);
    addPair(&t, "domain", ctx->domain);
    addPair(&t, "organization", ctx->organization);
    addPair(&t, "noconnect", std::to_string(ctx->noconnect));
    addPair(&t, "nodata", std::to_string(ctx->nodata));
    addPair(&t, "quota", std::to_string(ctx->quotamb));
    addPair(&t, "retention", std::to_string(ctx->retention));
    addPair(&t, "versions", std::to_string(ctx->versions));
    addPair(&t, "firstname", ctx->userfirstname);
    addPair(&t, "lastname", ctx->userlastname);
    addPair(&t, "phone", ctx->userphone);
    addPair(&t, "email", ctx->useremail);
    addPair(&t, "billcode", ctx->billcode);
    addPair(&t, "slot", std::to_string(slot));
    addPair(&t, "protocol", protocolName(ctx, slot));
    addPair(&t, "dport", std::to_string(ctx->rdataport[s]));
    addPair(&t, "label", ctx->rname[s]);
    addPair(&t, "host", v.host);
    addPair(&t, "reg", v.regHost);
    addPair(&t, "os", ctx->OS);
    for (const char* name : {"u1", "u2", "u3", "u4", "u5"}) addPair(&t, name, name);
}

// The enciphered request under the slot's transport key, as hex.
std::string encipheredRequest(const EngineContext* ctx, int slot, const RequestValues& v,
                              const unsigned char key[32]) {
    SecretText text;
    encipheredPairs(ctx, slot, v, &text);
    // Rounds the length up to whole blocks and fills with dollar signs: 100 characters become 112
    // with twelve added, while 96 stay 96 with none. The filling comes after the last closing
    // quote, so it belongs to no value.
    text.text.resize((text.text.size() + AES_BLOCK - 1) / AES_BLOCK * AES_BLOCK, '$');
    aes_encrypt_cbc(key, reinterpret_cast<unsigned char*>(text.text.data()), text.text.size());
    // The cipher worked in place, so the text now holds cipher bytes. Hex doubles their length but
    // leaves only characters that can stand in a URL without escaping.
    return hexEncode(text.text);
}

// The names are not all those of encipheredPairs: first, last and org stand for firstname,
// lastname and organization, and r carries a digest instead of the nonce. The slot number,
// protocol, retention and versions are not sent here. A field added to one request does not appear
// in the other.
void formBody(const EngineContext* ctx, int slot, const RequestValues& v, SecretText* out) {
    size_t s = (size_t)slot;
    FormBody body;
    auto add = [&](const char* name, const std::string& value) {
        appendFormText(&body, FORM_CAPACITY, name, value.c_str(), 1);
    };
    add("proto", "1");
    add("returnkey", v.returnKey);
    // The return key travels in the same form, so this digest shows knowledge of the registration
    // text rather than of the key.
    add("r", requestDigest(ctx, v.returnKey));
    add("brand", ctx->brand);
    add("account", v.account.text);
    add("userekey", v.userKey.text);
    add("hidepass", std::to_string(ctx->hidekeys));
    add("uaccount", ctx->account);
    add("password", v.password.text);
    add("computer", ctx->computer);
    add("domain", ctx->domain);
    add("ip", ctx->IP);
    add("os", ctx->OS);
    add("version", FORM_VERSION);
    add("noconnect", std::to_string(ctx->noconnect));
    add("nodata", std::to_string(ctx->nodata));
    add("quota", std::to_string(ctx->quotamb));
    add("first", ctx->userfirstname);
    add("last", ctx->userlastname);
    add("org", ctx->organization);
    add("phone", ctx->userphone);
    add("email", ctx->useremail);
    add("billcode", ctx->billcode);
    add("label", ctx->rname[s]);
    add("host", v.host);
    add("reg", v.regHost);
    add("dport", std::to_string(ctx->rdataport[s]));
    // Moving the text into the caller's SecretText puts the finished form, with its password and
    // key, under that type's wipe.
    out->text = std::move(body.text);
}

void printTransferFailed(const EngineContext* ctx, const RegistrationRequest& request, const Server& server,
                         const std::string& curlText, bool enciphered) {
    say(request, strFormat("4 Registration failed.  %s.  Please verify that no antimalware or firewall is blocking "
                           "any of the .EXE files in '%s' from making outbound calls to web pages at https://%s:%ld/."
                           "  In addition please verify that your backup host's registration server is alive by "
                           "visiting https://%s:%ld/%s to see if a date/time string is returned. If you are still "
                           "having problems registering after performing these diagnostic steps, please contact "
                           "technical support.\n",
                           curlText.c_str(), ctx->path.c_str(), server.host.c_str(), server.port,
                           server.host.c_str(), server.port, enciphered ? "kreltest" : "kreltest.php"));
}

// The caller's number tells the malformed replies apart: 5 is a create mark without a key text, 6
// a reuse mark without one, 8 an +OK without a bracket, and 10 neither +OK nor bracket. Line
// breaks are taken out of the reply so that the message stays one line.
std::string unexpectedLine(int number, const std::string& reply, const Server& server) {
    return strFormat("%d Registration failed.  Unexpected response received: %s.  Host: %s://%s:%ld/.\n", number,
                     withoutLineBreaks(reply).c_str(), "https", server.host.c_str(), server.port);
}

// The key text proves that the server read this request.
bool keyTextMatches(const EngineContext* ctx, const RequestValues& v, const std::string& keyText, bool enciphered) {
    std::string decoded = hexDecode(keyText);
    // The decoded text is compared with the digest's hex form, not its raw bytes. The 32-byte
    // digest is thus 64 characters, which arrive hex-encoded again as 128.
    if (!enciphered) return decoded == replyDigest(ctx, v.returnKey);
    // Decryption needs whole blocks, and the comparison below needs a full nonce. A key text that
    // decodes to nothing is refused here as well.
    if (decoded.size() < NONCE_LENGTH || decoded.size() % AES_BLOCK != 0) return false;
    unsigned char key[NONCE_LENGTH];
    // The hex characters themselves are the key bytes; they are not decoded to 16 bytes first.
    memcpy(key, v.returnKey.data(), NONCE_LENGTH);
    aes_decrypt_cbc(key, reinterpret_cast<unsigned char*>(decoded.data()), decoded.size());
    OPENSSL_cleanse(key, sizeof key);
    // Only the first 32 bytes count, so filling after the nonce is ignored: a decoded text of 48
    // bytes passes if it begins with the nonce.
    return decoded.compare(0, NONCE_LENGTH, v.nonce) == 0;
}

// Keeps the account that the server now knows in the key chain.
void storeRegisteredSlot(EngineContext* ctx, int slot, const RequestValues& v) {
    size_t s = (size_t)slot;
    int kind = keyChainSlotKind(ctx->rmethod[s]);
    std::string label = ctx->rname[s];
    std::string flags = std::to_string(ctx->rflags[s]);
    // The request takes pointers into label, flags and v, all of which outlive the call.
    int rc = setKeyChainSlot(ctx, ctx, slot, kind,
                             {.label = label.c_str(),
                              .host = v.host.c_str(),
                              .account = v.account.text.c_str(),
                              .value = v.userKey.text.c_str(),
                              .value2 = v.regHost.c_str(),
                              .flags = flags.c_str(),
                              .dataPort = ctx->rdataport[s],
                              .regPort = ctx->rregport[s]});
    // A failed store is logged and not returned, so the callers still finish the registration as
    // done.
    if (rc != 0)
        logMessage(nullptr, LOG_ERROR, "%s: the registered account could not be kept in the key chain (%d)",
                   label.c_str(), rc);
}

// The request: its text, its server and the reply. False after the
// transfer-failure line.
bool sendRequest(EngineContext* ctx, int slot, const RegistrationRequest& request, const RequestValues& v,
                 const unsigned char* key, const Server& server, std::string* reply) {
    ServerTextRequest send;
    send.port = server.port;
    send.attempts = REGISTRATION_ATTEMPTS;
    SecretText body;
    // A null key selects the form. registerComputer derives the key argument and the flag for
    // keyTextMatches from the same value, so the request and its proof are always of one kind.
    if (key) {
        send.url = strFormat("https://%s/krelreg.php?enc=%s", server.host.c_str(),
                             encipheredRequest(ctx, slot, v, key).c_str());
    } else {
        send.url = strFormat("https://%s/krelreg.php", server.host.c_str());
        formBody(ctx, slot, v, &body);
        send.postBody = body.text;
        // The body holds the password and the encryption key: never logged.
        logMessage(nullptr, LOG_DEBUG, "POST[] port:%ld URL[ %s ] POST[ %zu bytes not shown ]", server.port,
                   send.url.c_str(), body.text.size());
    }
    ServerTextReply answer;
    int rc = fetchServerText(ctx, send, &answer);
    // send holds its own copy of the form, apart from the SecretText, so it needs a separate wipe.
    // It comes before the result is looked at, so that the failure return is covered too.
    if (!send.postBody.empty()) OPENSSL_cleanse(send.postBody.data(), send.postBody.size());
    if (!send.url.empty()) OPENSSL_cleanse(send.url.data(), send.url.size());
    if (rc != 0) {
        printTransferFailed(ctx, request, server, answer.curlText, key != nullptr);
        return false;
    }
    *reply = answer.body;
    logMessage(nullptr, LOG_DEBUG, "RETURNED {%s}", withoutLineBreaks(*reply).c_str());
    return true;
}

// REGISTRATION_ACCOUNT_ONLY: nothing is sent, the slot only learns the
// run's account.
int registerLegacySlot(EngineContext* ctx, int slot, const RegistrationRequest& request) {
    RequestValues v;
    size_t s = (size_t)slot;
    v.account.text = DecryptProtectedField(ctx, &ctx->raccount[s]);
    v.password.text = DecryptProtectedField(ctx, &ctx->rpass[s]);
    v.userKey.text = DecryptProtectedField(ctx, &ctx->EKey);
    if (v.account.text.empty()) {
        // Unlike in collectValues, this line does not end the work. The account stays empty, and
        // the test before the store keeps an empty account out of the key chain.
        if (ctx->account.empty()) say(request, "1 Registration failed.  Internal error -- incomplete key file.\n");
        v.account.text = ctx->account;
        v.fromRun = true;
    }
    // The password is neither sent nor stored here; whether it is empty is all that matters.
    if (v.password.text.empty()) v.fromRun = true;
    say(request, "\n");
    // A slot that already has both an account and a password is left as it is.
    if (v.fromRun && !v.account.text.empty()) {
        v.host = DecryptProtectedField(ctx, &ctx->rhostfqdn[s]);
        v.regHost = DecryptProtectedField(ctx, &ctx->rregfqdn[s]);
        storeRegisteredSlot(ctx, slot, v);
    }
    return 0;
}

}  // namespace

RegistrationReply parseRegistrationReply(const std::string& reply) {
    RegistrationReply r;
    // A reply shorter than three characters compares unequal, so an empty one takes this branch,
    // finds no bracket and counts as unexpected.
    if (reply.compare(0, 3, "+OK") != 0) {
        size_t open = reply.find('[');
        if (open == std::string::npos) return r;  // unexpected
        size_t from = open + 1;
        if (from < reply.size() && reply[from] == '!') from++;
        size_t close = reply.find(']', from);
        r.kind = REPLY_MESSAGE;
        // A message cut off before its closing bracket is still shown, up to the end of the reply.
        // The exclamation mark that may open it has been skipped.
        r.text = reply.substr(from, close == std::string::npos ? std::string::npos : close - from);
        return r;
    }
    // The search starts after "+OK" and one more character. In "+OK [$create][AB12]" the mark
    // opens at 4 and is nine characters long, so the key text is looked for from 13 and comes out
    // as AB12.
    size_t open = reply.size() > 4 ? reply.find('[', 4) : std::string::npos;
    if (open == std::string::npos) {
        r.kind = REPLY_OK_NO_BRACKET;
        return r;
    }
    bool created = reply.compare(open, strlen(CREATE_MARK), CREATE_MARK) == 0;
    bool reused = !created && reply.compare(open, strlen(REUSE_MARK), REUSE_MARK) == 0;
    if (!created && !reused) {
        size_t close = reply.find(']', open + 1);
        r.kind = REPLY_OK_MESSAGE;
        r.text = reply.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        return r;
    }
    size_t after = open + strlen(created ? CREATE_MARK : REUSE_MARK);
    size_t keyOpen = reply.find('[', after);
    // Here a missing closing bracket is not forgiven as it is for messages: a cut-off key text
    // could not prove anything, so the reply counts as having no key.
    size_t keyClose = keyOpen == std::string::npos ? std::string::npos : reply.find(']', keyOpen + 1);
    if (keyClose == std::string::npos) {
        r.kind = created ? REPLY_CREATED_NO_KEY : REPLY_REUSED_NO_KEY;
        return r;
    }
    r.kind = created ? REPLY_CREATED : REPLY_REUSED;
    r.text = reply.substr(keyOpen + 1, keyClose - keyOpen - 1);
    return r;
}

// Returns -1 for a null context or a slot out of range, 1 when the transport key cannot be
// fetched, and otherwise 0, even when the registration is refused. A caller that must know of a
// refusal sets request.outcome and reads the line's number there.
int registerComputer(EngineContext* ctx, int slot, const RegistrationRequest& request) {
    // Cleared before anything can return, and because say records a code only while the outcome is
    // still 0.
    if (request.outcome) *request.outcome = 0;
    if (!ctx || slot < 0 || slot >= SLOT_COUNT) return -1;
    storeContactTexts(ctx, request);
    StorageRegistration style = storageMethodRegistration(ctx->rmethod[(size_t)slot]);
    // Both conditions are needed. An enciphered-style slot registered indirectly sends the form
    // instead, and sends it to the provider's server.
    bool enciphered = style == REGISTRATION_ENCIPHERED && request.direct;
    unsigned char key[32] = {};
    if (enciphered && fetchTunnelKey(ctx, slot, key) != 0) return 1;
    if (style == REGISTRATION_ACCOUNT_ONLY) return registerLegacySlot(ctx, slot, request);

    RequestValues v;
    if (!collectValues(ctx, slot, request, &v)) {
        OPENSSL_cleanse(key, sizeof key);
        return 0;
    }
    Server server = style == REGISTRATION_ENCIPHERED && !request.direct
                        ? providerServer(ctx)
                        : Server{v.regHost, (long)ctx->rregport[(size_t)slot]};
    std::string reply;
    bool sent = sendRequest(ctx, slot, request, v, enciphered ? key : nullptr, server, &reply);
    // The transport key is finished with once the request is sent, since the reply is checked with
    // returnKey and the nonce.
    OPENSSL_cleanse(key, sizeof key);
    if (!sent) return 0;

    RegistrationReply r = parseRegistrationReply(reply);
    switch (r.kind) {
    case REPLY_MESSAGE:
        say(request, "9 " + withoutLineBreaks(r.text) + "\n");
        return 0;
    case REPLY_OK_MESSAGE:
        say(request, "7 " + withoutLineBreaks(r.text) + "\n");
        return 0;
    case REPLY_UNEXPECTED:
        say(request, unexpectedLine(10, reply, server));
        return 0;
    case REPLY_OK_NO_BRACKET:
        say(request, unexpectedLine(8, reply, server));
        return 0;
    case REPLY_CREATED_NO_KEY:
        say(request, unexpectedLine(5, reply, server));
        return 0;
    case REPLY_REUSED_NO_KEY:
        say(request, unexpectedLine(6, reply, server));
        return 0;
    case REPLY_CREATED:
    case REPLY_REUSED:
        break;
    }
    if (!keyTextMatches(ctx, v, r.text, enciphered)) {
        say(request, "12 Registration failed.  Garbled encryption traffic.  Please contact technical support.\n");
        // Holds the calling thread before it returns, 15 seconds by default. The wait is atomic so
        // that another thread can change it, and 0 removes the pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(registrationGarbledWaitMs.load()));
        return 0;
    }
    // The store waits for the proof, so an account the server has not confirmed never replaces the
    // slot's entry on this path.
    if (v.fromRun) storeRegisteredSlot(ctx, slot, v);
    say(request, r.kind == REPLY_CREATED ? PHRASE_REGISTERED_NEW : PHRASE_REGISTERED);
    // The second call has direct off, which makes enciphered false there, so the recursion ends
    // after one level. It draws a fresh return key and nonce, and its result is ignored: a failure
    // at the provider does not undo the registration just reported. A reused account is not passed
    // on.
    if (r.kind == REPLY_CREATED && enciphered) {
        // The provider's own server learns of the new account too.
        RegistrationRequest again = request;
        again.quiet = true;
        again.direct = false;
        again.outcome = nullptr;  // the outcome is this registration's
        registerComputer(ctx, slot, again);
    }
    return 0;
}

int reregisterComputer(EngineContext* ctx, int slot) {
    int outcome = 0;
    RegistrationRequest request;
    request.firstName = ctx->userfirstname;
    request.lastName = ctx->userlastname;
    request.phone = ctx->userphone;
    request.email = ctx->useremail;
    request.billCode = ctx->billcode;
    request.quiet = true;
    request.outcome = &outcome;
    int rc = registerComputer(ctx, slot, request);
    // A refused registration returns 0 and shows up only in the outcome. A garbled reply, for
    // example, gives rc 0 and outcome 12, so 12 is returned.
    return rc != 0 ? rc : outcome;
}

int runRegistration(EngineContext* ctx, CommandRun* run) {
    int slot = atoi(unquoteArgument(run->word(1)).c_str());
    // Must come before the slot indexes rmethod below. A number out of range, such as -2, becomes
    // slot 1, while a word that is not a number is read by atoi as 0 and means slot 0.
    if (slot < 0 || slot >= SLOT_COUNT) slot = 1;
    RegistrationRequest request;
    request.firstName = ctx->userfirstname;
    request.lastName = ctx->userlastname;
    request.phone = ctx->userphone;
    request.email = ctx->useremail;
    request.billCode = ctx->billcode;
    request.direct = storageMethodRegistration(ctx->rmethod[(size_t)slot]) == REGISTRATION_ENCIPHERED;
    int result = registerComputer(ctx, slot, request);
    close_winsvc_threads(false);
    return result;
}
