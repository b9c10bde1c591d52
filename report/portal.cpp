// The requests of the web-portal posts: which fields a record snapshot
// sends, to which path, and the session PATCH's one-per-second limit.
#include "report/portal.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <mutex>
#include <new>
#include <string>

#include "report/portal_int.h"
#include "catalogue/status.h"
#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/curlutil.h"
#include "foundation/logger.h"
#include "foundation/runvalues.h"
#include "foundation/sha256.h"
#include "foundation/storage_methods.h"
#include "foundation/sysquery.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "storage/s3.h"

namespace {

// Builds the form body for one status record and hands it to the configured portals.
// krel_web_portal_status filters the record and takes stateMutex; postRecordLocked then writes the
// head, the extra fields of the run's first request, the fields of the record's kind and a closing
// tran_id and client_date. A Connection record carries only what differs from the last record
// posted, so the shared PostState may change only when a request really goes out. Sending is left
// to http_post_async.
constexpr size_t BODY_CAPACITY = 263551;  // the body holds at most one byte less
// Counts a terminator, so an override keeps at most 255 bytes.
constexpr size_t STAGE_OVERRIDE_FIELD = 256;
// This is 2^63 - 2; sessionIdSent shifts anything larger so that the number sent also fits a
// signed 64-bit integer.
constexpr uint64_t LARGEST_PLAIN_SESSION_ID = 9223372036854775806ULL;
// Stands for a slot whose method has no facts row, or whose bit would fall outside 0 to 63.
constexpr int UNKNOWN_METHOD_BIT = 62;
// Google Cloud Storage's domain: a data host below it names the bucket in
// front, which the vault post leaves out.
const char GOOGLE_STORAGE_DOMAIN[] = ".storage.googleapis.com";

// Process-wide state of the posts; changed under stateMutex (the callers
// hold statusMutex as well, which is always taken first).
struct PostState {
    bool firstPostDone = false;
    // The base that appendConnectionFields compares with. It must stay what the last request was
    // built from, or changes would be lost or sent twice.
    StatusRecord lastPosted;
    uint64_t tranId = 0;
    // Local time to the second, in the form of client_date; the PATCH limit compares it as text.
    std::string lastPatchTime;
    std::string stageOverride;
    std::string stageSent;  // the stage text of the last record posted, as sent
    bool memoryNoticeLogged = false;
};

// Not recursive: code that runs under it, such as postRecordLocked, must not call
// setPortalStageOverride or resetPortalPostRequests.
std::mutex stateMutex;

// Built on first use. The reference is to be used only with stateMutex held.
PostState& state() {
    static PostState s;
    return s;
}

bool isNetworkRecord(const StatusRecord& r) {
    // Only the first seven letters count, in either case, so a longer kind that begins with
    // "Network" is kept from the portals too.
    return strncasecmp(r.kind.c_str(), "Network", 7) == 0;
}

uint64_t sessionIdSent(SessionId id) {
    uint64_t u = (uint64_t)id;
    // An id of 2^63 is above the limit and goes out as 2^61; 2^63 - 2 still goes unchanged. The
    // path, the session_id field and the digest must all use this converted number.
    return u > LARGEST_PLAIN_SESSION_ID ? u >> 2 : u;
}

std::string localDateText() {
    SystemTime t;
    GetLocalTime(&t);
    return strFormat("%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// The request's authentication value: the digest of the session, the
// account and the portal password, so that the portal can check that the
// post comes from an installation that holds the account's password.
std::string authenticationValue(const EngineSettings* settings, const EngineIdentity* identity, uint64_t session) {
    std::string text = strFormat("%llu:%s:%s", (unsigned long long)session, identity->account.c_str(),
                                 settings->portalpassword.c_str());
    uint8_t digest[32];
    sha256Buffer(text.data(), text.size(), digest);
    // The joined text holds the portal password in clear, so it is wiped as soon as the digest has
    // been taken.
    OPENSSL_cleanse(text.data(), text.size());
    return digestToHex(digest);
}

// The hex switch goes straight to appendFormText; here the digest and client_date pass 0, the
// other texts 1.
void appendText(FormBody* body, const char* name, const std::string& value, int hex) {
    appendFormText(body, BODY_CAPACITY, name, value.c_str(), hex);
}

void appendNumber(FormBody* body, const char* name, uint64_t value) {
    appendFormUInt64(body, BODY_CAPACITY, name, value, 0);
}

void appendSigned(FormBody* body, const char* name, int32_t value) {
    appendFormInt(body, BODY_CAPACITY, name, value, 0);
}

// Bit set of the destinations in use: bit 0 for the local vault, then each
// remote slot's bit by its method's row.
uint64_t backendBits(const EngineContext* ctx) {
    // With the local vault on and one remote slot whose row gives bit 5, the result is 1 + 32 =
    // 33. Two slots with the same bit set it once.
    uint64_t bits = localVaultNow(ctx) ? 1 : 0;
    for (int slot = 1; slot < SLOT_COUNT; slot++) {
        const StorageMethodFacts* facts = storageMethodFacts(ctx->rmethod[slot]);
        int bit = facts ? facts->portalBit : UNKNOWN_METHOD_BIT;
        // Tested before the range check below, so that a method without a bit is left out and
        // never counted as unknown.
        if (bit == PORTAL_BIT_NONE) continue;
        // The store's provider code is one above its bit: code 4 sets bit 3. A code of 0 gives -1,
        // which the next line turns into the unknown bit.
        if (bit == PORTAL_BIT_BY_STORE) bit = s3_provider_code(ctx, slot) - 1;
        // Shifting a 64-bit value by a negative count or by 64 and more is undefined, so such a
        // bit is replaced first.
        if (bit < 0 || bit > 63) bit = UNKNOWN_METHOD_BIT;
        bits |= 1ULL << bit;
    }
    return bits;
}

int remoteVaultCount(const EngineSettings* ctx) {
    int n = 0;
    for (int slot = 1; slot < SLOT_COUNT; slot++)
        if (!isFolderStorageMethod(ctx->rmethod[slot])) n++;
    // At least one remote vault is reported, even when each remote slot uses a folder method.
    return n < 1 ? 1 : n;
}

void appendHead(FormBody* body, const EngineSettings* settings, const EngineIdentity* identity, uint64_t session) {
    appendNumber(body, "tran_ver", 1);
    appendText(body, "password", authenticationValue(settings, identity, session), 0);
    appendNumber(body, "session_id", session);
}

// Goes with the run's first request, whatever its kind, between the head and the fields of that
// kind.
void appendFirstRequestFields(FormBody* body, const EngineContext* ctx, const StatusRecord& r) {
    appendText(body, "tran_type", tranType, 1);
    appendNumber(body, "base", ctx->powersoftwo ? 1024 : 1000);
    std::string computer, workgroup;
    getComputerName(&computer);
    GetWorkgroup(&workgroup);
    appendText(body, "actual_cpu", computer + "@" + workgroup, 1);
    appendText(body, "email", ctx->useremail, 1);
    appendText(body, "first", ctx->userfirstname, 1);
    appendText(body, "last", ctx->userlastname, 1);
    appendText(body, "phone", ctx->userphone, 1);
    // A run with threads set to 0 is marked by the suffix ".ST" after its version.
    appendText(body, "version", ctx->threads == 0 ? r.version + ".ST" : r.version, 1);
    appendText(body, "ip", ctx->IP, 1);
    appendText(body, "os", ctx->OS, 1);
    appendText(body, "org", ctx->organization, 1);
    appendText(body, "bill_code", ctx->billcode, 1);
    appendSigned(body, "local", localVaultNow(ctx));
    appendSigned(body, "quota_mb", ctx->quotamb);
    appendSigned(body, "versions", ctx->versions);
    appendSigned(body, "retention", ctx->retention);
    appendSigned(body, "noconnect", ctx->noconnect);
    appendSigned(body, "nodata", ctx->nodata);
    appendText(body, "emailto", ctx->email_to, 1);
    appendText(body, "emailcc", ctx->email_cc, 1);
    appendText(body, "upgradeStatus", "1", 1);
    if (ctx->experimental == 9) appendText(body, "GUITCP", strFormat("%d", ctx->GUITCP), 1);
    appendNumber(body, "backends", backendBits(ctx));
    int remote = remoteVaultCount(ctx);
    appendSigned(body, "r_vaults", remote);
    // Two remote vaults plus a local one, counted as 1, give r_vaults 2 and bill_vaults 3.
    int billed = remote + localVaultNow(ctx);
    appendSigned(body, "bill_vaults", billed < 1 ? 1 : billed);
}

// The session fields that changed since the last record posted.
void appendConnectionFields(FormBody* body, const StatusRecord& r, const StatusRecord& last,
                            const std::string& stageOverride, std::string* stageSent) {
    // A window's text that begins or ends within a stage is news as well.
    std::string stage = stageOverride.empty() ? r.stage : stageOverride;
    // If the record's stage stays the same while an override begins, the text differs from the one
    // last sent and is posted; when the override ends, the record's own stage differs again and is
    // posted once more. A record with an empty stage posts none, even under an override.
    if (!r.stage.empty() && (r.stage != last.stage || stage != *stageSent)) {
        appendText(body, "stage", stage, 1);
        *stageSent = stage;
    }
    if (r.ret_code != last.ret_code) appendSigned(body, "ret_code", r.ret_code);
    if (r.errors != last.errors) appendNumber(body, "errors", r.errors);
    if (r.warnings != last.warnings) appendNumber(body, "warnings", r.warnings);
    // A name that differs only in case is not news, and an empty one is not sent.
    if (!r.i_name.empty() && strcasecmp(r.i_name.c_str(), last.i_name.c_str()) != 0)
        appendText(body, "i_name", r.i_name, 1);
    if (r.t_files != last.t_files) appendNumber(body, "t_files", r.t_files);
    // The percentage travels with the byte count only; a change of t_perc alone sends nothing.
    if (r.t_bytes != last.t_bytes) {
        appendNumber(body, "t_bytes", r.t_bytes);
        appendNumber(body, "t_perc", r.t_perc);
    }
    if (r.i_file != last.i_file) appendNumber(body, "i_file", r.i_file);
    if (r.i_byte != last.i_byte) appendNumber(body, "i_byte", r.i_byte);
    if (r.i_perc != last.i_perc) appendNumber(body, "i_perc", r.i_perc);
    if (r.src_bytes != last.src_bytes) appendNumber(body, "src_bytes", r.src_bytes);
    if (r.xfer_t_files != last.xfer_t_files) appendNumber(body, "xfer_t_files", (uint64_t)r.xfer_t_files);
    if (r.xfer_t_bytes != last.xfer_t_bytes) appendNumber(body, "xfer_t_bytes", r.xfer_t_bytes);
    if (r.xfer_i_file != last.xfer_i_file) appendNumber(body, "xfer_i_file", r.xfer_i_file);
    if (r.xfer_i_byte != last.xfer_i_byte) appendNumber(body, "xfer_i_byte", r.xfer_i_byte);
    if (r.xfer_i_perc != last.xfer_i_perc) appendNumber(body, "xfer_i_perc", r.xfer_i_perc);
    if (r.xfer_x_bytes != last.xfer_x_bytes) appendNumber(body, "xfer_x_bytes", r.xfer_x_bytes);
    if (r.xfer_eta_sec != last.xfer_eta_sec) appendNumber(body, "xfer_eta_sec", r.xfer_eta_sec);
}

void appendMessageFields(FormBody* body, const StatusRecord& r) {
    appendText(body, "m_type", r.m_type, 1);
    appendText(body, "message", r.message, 1);
    appendText(body, "file_name", r.file_name, 1);
    appendSigned(body, "msdn", r.msdn);
}

void appendSelectionFields(FormBody* body, const StatusRecord& r) {
    appendNumber(body, "number", r.number);
    appendText(body, "operator", r.op, 1);
    appendText(body, "source", r.source, 1);
    appendText(body, "selection", r.selection, 1);
    appendSigned(body, "recursive", r.recursive);
}

// The data host as the vault post names it: below Google Cloud Storage's
// domain, without the bucket label in front.
std::string postedDataHost(const EngineSettings* settings, const EngineIdentity* identity, int slot) {
    std::string host = DecryptProtectedField(settings, &identity->rhostfqdn[(size_t)slot]);
    size_t at = host.find(GOOGLE_STORAGE_DOMAIN);
    // The search text starts with a dot, and the + 1 drops it: "b1.storage.googleapis.com" becomes
    // "storage.googleapis.com". A host that is already the bare domain has no dot in front, is not
    // found and stays as it is.
    if (at != std::string::npos) host = host.substr(at + 1);
    return host;
}

void appendStorageFields(FormBody* body, const EngineContext* ctx, const StatusRecord& r) {
    // An index outside the slots reads slot 0's settings, which keeps the array accesses in range;
    // the "index" field still carries the record's own number.
    int slot = r.index >= 0 && r.index < SLOT_COUNT ? r.index : 0;
    appendSigned(body, "index", r.index);
    appendSigned(body, "method", ctx->rmethod[(size_t)slot]);
    const StorageMethodFacts* facts = storageMethodFacts(ctx->rmethod[(size_t)slot]);
    if (facts && facts->vaultRecordNamesBucket) {
        // Sent only for methods whose facts row asks for it, and left out when no name is found.
        std::string name = s3BucketName(ctx, slot);
        if (!name.empty()) appendText(body, "bucket", name, 1);
    }
    appendText(body, "name", ctx->rname[(size_t)slot], 1);
    appendNumber(body, "flags", ctx->rflags[(size_t)slot]);
    appendSigned(body, "data_port", ctx->rdataport[(size_t)slot]);
    appendSigned(body, "reg_port", ctx->rregport[(size_t)slot]);
    appendText(body, "data_fqdn", postedDataHost(ctx, ctx, slot), 1);
    appendText(body, "reg_fqdn", DecryptProtectedField(ctx, &ctx->rregfqdn[(size_t)slot]), 1);
    appendFormDouble(body, BODY_CAPACITY, "mps_up", r.mps_up, 0);
    appendFormDouble(body, BODY_CAPACITY, "mps_down", r.mps_down, 0);
    appendNumber(body, "selected_files", r.selected_files);
    appendNumber(body, "selected_bytes", r.selected_bytes);
    appendNumber(body, "restorable_files", r.restorable_files);
    appendNumber(body, "restorable_bytes", r.restorable_bytes);
    appendNumber(body, "shared_files", r.shared_files);
    appendNumber(body, "shared_bytes", r.shared_bytes);
    appendNumber(body, "unique_bytes", r.unique_bytes);
    appendNumber(body, "backedup_bytes", r.backedup_bytes);
    appendSigned(body, "remote_vaults", r.remote_vaults);
    appendText(body, "log_path", r.log_path, 1);
    appendText(body, "log", ctx->log, 1);
    appendText(body, "ini_path", r.ini_path, 1);
    appendText(body, "sel_path", r.sel_path, 1);
}

// The path of the record's kind; "" for a kind that is never posted.
std::string pathOfKind(const StatusRecord& r, bool first, uint64_t session, bool* patch) {
    *patch = false;
    if (r.kind == "Connection") {
        if (first) return "/connection/";
        *patch = true;
        // Session 42 gives "/connection/42/". The run's first Connection record has to create the
        // session, so it takes the plain path and a POST instead.
        return strFormat("/connection/%llu/", (unsigned long long)session);
    }
    if (r.kind == "Message") return "/message/";
    if (r.kind == "Selection") return "/selection/";
    if (r.kind == "Storage") return "/vault/";
    return std::string();
}

// A portal reached over plain HTTP sends the account's fields and the Basic
// credentials unencrypted: said on every run.
void warnAboutPlainPortals(const EngineSettings* settings, const EngineIdentity* identity) {
    for (int p = 0; p < PORTAL_COUNT; p++) {
        // Protocol 1 is plain HTTP, 2 is HTTPS and 0 means no portal. The skips match those of
        // handToPortals, so only portals that will be posted to are named.
        if (settings->portalProtocol[(size_t)p] != 1 || settings->portalVersion[(size_t)p] != 0) continue;
        std::string host = DecryptProtectedField(settings, &identity->portalHost[(size_t)p]);
        if (host.empty()) continue;
        logMessage(nullptr, -LOG_WARNING,
                   "Web portal %d (%s) is reached over plain HTTP: its status posts and credentials travel "
                   "unencrypted",
                   p, host.c_str());
    }
}

// Sends the same body to each portal in use, with that portal's own port, host and verification
// switches. The wait value changes only a log line here.
void handToPortals(const EngineSettings* settings, const EngineIdentity* identity, const std::string& path,
                   const std::string& body, bool patch, bool first, int wait) {
    std::string bundle = caBundlePath(settings);
    for (int p = 0; p < PORTAL_COUNT; p++) {
        int protocol = settings->portalProtocol[(size_t)p];
        if (protocol == 0 || settings->portalVersion[(size_t)p] != 0) continue;
        std::string host = DecryptProtectedField(settings, &identity->portalHost[(size_t)p]);
        if (host.empty()) continue;
        PortalPostTarget target;
        target.portal = p;
        target.port = settings->portalPort[(size_t)p];
        target.https = protocol == 2;
        target.verifyPeer = settings->portalVerifyPeer[(size_t)p];
        target.verifyHost = settings->portalVerifyHost[(size_t)p];
        target.user = settings->portaluser;
        target.password = settings->portalpassword;
        target.caBundle = bundle;
        target.debugLines = settings->debug != 0;
        std::string url = strFormat(target.https ? "https://%s%s" : "http://%s%s", host.c_str(), path.c_str());
        if (first) logMessage(nullptr, LOG_DEBUG, "BEGIN FIRST_POST doPatchInstead=%d", patch ? 1 : 0);
        if (wait) logMessage(nullptr, LOG_DEBUG, "BEGIN POST wait_for_completion=%d", 1);
        http_post_async(target, url, body, patch);
        // Wipes this turn's copy of the password. It has to follow the hand-over, which still
        // reads it.
        OPENSSL_cleanse(target.password.data(), target.password.size());
    }
}

// Needs stateMutex held. Returns 0 also when the kind has no path or the PATCH is held back.
int postRecordLocked(EngineContext* ctx, const StatusRecord* record, int force, int wait) {
    PostState& s = state();
    bool first = !s.firstPostDone;
    if (first) {
        logMessage(nullptr, LOG_DEBUG, "THIS IS A FIRST_POST [%s]", record->kind.c_str());
        s.firstPostDone = true;
        warnAboutPlainPortals(ctx, ctx);
    }
    // Works on a copy, because the first request resets transfer fields that must stay untouched
    // in the caller's record.
    StatusRecord r = *record;
    uint64_t session = sessionIdSent(r.session_id);
    FormBody body;
    appendHead(&body, ctx, ctx, session);
    if (first) {
        r.xfer_t_files = -1;
        r.xfer_t_bytes = r.xfer_i_file = r.xfer_i_byte = r.xfer_i_perc = r.xfer_x_bytes = r.xfer_eta_sec = 0;
        // Comparing with a fresh record makes the first Connection request carry each compared
        // field that differs from its default.
        s.lastPosted = StatusRecord();
        appendFirstRequestFields(&body, ctx, r);
    }

    bool patch = false;
    std::string path = pathOfKind(r, first, session, &patch);
    if (path.empty()) return 0;
    // The sent stage is tracked in a copy and stored only once the request is certain to go out;
    // otherwise a stage held back by the limit would count as posted.
    std::string stageSent = s.stageSent;
    if (r.kind == "Connection") {
        if (first) logMessage(nullptr, LOG_DEBUG, "INITIALIZE FIRST_POST; type [%s]", r.kind.c_str());
        appendConnectionFields(&body, r, s.lastPosted, s.stageOverride, &stageSent);
    } else if (r.kind == "Message") {
        appendMessageFields(&body, r);
    } else if (r.kind == "Selection") {
        appendSelectionFields(&body, r);
    } else {
        appendStorageFields(&body, ctx, r);
    }

    std::string date = localDateText();
    // The limit goes by the clock's second, not by elapsed time: after a PATCH at 12:00:05 another
    // in that second is held, but one at 12:00:06 goes. A forced PATCH passes, yet still marks its
    // second as used.
    if (patch) {
        // At most one session PATCH a second; what a held-back one changed
        // goes with the next one sent.
        bool held = !force && date == s.lastPatchTime;
        s.lastPatchTime = date;
        if (held) return 0;
    }
    // Reached only by requests that go out. If t_files was posted as 10 and a PATCH with 12 was
    // held, the base is still 10, so the next PATCH carries the count even if it is still 12.
    s.lastPosted = r;
    s.stageSent = stageSent;
    // Numbers start at 0 and a held PATCH uses none up. This field and client_date must remain the
    // last two, as mergeFormBodies relies on that.
    appendNumber(&body, "tran_id", s.tranId++);
    appendText(&body, "client_date", date, 0);
    handToPortals(ctx, ctx, path, body.text, patch, first, wait);
    if (first) logMessage(nullptr, LOG_DEBUG, "RETURN FIRST_POST");
    return 0;
}

}  // namespace

int krel_web_portal_status(EngineContext* ctx, const StatusRecord* record, int force, int wait) {
    // The null checks must stand before isNetworkRecord, which reads the record.
    if (!portalPostsEnabled.load() || !ctx || !record || isNetworkRecord(*record)) return 0;
    // Held until the hand-over is done, so that requests from several threads enter the queues in
    // the order of their tran_id.
    std::lock_guard<std::mutex> lock(stateMutex);
    try {
        return postRecordLocked(ctx, record, force, wait);
    } catch (const std::bad_alloc&) {
        // Logged without a message row: the caller holds statusMutex.
        if (!state().memoryNoticeLogged)
            logMessage(nullptr, -LOG_ERROR,
                       "Insufficient memory to send status update to portal, so web portal(s) will not be updated.");
        // Keeps the notice to one line until resetPortalPostRequests clears the state; later
        // failures still return -2.
        state().memoryNoticeLogged = true;
        return -2;
    }
}

// A null or empty text ends the override. Nothing is posted here: the next Connection record that
// goes out picks the change up.
void setPortalStageOverride(const char* text) {
    std::lock_guard<std::mutex> lock(stateMutex);
    std::string t = text ? text : "";
    if (t.size() >= STAGE_OVERRIDE_FIELD) {
        // UTF-8 continuation bytes have the form 10xxxxxx. If a two-byte character sits at bytes
        // 254 and 255, the cut moves back from 255 to 254 and drops the character whole.
        size_t n = STAGE_OVERRIDE_FIELD - 1;
        while (n > 0 && ((unsigned char)t[n] & 0xC0) == 0x80) n--;  // not inside a character
        t.resize(n);
    }
    state().stageOverride = t;
}

// The next record counts as the run's first again, and tran_id restarts at 0. Requests already
// handed to the queues are not touched here.
void resetPortalPostRequests() {
    std::lock_guard<std::mutex> lock(stateMutex);
    state() = PostState();
}
