// The remote-management client: check-ins, replies, commands and result
// uploads (see rmgr.h).
#include "daemon/rmgr.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "daemon/helpers.h"
#include "daemon/identity.h"
#include "daemon/launcher.h"
#include "daemon/rmgr_int.h"
#include "daemon/servicelog.h"
#include "catalogue/fsdb.h"
#include "catalogue/statusdb.h"
#include "catalogue/vaultdb.h"
#include "foundation/aes.h"
#include "foundation/curlutil.h"
#include "foundation/instancelock.h"
#include "foundation/platform.h"
#include "foundation/prefs.h"
#include "foundation/settings.h"
#include "foundation/testseam.h"
#include "foundation/text.h"

namespace {

// A reply whose "checkstring" is not exactly this text is dropped before its command is looked at.
constexpr const char* CHECKSTRING = "$$EOC$$";
// The expected value of a reply's "error" member. Another value changes the log line but not the
// outcome: the reply is refused either way.
constexpr const char* ERROR_MARK = "$$ERROR$$";
constexpr long CONNECT_TIMEOUT_S = 90;
constexpr long TOTAL_TIMEOUT_S = 450;
// Counted in units of secondMs, not in real seconds: with the default of 1000 ms it is one minute.
constexpr int RETRY_PAUSE_S = 60;

constexpr int FIRST_PAUSE_S = 15;

// The setters below may run on another thread than the client, so these four are atomic. They are
// independent of each other: no reader needs two of them to change together.
std::atomic<int> firstPauseMs{FIRST_PAUSE_S * 1000};
// The length of one "second" in milliseconds, which scales the retry pause and the check-in
// interval. At 10, the retry pause of 60 lasts 600 ms; the curl timeouts are not scaled.
std::atomic<int> secondMs{1000};
// Seconds between sequences. take_reply sets it from every accepted reply; checkPortalThread waits
// by it and fill_header reports it to the portal.
std::atomic<long> interval{RMGR_DEFAULT_SLEEP};
// Null until set_management_restore is called; run_restore then logs its two lines and restores
// nothing.
std::atomic<ManagementRestore> managementRestore{nullptr};

// Indexed by RmgrCommand.
const char* const COMMAND_TEXTS[] = {"NO-OP",   "ENGINESTOP", "SERVICERESTART", "CMDLINE",
                                     "FSDBTREE", "CPTRTREE",  "SELTREE",        "SELDATA",
                                     "FSDBSEARCH", "REFORMDBS", "RSTRDATA",     "SELTREENODE"};
// Catches a command added without its text, or the reverse. It cannot catch two texts in the wrong
// order, which would make rmgr_command_code return the wrong command.
static_assert(sizeof COMMAND_TEXTS / sizeof COMMAND_TEXTS[0] == RMGR_SELTREENODE + 1, "one text per command");

void pause_ms(int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

// ---- Texts of the protocol ------------------------------------------------------

int rmgr_command_code(const std::string& text) {
    // The position in the table is the command's code, so "CMDLINE" gives 3. The comparison is
    // exact: a text in other letter case is unknown and gives -1.
    for (size_t i = 0; i < sizeof COMMAND_TEXTS / sizeof COMMAND_TEXTS[0]; i++)
        if (text == COMMAND_TEXTS[i]) return (int)i;
    return -1;
}

namespace {

// The body a command's result file carries.
enum ListBody { LIST_NONE, LIST_FSDB_SEARCH, LIST_FSDB_TREE, LIST_COMPUTER_TREE };

ListBody listBodyOf(RmgrCommand code) {
    // Without a default case the compiler can warn when a new command is not sorted into a kind of
    // body. The return after the switch covers values outside the enumeration.
    switch (code) {
        case RMGR_FSDBSEARCH: return LIST_FSDB_SEARCH;
        case RMGR_FSDBTREE: return LIST_FSDB_TREE;
        case RMGR_CPTRTREE:
        case RMGR_SELTREE:
        case RMGR_SELDATA:
            return LIST_COMPUTER_TREE;
        case RMGR_NOOP:
        case RMGR_ENGINESTOP:
        case RMGR_SERVICERESTART:
        case RMGR_CMDLINE:
        case RMGR_REFORMDBS:
        case RMGR_RSTRDATA:
        case RMGR_SELTREENODE:
            return LIST_NONE;
    }
    return LIST_NONE;
}

}  // namespace

// rmmgr asks this after the command has run: a listing command gets its result file completed and
// queued for upload, while the file of another command is deleted.
bool rmgr_command_lists(RmgrCommand code) {
    return listBodyOf(code) != LIST_NONE;
}

std::string rmgr_checkin_form(const RmgrHeader& h) {
    FormBody form;
    // The form is bounded by the same limit as a reply.
    const size_t capacity = RMGR_REPLY_LIMIT;
    appendFormInt(&form, capacity, "APIversion", 1, 0);
    appendFormInt(&form, capacity, "platform", 1, 0);
    appendFormInt(&form, capacity, "rm_id", h.rmId, 0);
    appendFormInt(&form, capacity, "engine", h.engine, 0);
    appendFormInt(&form, capacity, "mem", h.mem, 0);
    appendFormInt(&form, capacity, "CPU", h.cpu, 0);
    appendFormInt(&form, capacity, "sleep", (int32_t)h.sleep, 0);
    appendFormText(&form, capacity, "brand", h.brand.c_str(), 1);
    appendFormText(&form, capacity, "account", h.account.c_str(), 1);
    appendFormText(&form, capacity, "actual_cpu", h.actualCpu.c_str(), 1);
    appendFormText(&form, capacity, "date", h.date.c_str(), 0);
    return form.text;
}

std::string rmgr_result_header(const std::string& command, const RmgrHeader& h) {
    // The object is left open on purpose: the last member ends in a comma, and rmmgr appends the
    // list body and the closing brace later. A member added here must keep its trailing comma.
    // Numbers are written as quoted strings, and the texts pass through json_escape so that a
    // quote in them cannot end the string early.
    std::string text = "{";
    text += strFormat("\n\t\"command\":\"%s\",", json_escape(command).c_str());
    text += strFormat("\n\t\"brand\":\"%s\",", json_escape(h.brand).c_str());
    text += strFormat("\n\t\"account\":\"%s\",", json_escape(h.account).c_str());
    text += strFormat("\n\t\"actual_cpu\":\"%s\",", json_escape(h.actualCpu).c_str());
    text += strFormat("\n\t\"date\":\"%s\",", json_escape(h.date).c_str());
    text += strFormat("\n\t\"APIversion\":\"%d\",", 1);
    text += strFormat("\n\t\"platform\":\"%d\",", 1);
    text += strFormat("\n\t\"rm_id\":\"%d\",", h.rmId);
    text += strFormat("\n\t\"engine\":\"%d\",", h.engine);
    text += strFormat("\n\t\"mem\":\"%d\",", h.mem);
    text += strFormat("\n\t\"CPU\":\"%d\",", h.cpu);
    text += strFormat("\n\t\"sleep\":\"%ld\",", h.sleep);
    return text;
}

std::string rmgr_redacted(const std::string& text) {
    // Keeps the size and drops the content, so a 12-byte argument is logged as "<12 bytes>".
    // Requests carry the decrypted account and arguments may be secrets, so log lines about them
    // go through here.
    return strFormat("<%zu bytes>", text.size());
}

long rmgr_next_sleep(long sleep) {
    // A reply without a usable "sleep" arrives here as 0 and gets the default, as a negative value
    // does. A value of 1 or more is taken as it is, so the thread never loops without a pause.
    return sleep < 1 ? RMGR_DEFAULT_SLEEP : sleep;
}

bool rmgr_cmdline_words(const std::vector<std::string>& argv, std::vector<std::string>* words) {
    words->clear();
    for (const std::string& arg : argv) {
        // A double quote, CR or LF refuses the whole command instead of being removed. On false,
        // *words holds the arguments before the refused one and must not be used.
        if (arg.find_first_of("\"\r\n") != std::string::npos) return false;
        words->push_back(arg);
    }
    return true;
}

namespace {

// The engine operations the portal exists for: backup, restore, vault
// synchronisation, the connection test, the clean-up of the vaults and the
// history searches, each with the most words it takes after its option (a
// restore's own words, never the three of a restore for another computer,
// whose database folder would be the portal's to name). Every other word
// could change what runs as root, write or read any file as root, or
// install another release, and is refused.
struct PortalOperation {
    const char* option;
    // Counts the words after the option, so the option itself is not included: 0 means that it
    // must stand alone.
    size_t mostWords;
};
const PortalOperation PORTAL_OPERATIONS[] = {
    {"-upload", 1},  {"-r", 5},         {"-rall", 4},          {"-rold", 6},    {"-rnew", 6},
    {"-rbet", 7},    {"-sync", 1},      {"-synclocal", 1},     {"-connect", 0}, {"-cleanupvaults", 0},
    {"-history", 0}, {"-contains", 1},
};

// The operation of an option, letter case ignored as the engine ignores it.
const PortalOperation* portalOperation(const std::string& option) {
    // This is a list of what is allowed: an option that is not in the table gives null, and
    // rmgr_cmdline_refusal turns that into a refusal. A new engine option therefore stays closed
    // to the portal until it is added.
    for (const PortalOperation& operation : PORTAL_OPERATIONS)
        if (strcasecmp(option.c_str(), operation.option) == 0) return &operation;
    return nullptr;
}

// A word that the engine would read as a list file ("@<file>", after the
// quotes and blanks it skips): the portal would choose a file for a root
// run to read into its log.
bool namesListFile(const std::string& word) {
    // Looks past leading quotes and blanks, so a blank followed by @list is recognised as well as
    // @list itself. A word made up of nothing but those characters names no file.
    size_t first = word.find_first_not_of("\"' \t");
    return first != std::string::npos && word[first] == '@';
}

}  // namespace

std::string rmgr_cmdline_refusal(const std::vector<std::string>& argv) {
    // An empty result means "not refused". An empty vector gets it too, but run_cmdline has
    // already returned in that case and starts nothing.
    if (argv.empty()) return std::string();
    const std::string& option = argv[0];
    const PortalOperation* operation = portalOperation(option);
    if (!operation) {
        // The attempt to change a setting is refused like any other unlisted option; this branch
        // merely gives a message that names the setting. The value that was to be set is not put
        // in the message.
        std::string setting;
        if (strcasecmp(option.c_str(), "-settings") == 0 && argv.size() > 1)
            return strFormat("the management portal may not change the setting %s",
                             isProtectedSetting(argv[1].c_str(), &setting) ? setting.c_str()
                                                                           : quotedInput(argv[1]).c_str());
        return strFormat("the management portal may not run the engine with %s", quotedInput(option).c_str());
    }
    // The subtraction cannot wrap, since an empty vector returned above. For example "-sync 1 2"
    // has two words after the option, more than the one allowed, and is refused.
    if (argv.size() - 1 > operation->mostWords)
        return strFormat("the management portal may not run the engine with %s and %zu words after it (at most %zu)",
                         option.c_str(), argv.size() - 1, operation->mostWords);
    // Starts at 1 because the option was already matched against the table.
    for (size_t i = 1; i < argv.size(); i++)
        if (namesListFile(argv[i]))
            return strFormat("the management portal may not run the engine with %s and the list file %s",
                             option.c_str(), quotedInput(argv[i]).c_str());
    return std::string();
}

// ---- Replies ------------------------------------------------------------------------

namespace {

using JsonHolder = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

long json_number(const cJSON* root, const char* key, bool* present = nullptr) {
    // A missing key and a value that is not a number both give 0; `present` tells them apart,
    // since it is true whenever the key exists. A quoted "5" therefore counts as present with the
    // value 0. A fraction is cut toward zero, so 2.9 gives 2.
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    bool isNumber = cJSON_IsNumber(item);
    if (present) *present = item != nullptr;
    return isNumber ? (long)item->valuedouble : 0;
}

// The error part of a reply: true when the reply carries an error (logged).
bool reply_reports_error(const cJSON* root) {
    // The mere presence of "error" refuses the reply, whatever its value or type. The checks that
    // follow choose the log line, and each path ends in true.
    const cJSON* error = cJSON_GetObjectItemCaseSensitive(root, "error");
    if (!error) return false;
    if (!cJSON_IsString(error)) {
        log_printf(nullptr, SLOG_WARNING, "rmmgr(ERROR): 'error' value missing in returned json");
        return true;
    }
    if (strcmp(error->valuestring, ERROR_MARK) != 0) {
        log_printf(nullptr, SLOG_ERROR, "rmmgr(ERROR): encountered in response to JSON, missing valid 'error' return value");
        return true;
    }
    const cJSON* message = cJSON_GetObjectItemCaseSensitive(root, "error_message");
    if (cJSON_IsString(message))
        log_printf(nullptr, SLOG_ERROR, "rmmgr(ERROR): 'error_message' returned in response\n[\n%s\n]",
                   quotedInput(message->valuestring).c_str());
    else if (message)
        log_printf(nullptr, SLOG_WARNING, "rmmgr(ERROR): 'error_message' value missing in returned json");
    else
        log_printf(nullptr, SLOG_WARNING, "rmmgr(ERROR): 'error_message' value not present in returned json");
    return true;
}

// `fromFile` and `request` serve the log lines and have no influence on the verdict.
bool checkstring_accepted(const cJSON* root, bool fromFile, const std::string& request) {
    const cJSON* check = cJSON_GetObjectItemCaseSensitive(root, "checkstring");
    if (!check) {
        log_printf(nullptr, SLOG_WARNING, "rmmgr(ERROR): 'checkstring' token missing in returned json");
        return false;
    }
    if (!cJSON_IsString(check)) {
        log_printf(nullptr, SLOG_WARNING, "rmmgr(ERROR): 'checkstring' value missing in returned json");
        return false;
    }
    if (strcmp(check->valuestring, CHECKSTRING) == 0) return true;
    // For a file upload rmmgr passes an empty request, so its size is logged as 0 bytes.
    if (fromFile)
        log_printf(nullptr, SLOG_ERROR, "rmmgr(ERROR): encountered in response to JSON streamed from file [%s]",
                   rmgr_redacted(request).c_str());
    else
        log_printf(nullptr, SLOG_ERROR, "rmmgr(ERROR): encountered for JSON data posted [%s]", rmgr_redacted(request).c_str());
    log_printf(nullptr, SLOG_ERROR, "rmmgr(ERROR): unexpected checkstring [%s] value found in returned json",
               quotedInput(check->valuestring).c_str());
    return false;
}

void read_arguments(const cJSON* root, RmgrReply* reply) {
    const cJSON* argv = cJSON_GetObjectItemCaseSensitive(root, "argv");
    if (!cJSON_IsArray(argv)) return;
    // Takes the smallest of the announced count, the array's real length and the limit: an argc of
    // 3 with five elements gives three arguments. A missing, zero or negative argc gives none,
    // even when the array is filled.
    long count = std::min<long>({reply->argc, (long)cJSON_GetArraySize(argv), (long)RMGR_ARG_LIMIT});
    for (long i = 0; i < count; i++) {
        const cJSON* item = cJSON_GetArrayItem(argv, (int)i);
        // An element that is not a string becomes an empty argument rather than being skipped, so
        // the later ones keep their positions.
        std::string value = cJSON_IsString(item) ? item->valuestring : "";
        // An overlong argument is cut at the limit, not refused.
        if (value.size() > RMGR_ARG_BYTES) value.resize(RMGR_ARG_BYTES);
        reply->argv.push_back(std::move(value));
    }
}

}  // namespace

bool rmgr_parse_reply(const std::string& text, bool fromFile, const std::string& request, RmgrReply* reply) {
    *reply = RmgrReply{};
    // The parsed tree is freed when this holder goes out of scope, so everything kept in *reply
    // must be a copy; the assignments to std::string below make one.
    JsonHolder root(cJSON_ParseWithLength(text.data(), text.size()), cJSON_Delete);
    if (!root || !cJSON_IsObject(root.get())) {
        log_printf(nullptr, SLOG_INFO, "rmmgr(ERROR): unable to parse returned json: %s", quotedInput(text).c_str());
        log_printf(nullptr, SLOG_INFO, "    request data: %s", rmgr_redacted(request).c_str());
        return false;
    }
    // The checkstring comes before the error member, so a reply that has neither right is logged
    // as a checkstring failure. Both must pass before a field is copied: on false *reply stays in
    // its reset state.
    if (!checkstring_accepted(root.get(), fromFile, request)) return false;
    if (reply_reports_error(root.get())) return false;
    reply->argc = json_number(root.get(), "argc");
    reply->callback = json_number(root.get(), "callback", &reply->hasCallback);
    reply->limit = json_number(root.get(), "limit");
    reply->id = json_number(root.get(), "ID");
    reply->sleep = json_number(root.get(), "sleep", &reply->hasSleep);
    const cJSON* command = cJSON_GetObjectItemCaseSensitive(root.get(), "command");
    // `hasCommand` reports the key, not a usable text. When the value is not a string, `command`
    // stays empty and take_reply falls back to the command text of the previous cycle.
    reply->hasCommand = command != nullptr;
    if (cJSON_IsString(command)) reply->command = command->valuestring;
    // Must follow the reading of argc, which read_arguments uses as one of its bounds.
    read_arguments(root.get(), reply);
    return true;
}

void set_rmgr_pauses(int firstPause, int second) {
    // A pause that has already begun keeps its old length; the new values count from the next one.
    firstPauseMs = firstPause;
    secondMs = second;
}

void set_rmgr_second(int milliseconds) {
    // Scales both pauses alike: 10 gives a first pause of 150 ms and a second of 10 ms.
    set_rmgr_pauses(FIRST_PAUSE_S * milliseconds, milliseconds);
}

void set_management_restore(ManagementRestore restore) {
    managementRestore = restore;
}

// ---- The post -----------------------------------------------------------------------

namespace {

size_t collect_reply(char* data, size_t size, size_t count, void* user) {
    auto* reply = (std::string*)user;
    size_t bytes = size * count;
    // At most RMGR_REPLY_LIMIT - 1 bytes are kept. The comparison comes before the subtraction
    // because the sizes are unsigned and a full buffer must give 0, not a huge number.
    size_t room = RMGR_REPLY_LIMIT - 1 > reply->size() ? RMGR_REPLY_LIMIT - 1 - reply->size() : 0;
    reply->append(data, std::min(bytes, room));
    // Reports all bytes as taken, including those dropped. A smaller number would make libcurl
    // abort the transfer with a write error.
    return bytes;
}

size_t stream_file(char* buffer, size_t size, size_t count, void* user) {
    // A read of 0 bytes tells libcurl that the body has ended. A failed read must not look like
    // that, so it aborts the transfer instead of sending a shortened file as if it were complete.
    ssize_t got = read(*(int*)user, buffer, size * count);
    return got < 0 ? CURL_READFUNC_ABORT : (size_t)got;
}

bool retryable(CURLcode code) {
    // Connection trouble that may pass by itself earns a second attempt. Certificate failures and
    // HTTP error statuses fall to the default and end the post at once.
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY: case CURLE_COULDNT_RESOLVE_HOST: case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT: case CURLE_SSL_CONNECT_ERROR: case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR: case CURLE_RECV_ERROR:
            return true;
        default:
            return false;
    }
}

// <install><name>.crt when it exists, else "" (the system bundle).
std::string ca_bundle_path() {
    std::string path = installation_path(service_identity().engineName + ".crt");
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

bool stopping(const void*) {
    // Handed to curlPerformUntil by post_once as its stop check. The argument is not used, hence
    // the nullptr passed there.
    return service_stop_requested();
}

CURLcode post_once(const std::string& url, const std::string& body, int fd, std::string* reply) {
    using CurlHolder = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
    // A new handle for each attempt, so that no option or connection state of a failed one carries
    // over. The descriptor remains the caller's to close.
    CurlHolder curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return CURLE_FAILED_INIT;
    CURL* c = curl.get();
    // Verification stays on: a portal whose certificate does not check out
    // is never answered, and the next interval tries again.
    curlVerifyPeer(c, ca_bundle_path());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // A descriptor selects the streamed file; `body` is then the file's path and is not sent.
    // Otherwise `body` is the data itself.
    if (fd >= 0) {
        struct stat st {};
        fstat(fd, &st);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, stream_file);
        curl_easy_setopt(c, CURLOPT_READDATA, &fd);
        // Gives libcurl the length in advance, since a body that comes from a callback has no size
        // of its own.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)st.st_size);
    } else {
        // libcurl keeps this pointer and makes no copy, so `body` must stay unchanged until the
        // transfer is over; the caller's reference guarantees that here.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body.size());
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_reply);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, reply);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, TOTAL_TIMEOUT_S);
    // Keeps libcurl from using signals for its timeouts, which would disturb the other threads of
    // the process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Turns an HTTP status of 400 or more into a curl error, so that an error page is never handed
    // on as a reply.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    return curlPerformUntil(c, stopping, nullptr);
}

}  // namespace

int rmgmt_portal_post(const std::string& url, const std::string& body, bool bodyIsFile, std::string* reply) {
    CURLcode code = CURLE_OK;
    for (int attempt = 1; attempt <= 2; attempt++) {
        // Cleared for each attempt; otherwise the part received before a failure would stand in
        // front of the second answer.
        reply->clear();
        int fd = -1;
        // Opened anew for each attempt, so the second one sends the file from its first byte.
        // O_NOFOLLOW refuses a symbolic link in place of the file. A file that cannot be opened
        // ends the post without a retry.
        if (bodyIsFile && (fd = open(body.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) < 0) return CURLE_READ_ERROR;
        code = post_once(url, body, fd, reply);
        if (fd >= 0) close(fd);
        if (code == CURLE_OK) return 0;
        if (!retryable(code)) break;
        if (attempt == 2) {
            log_printf(nullptr, -5, "rmgmt_portal_post(WARN): (libcurl %d [%s]) giving up.", (int)code,
                       curl_easy_strerror(code));
            break;
        }
        log_printf(nullptr, -5,
                   "rmgmt_portal_post(WARN): (libcurl %d [%s]) will keep retrying the portal operation for up to %lu "
                   "more minutes...",
                   (int)code, curl_easy_strerror(code), 1UL);
        // With the default second this waits one minute, so a post that fails twice by timeout
        // takes about 450 + 60 + 450 = 960 seconds.
        pause_ms((int64_t)RETRY_PAUSE_S * secondMs.load());
    }
    // Both branches report the final failure; this one sets apart a certificate that was rejected
    // or a bundle that could not be read, which a repeat would not cure.
    if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE)
        log_printf(nullptr, SLOG_ERROR,
                   "rmgmt_portal_post(ERROR): Aborting mgmt portal senddata host[%s] (port:%d), reason (%d) [%s]",
                   url.c_str(), 443, (int)code, curl_easy_strerror(code));
    else
        log_printf(nullptr, SLOG_ERROR,
                   "rmgmt_portal_post(ERROR): cannot senddata to mgmt portal host[%s] (port:%d) because (%d) [%s]",
                   url.c_str(), 443, (int)code, curl_easy_strerror(code));
    return code == CURLE_FAILED_INIT ? 2 : (int)code;
}

// ---- One check-in sequence ------------------------------------------------------

namespace {

// A result file that is still to be uploaded, kept across sequences when
// its upload failed so that it goes at the next interval.
struct PendingResult {
    // Empty means that nothing is waiting. A path that is set owns the file on disk: it must be
    // removed before the path is overwritten.
    std::string path;
    // The portal's ID for the command that produced the file; it becomes part of the upload
    // address.
    int id = 0;
};

std::mutex pendingMutex;  // the client thread is alone, but tests call rmmgr too
PendingResult pendingResult;
// Set by the first rmmgr call that has a portal address and an acceptable installation. That
// sequence opens with the stored id, later ones with 0.
bool initialised = false;

// What one call of rmmgr carries from cycle to cycle. The callback and the command survive a reply
// that leaves them out, while the header and the snapshot are renewed each time round.
struct Sequence {
    int id = 0;
    // Non-zero asks for another cycle after the command; 0 ends the sequence.
    long callback = 0;
    std::string commandText;
    RmgrCommand commandCode = RMGR_NOOP;
    RmgrReply reply;
    RmgrHeader header;
    std::unique_ptr<GuiSettings> snapshot;
    // Owned by the sequence until it is moved to pendingResult. On the other ways out rmmgr
    // deletes the file.
    std::string resultPath;  // the file this cycle's command writes
};

// Appends to a result file (made 0600 by GetTempInCache): 0, or errno.
int append_to_file(const std::string& path, const std::string& text) {
    // There is no O_CREAT: the file must exist already, and a file that has vanished is an error
    // instead of being made anew with other permissions.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    bool written = writeFull(fd, text.data(), text.size());
    // errno is saved at once, because close() may change it. A failing close counts only after a
    // good write, so the first error is the one reported.
    int error = written ? 0 : errno;
    if (close(fd) != 0 && written) error = errno;
    return error;
}

std::string portal_base_url() {
    std::string url;
    prefsGetString("RMGR_URL", service_prefs_path().c_str(), &url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string local_date_text() {
    SystemTime t;
    GetLocalTime(&t);
    return strFormat("%04d-%02d-%02dT%02d:%02d:%02d.%02d", t.year, t.month, t.day, t.hour, t.minute, t.second,
                     t.millisecond);
}

void fill_header(Sequence* seq) {
    {
        // The lock covers nothing but the copy. Decrypting, looking for the engine and the long
        // post all work on the snapshot, so they never hold up other users of the settings.
        std::lock_guard<std::mutex> lock(settings_mutex());
        seq->snapshot = settings_snapshot(daemon_settings());
    }
    RmgrHeader& h = seq->header;
    // Starts from a blank header so that no value of the previous cycle remains when there is no
    // snapshot.
    h = RmgrHeader{};
    h.rmId = seq->id;
    h.sleep = interval.load();
    if (!seq->snapshot) return;
    const GuiSettings& s = *seq->snapshot;
    EngineFigures figures;
    // One sample, taken before the post. The commands of this cycle decide by it whether an engine
    // is running and do not look again, although the post may have taken minutes.
    h.engine = get_engine_usage(s.brand, &figures) > 0 ? 1 : 0;
    h.mem = (int)(int32_t)figures.memory;
    h.cpu = (int)figures.cpu;
    h.brand = s.brand;
    // The account leaves here decrypted, so the form and the result header must not be logged as
    // they are.
    h.account = DecryptProtectedField(&s, &s.EAccount);
    h.actualCpu = s.computer + "@" + s.domain;
    h.date = local_date_text();
}

void remove_file(std::string* path) {
    if (path->empty()) return;
    unlink(path->c_str());
    // Clearing the path makes a second call harmless, which the clean-up at the end of rmmgr
    // relies on.
    path->clear();
}

// The result file of a command with a callback, holding its header. false
// when it could not be made (logged).
bool open_result_file(Sequence* seq) {
    const std::string folder = seq->snapshot ? cacheFolderNow(seq->snapshot.get()) : std::string();
    int error = GetTempInCache(folder.c_str(), &seq->resultPath, "jsn");
    if (error == 0) {
        RmgrHeader header = seq->header;
        // The header was filled before the post, and the reply has since brought the command's own
        // id. After a check-in with id 0 that is answered with ID 7, the file must carry 7.
        header.rmId = seq->id;
        error = append_to_file(seq->resultPath, rmgr_result_header(seq->commandText, header));
        if (error == 0) return true;
    }
    log_printf(nullptr, SLOG_ERROR, "rmmgr(ERROR): unable to create file [%s] MSDN error[%ld]", seq->resultPath.c_str(),
               (long)error);
    // Also removes a file that was made but whose header could not be written, so no half-written
    // result remains for an upload.
    remove_file(&seq->resultPath);
    return false;
}

void run_cmdline(const Sequence& seq) {
    const std::vector<std::string>& args = seq.reply.argv;
    // A running engine, an unusable character and a refused operation each end the command with a
    // log line; nothing tells the portal.
    if (seq.header.engine) {
        log_printf(nullptr, SLOG_ERROR, "rmmgr(ERROR): engine is running so cannot execute a CMDLINE");
        return;
    }
    if (args.empty()) return;
    std::vector<std::string> words;
    if (!rmgr_cmdline_words(args, &words)) {
        log_printf(nullptr, SLOG_ERROR, "rmmgr(CMDLINE): refused: an argument holds a double quote, CR or LF");
        return;
    }
    // Judges `args` while `words` is what gets launched. The two are equal at this point, because
    // rmgr_cmdline_words copies without altering; a change there must keep that true or check
    // `words` instead.
    std::string refusal = rmgr_cmdline_refusal(args);
    if (!refusal.empty()) {
        log_printf(nullptr, SLOG_ERROR, "rmmgr(CMDLINE): refused: %s", refusal.c_str());
        return;
    }
    // The option itself is shown; its values may be secrets.
    std::string line = strFormat("rmmgr(CMDLINE): launching engine with argc[%d]", (int)args.size());
    for (size_t i = 0; i < args.size(); i++)
        line += strFormat(" argv[%d][%s]", (int)i, i == 0 ? args[0].c_str() : rmgr_redacted(args[i]).c_str());
    log_printf(nullptr, SLOG_ERROR, "%s", line.c_str());
    // Launched detached, so the sequence goes on while the engine works. Without a snapshot the
    // daemon's own engine name stands in for the brand.
    launch_engine(seq.snapshot ? seq.snapshot->brand : service_identity().engineName, words);
}

void run_enginestop(const Sequence& seq) {
    // Uses the sample from the start of the cycle: an engine that started after it is not stopped
    // by this command.
    if (!seq.header.engine) {
        log_printf(nullptr, SLOG_ERROR, "rmmgr(WARNING): engine is not running so ignoring ENGINESTOP");
        return;
    }
    log_printf(nullptr, SLOG_ERROR, "rmmgr(ENGINESTOP): stopping engine");
    stop_engine_tasks();
    log_printf(nullptr, SLOG_ERROR, "rmmgr(ENGINESTOP): returned from stopping engine");
}

void run_servicerestart(const Sequence& seq) {
    if (seq.header.engine) {
        log_printf(nullptr, SLOG_ERROR, "rmmgr(WARNING): engine is running so ignoring SERVICERESTART");
        return;
    }
    log_printf(nullptr, SLOG_INFO, "rmmgr(SERVICERESTART): exiting so service control panel can restart me");
    // The id must be on disk before the process ends: the next process reads the state and
    // presents this id in its first check-in.
    service_identity().rmgrId = seq.id;
    write_rmgr_state();
    request_service_stop();
    // Ends the process on the spot, without destructors or exit handlers, so control never returns
    // to the sequence and whatever must be kept has to be written above.
    _exit(0);
}

void run_restore(const Sequence& seq) {
    if (seq.header.engine) {
        log_printf(nullptr, SLOG_INFO, "rmmgr(WARNING): engine is running so ignoring RSTRDATA");
        return;
    }
    log_printf(nullptr, SLOG_INFO, "rmmgr(RSTRDATA): launching restore");
    ManagementRestore restore = managementRestore.load();
    std::string output;
    // The first argument is the whole restore request; a missing one is passed as an empty text.
    // The output is collected because the handler wants a place for it, and is dropped afterwards:
    // neither the log nor the portal gets it.
    if (restore && seq.snapshot)
        restore(seq.reply.argv.empty() ? std::string() : seq.reply.argv[0], *seq.snapshot, ENGINE_OUTPUT_LIMIT,
                &output);
    log_printf(nullptr, SLOG_INFO, "rmmgr(RSTRDATA): returned from calling engine restore");
}

// One database rebuilt: its rebuild's result is logged when it failed.
void reform_one(const std::string& path, int (*reform)(const char*, int)) {
    if (access(path.c_str(), F_OK) != 0) return;  // nothing to rebuild, and none is made
    if (reform(path.c_str(), 0) != 0) log_printf(nullptr, SLOG_ERROR, "RMGR: Failed to reform %s\n", path.c_str());
}

void run_reform(const Sequence& seq) {
    // A missing snapshot stops the rebuild as well, since the database paths come from it.
    if (seq.header.engine || !seq.snapshot) {
        log_printf(nullptr, SLOG_INFO, "rmmgr(WARNING): engine is running so ignoring REFORMDBS");
        return;
    }
    log_printf(nullptr, SLOG_INFO, "rmmgr(REFORMDBS): reforming databases");
    // Non-zero means that the engine's lock was not obtained, for instance because an engine
    // started after the cycle's sample. Databases that failed to rebuild are logged one by one and
    // do not show here.
    if (rmgr_reform_dbs(*seq.snapshot) != 0)
        log_printf(nullptr, SLOG_INFO, "rmmgr(WARNING): engine is running so ignoring REFORMDBS");
    log_printf(nullptr, SLOG_INFO, "rmmgr(REFORMDBS): returned from reforming databases");
}

// The body of a tree or search command.
std::string list_body(const Sequence& seq) {
    if (!seq.snapshot) return std::string();
    const GuiSettings& s = *seq.snapshot;
    const std::string first = seq.reply.argv.empty() ? std::string() : seq.reply.argv[0];
    ListBody body = listBodyOf(seq.commandCode);
    if (body == LIST_FSDB_SEARCH || body == LIST_FSDB_TREE) {
        // Cleaning is skipped when an engine was seen at the start of the cycle; the list is then
        // built from the catalogue as it stands.
        if (!seq.header.engine) rmgr_clean_catalogue(s);
    }
    switch (body) {
        case LIST_FSDB_SEARCH:
            // A search needs its argument, so a missing one is answered with an empty result. The
            // tree commands take the empty text instead and go on.
            if (seq.reply.argv.empty()) {
                log_printf(nullptr, SLOG_WARNING, "rmmgr(ERROR): argv not specified for FSDBSEARCH");
                return rmgr_empty_search(std::string());
            }
            return rmgr_fsdb_search(s, first, seq.reply.limit);
        case LIST_FSDB_TREE:
            return rmgr_fsdb_tree(s, first, seq.reply.limit);
        case LIST_COMPUTER_TREE:
            // Three commands share this body, so the command's text goes along to tell them apart.
            return rmgr_cmptr_tree(s, seq.commandText.c_str(), first, seq.reply.limit);
        case LIST_NONE:
            break;  // rmgr_command_lists keeps these commands away
    }
    return std::string();
}

void perform(Sequence* seq) {
    // Every command is listed and there is no default, so the compiler can point out a new one
    // that has no case here.
    switch (seq->commandCode) {
        case RMGR_ENGINESTOP: run_enginestop(*seq); break;
        case RMGR_SERVICERESTART: run_servicerestart(*seq); break;
        case RMGR_CMDLINE: run_cmdline(*seq); break;
        case RMGR_RSTRDATA: run_restore(*seq); break;
        case RMGR_REFORMDBS: run_reform(*seq); break;
        // The lists are written once the command is done; the rest do
        // nothing here.
        case RMGR_NOOP:
        case RMGR_FSDBTREE:
        case RMGR_CPTRTREE:
        case RMGR_SELTREE:
        case RMGR_SELDATA:
        case RMGR_FSDBSEARCH:
        case RMGR_SELTREENODE:
            break;
    }
}

// Takes an accepted reply into the sequence.
void take_reply(Sequence* seq, const RmgrReply& reply) {
    seq->reply = reply;
    // A reply without "ID" sets the id to 0; unlike the callback, it is not carried over from the
    // cycle before.
    seq->id = (int)reply.id;
    // An absent callback keeps the earlier value. After a list was queued with the callback at 2,
    // the sequence therefore runs on until a reply brings an explicit 0 or a step fails.
    if (reply.hasCallback) seq->callback = reply.callback;
    long sleep = rmgr_next_sleep(reply.sleep);
    if (sleep > RMGR_DEFAULT_SLEEP) log_printf(nullptr, SLOG_INFO, "rmmgr(SLEEP): (sleeping for %d seconds)", (int)sleep);
    // Taken from each accepted reply, also when "sleep" is missing: the interval then returns to
    // the default and does not keep the last one.
    interval = sleep;
    if (!reply.command.empty()) seq->commandText = reply.command;
    // Without a "command" key the code of the previous cycle stays in force. rmmgr therefore
    // resets it to NO-OP after an action that must not run twice.
    if (!reply.hasCommand) return;
    int code = rmgr_command_code(seq->commandText);
    if (code < 0) {
        log_printf(nullptr, SLOG_ERROR, "rmmgr(ERROR): unexpected command [%s] found in returned json",
                   quotedInput(seq->commandText).c_str());
        // An unknown command does nothing, but its callback is still honoured, so the sequence can
        // go on.
        code = RMGR_NOOP;
    }
    seq->commandCode = static_cast<RmgrCommand>(code);
}

// The post of one cycle: the pending result file, else the check-in form.
// true when the portal answered; *fromFile tells which was posted.
bool post_cycle(Sequence* seq, const std::string& base, std::string* reply, std::string* request, bool* fromFile) {
    // Held for the whole post, retry pause included, so that the pending file can be neither
    // replaced nor removed while it is being sent.
    std::lock_guard<std::mutex> lock(pendingMutex);
    *fromFile = !pendingResult.path.empty();
    int code;
    if (*fromFile) {
        *request = pendingResult.path;
        // The upload takes the place of the check-in for this cycle; its answer is read in the
        // same way and may bring the next command.
        code = rmgmt_portal_post(strFormat("%s/rmj/%d/", base.c_str(), pendingResult.id), *request, true, reply);
    } else {
        *request = rmgr_checkin_form(seq->header);
        code = rmgmt_portal_post(base + "/rm/", *request, false, reply);
    }
    if (code != 0) return false;
    // Deleted as soon as the portal has answered, before the answer is parsed. A reply that is
    // then refused does not cause the same result to be sent again.
    if (*fromFile) remove_file(&pendingResult.path);
    return true;
}

}  // namespace

// ---- Database re-form ------------------------------------------------------------

int rmgr_reform_dbs(const GuiSettings& s) {
    // The engine's own lock: no engine starts to write a database while it
    // is being rebuilt.
    InstanceLock lock;
    // Any other result than 1 means that the lock is held elsewhere or could not be taken, and
    // nothing is touched. It is the sole reason for a -1.
    if (lock.acquire(s.path, s.brand) != 1) return -1;
    reform_one(s.path + "/fs.db", reformFSDB);
    // Slots count from 1 while the bits of rindices count from 0, so slot 3 is bit 2: an rindices
    // of 5 (binary 101) marks slots 1 and 3.
    for (unsigned slot = 1; slot < SLOT_COUNT; slot++) {
        bool configured = (s.rindices >> (slot - 1)) & 1;
        // Bit 0 of the slot's flags must be set as well. The database's path depends on the slot's
        // method, so it is worked out for each slot.
        if (configured && (s.rflags[slot] & 1)) reform_one(vaultDbPath(s.path, slot, s.rmethod[slot]), reformVaultDB);
    }
    reform_one(s.path + "/status.db", reformStatusDB);
    return 0;
}

// Runs one check-in sequence: each cycle posts the check-in or the waiting result, takes the
// command from the reply and performs it. The sequence ends at a callback of 0 or at the first
// step that fails. The result is 0 in both cases, so a caller learns of a failure from the log
// alone.
int rmmgr() {
    const std::string base = portal_base_url();
    // An installation that others could write obeys no portal: its commands
    // would run with the settings or the engine of whoever wrote there.
    if (base.empty() || !installation_refusal().empty()) return 0;
    Sequence seq;
    // Stands after the check above, so the stored id is not used up while no portal is configured.
    if (!initialised) {
        initialised = true;
        ServiceIdentity& id = service_identity();
        log_printf(nullptr, SLOG_INFO, "rmmgr(INIT): will use RMGR_ID %d on first checkin", id.rmgrId.load());
        write_rmgr_state();
        seq.id = id.rmgrId.load();
    }
    for (;;) {
        // Must come before the post, which sends this header, and before the command, which uses
        // its snapshot and engine sample.
        fill_header(&seq);
        std::string reply, request;
        bool fromFile = false;
        // A failed post ends the sequence; a result file stays for the next.
        if (!post_cycle(&seq, base, &reply, &request, &fromFile)) break;
        RmgrReply parsed;
        if (!rmgr_parse_reply(reply, fromFile, fromFile ? std::string() : request, &parsed)) break;
        take_reply(&seq, parsed);
        // The file is made before the command runs: when the portal wants an answer and no file
        // can be made, the command is not performed at all.
        if (seq.callback != 0 && !open_result_file(&seq)) break;
        perform(&seq);
        if (rmgr_command_lists(seq.commandCode)) {
            // No path means that the reply asked for no callback; the list is then not even built,
            // as nobody would receive it.
            if (!seq.resultPath.empty()) {
                // Completes the JSON object that rmgr_result_header left open. On failure the
                // sequence ends, and the partial file is deleted after the loop.
                if (append_to_file(seq.resultPath, list_body(seq) + "\n}\n") != 0) break;
                std::lock_guard<std::mutex> lock(pendingMutex);
                // There is room for one waiting result. If another caller has queued one since
                // this cycle's post, its file is deleted here and would otherwise be left behind
                // in the cache.
                remove_file(&pendingResult.path);
                pendingResult = {seq.resultPath, seq.id};
                // The file now belongs to pendingResult. Without this the remove_file below would
                // delete it before it was uploaded.
                seq.resultPath.clear();
                // Any non-zero value would do: it forces another cycle, which uploads the list at
                // once instead of at the next interval.
                seq.callback = 2;
            }
        } else if (seq.callback != 0) {
            // The action is done. If the next reply has a callback but no command, NO-OP keeps an
            // ENGINESTOP or a CMDLINE from being carried out a second time.
            seq.commandText = "NO-OP";
            seq.commandCode = RMGR_NOOP;
        }
        // Deletes the file of a command that has no list: it holds just the header and is never
        // uploaded. The next cycle posts a plain check-in.
        remove_file(&seq.resultPath);
        if (seq.callback == 0) break;
    }
    // Reached by each break as well, so a file that was made before a failure does not stay in the
    // cache.
    remove_file(&seq.resultPath);
    return 0;
}

// ---- The thread -------------------------------------------------------------------

void checkPortalThread() {
    // Together with the doubled pause of the first round this puts the first check-in 15 + 30 = 45
    // seconds after the start, with the default values. The loop has no exit, so the function does
    // not return.
    pause_ms(firstPauseMs.load());
    read_rmgr_state();
    bool first = true;
    for (;;) {
        long seconds = first ? RMGR_DEFAULT_SLEEP : interval.load();
        // Later rounds wait for the interval the portal last asked for. It is read at the start of
        // the wait, so a change made during it counts from the next round.
        pause_ms(first ? (int64_t)firstPauseMs.load() * 2 : (int64_t)seconds * secondMs.load());
        first = false;
        // The state is read again in each round, and before the registration is tested, so a
        // registration made while the daemon runs takes effect without a restart. Otherwise the
        // round is skipped and tried again after the same interval.
        if (read_rmgr_state() && is_registered()) {
            log_printf(nullptr, SLOG_DEBUG, "checkPortalThread(): call");
            rmmgr();
        } else {
            log_printf(nullptr, SLOG_DEBUG, "checkPortalThread(): skip");
        }
        log_printf(nullptr, SLOG_DEBUG, "checkPortalThread(): Sleep(%ld)", interval.load() * 1000);
    }
}
