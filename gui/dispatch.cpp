// The GUI's request dispatcher: the endpoint table, the origin and token
// checks, the settings copy of each request, and the liveness and key
// exchange endpoints.
//
// A request runs through these steps: the URL key is rotated; HEAD and
// OPTIONS are answered at once; the Host and Origin headers must name the
// GUI's own address; an installation that fails the engine's installation
// checks gets its status page only; the settings are copied for the request; the tokens
// that the endpoint and lockGUI demand are checked; the endpoint's handler
// runs (with the settings mutex held when it changes the settings record);
// names that match no endpoint go to the static files.
#include "gui/gui.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/helpers.h"
#include "daemon/identity.h"
#include "daemon/servicelog.h"
#include "foundation/aes.h"
#include "foundation/phrases.h"
#include "foundation/platform.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "gui/browse.h"
#include "gui/gui_int.h"
#include "gui/helpers.h"
#include "gui/monitoring.h"
#include "gui/operations.h"
#include "gui/progress.h"
#include "gui/restore_request.h"
#include "gui/selections.h"
#include "gui/settings_handlers.h"
#include "gui/signup.h"

namespace {

// ---- The endpoint table ---------------------------------------------------------------

// Which methods reach a row: GET rows, POST rows, and the JSON getters,
// which every method reaches (HEAD and OPTIONS never get this far).
enum RowGroup { ROW_GET, ROW_POST, ROW_ANY };
enum MethodGroup { METHOD_GET, METHOD_POST, METHOD_OTHER, METHOD_AT_ONCE, METHOD_UNKNOWN };

// open: no token at any lock level; PROTECTED: a token when lockGUI is 1
// (authToken or hostAuthToken) or 2 (hostAuthToken); HOST: hostAuthToken
// at every level.
enum AuthClass { AUTH_OPEN, AUTH_PROTECTED, AUTH_HOST };

enum RowFlags {
    HOLDS_SETTINGS = 1,  // runs with the settings mutex held
    SECRET_CHECK = 2,    // checks a password or key: one at a time, failures answered late
    ALWAYS_TRACED = 4,   // its before/after lines are logged without debug too
};

struct Endpoint {
    const char* name;
    RowGroup group;
    AuthClass auth;
    GuiHandler handler;  // null: a protected name without a handler (static files)
    int flags;
};

int handle_krel_webserver_status(GuiRequest* request);
int handle_krelkey(GuiRequest* request);

// Names match by prefix, letter case ignored, in this order: the first row
// of the request's group that matches wins (so "json_restore_search_tree"
// comes before "json_restore_search", which it would otherwise reach).
// Changes of state need POST and are never open; what reveals credentials,
// sets the before/after commands, lockGUI or TLS checks needs hostAuthToken.
const Endpoint ENDPOINTS[] = {
    {"LatestLog", ROW_GET, AUTH_PROTECTED, handle_LatestLog, 0},
    {"krel_webserver_status", ROW_GET, AUTH_OPEN, handle_krel_webserver_status, 0},
    {"get_show_expert", ROW_GET, AUTH_OPEN, handle_get_show_expert, 0},
    {"get_show_host", ROW_GET, AUTH_PROTECTED, handle_get_show_host, 0},
    {"hasFullDiskAccess", ROW_GET, AUTH_OPEN, handle_hasFullDiskAccess, 0},
    {"krelkey", ROW_GET, AUTH_PROTECTED, handle_krelkey, 0},

    {"start_wizard", ROW_POST, AUTH_PROTECTED, handle_start_wizard, HOLDS_SETTINGS},
    {"end_wizard", ROW_POST, AUTH_PROTECTED, handle_end_wizard, HOLDS_SETTINGS},
    {"monitor_stop_button", ROW_POST, AUTH_PROTECTED, handle_monitor_stop_button, 0},
    {"sel_day", ROW_POST, AUTH_PROTECTED, handle_sel_day, HOLDS_SETTINGS},
    {"throughput_test", ROW_POST, AUTH_PROTECTED, handle_throughput_test, HOLDS_SETTINGS},
    {"CPU_utilization", ROW_POST, AUTH_PROTECTED, handle_CPU_utilization, 0},
    {"selection_test", ROW_POST, AUTH_PROTECTED, handle_selection_test, 0},
    {"firewall_test", ROW_POST, AUTH_PROTECTED, handle_firewall_test, 0},
    {"sync_remote_to_local", ROW_POST, AUTH_PROTECTED, handle_sync_remote_to_local, 0},
    {"test_commands", ROW_POST, AUTH_PROTECTED, handle_test_commands, 0},
    {"monitor_backup", ROW_POST, AUTH_PROTECTED, handle_monitor_backup, 0},
    {"log_data", ROW_POST, AUTH_PROTECTED, handle_log_data, HOLDS_SETTINGS},
    {"monitor_throughput", ROW_POST, AUTH_PROTECTED, handle_monitor_throughput, 0},
    {"monitor_errors", ROW_POST, AUTH_PROTECTED, handle_monitor_errors, 0},
    {"monitor_storage", ROW_POST, AUTH_PROTECTED, handle_monitor_storage, 0},
    {"monitor_log", ROW_POST, AUTH_PROTECTED, handle_monitor_log, HOLDS_SETTINGS},
    {"set_show_expert", ROW_POST, AUTH_PROTECTED, handle_set_show_expert, HOLDS_SETTINGS},
    {"set_show_host", ROW_POST, AUTH_PROTECTED, handle_set_show_host, HOLDS_SETTINGS},
    {"monitor_selections", ROW_POST, AUTH_PROTECTED, handle_monitor_selections, 0},
    {"file_tree_data", ROW_POST, AUTH_PROTECTED, handle_file_tree_data, 0},
    {"json_restore_computers", ROW_POST, AUTH_PROTECTED, handle_json_restore_computers, 0},
    {"json_restore_tree", ROW_POST, AUTH_PROTECTED, handle_json_restore_tree, 0},
    {"json_restore_search_tree", ROW_POST, AUTH_PROTECTED, handle_json_restore_search_tree, 0},
    {"Json_load_software_agreeement", ROW_POST, AUTH_PROTECTED, handle_Json_load_software_agreeement, 0},
    {"Json_doRegistration", ROW_POST, AUTH_PROTECTED, handle_Json_doRegistration, HOLDS_SETTINGS},
    {"Json_engine_impersonate", ROW_POST, AUTH_PROTECTED, handle_Json_engine_impersonate, HOLDS_SETTINGS},
    {"Json_impersonation_domains", ROW_POST, AUTH_PROTECTED, handle_Json_impersonation_domains, HOLDS_SETTINGS},
    {"initialization", ROW_POST, AUTH_PROTECTED, handle_initialization, HOLDS_SETTINGS | ALWAYS_TRACED},
    {"Json_load_service_agreeement", ROW_POST, AUTH_PROTECTED, handle_Json_load_service_agreeement, 0},
    {"json_loadtreeViewSelections_vss", ROW_POST, AUTH_PROTECTED, handle_json_loadtreeViewSelections_vss,
     HOLDS_SETTINGS},
    {"json_loadtreeViewSelections", ROW_POST, AUTH_PROTECTED, handle_json_loadtreeViewSelections, HOLDS_SETTINGS},
    {"json_restore_folders", ROW_POST, AUTH_PROTECTED, handle_json_restore_folders, 0},
    {"json_restore_search", ROW_POST, AUTH_PROTECTED, handle_json_restore_search, 0},
    {"json_restore_disk_image_search", ROW_POST, AUTH_PROTECTED, handle_json_restore_disk_image_search, 0},
    {"restore_files_folders", ROW_POST, AUTH_PROTECTED, handle_restore_files_folders, 0},
    {"restore_disk_image", ROW_POST, AUTH_PROTECTED, handle_restore_disk_image, 0},
    {"restore_buckets_for_region", ROW_POST, AUTH_PROTECTED, handle_restore_buckets_for_region, 0},
    {"restore_options_for_region", ROW_POST, AUTH_PROTECTED, handle_restore_options_for_region, 0},
    {"restore_s3_create_key", ROW_POST, AUTH_PROTECTED, handle_restore_s3_create_key, 0},
    {"restoreToS3AndLaunch", ROW_POST, AUTH_PROTECTED, handle_restoreToS3AndLaunch, 0},
    {"json_restore_files", ROW_POST, AUTH_PROTECTED, handle_json_restore_files, 0},
    {"RestoreRefresh_Click", ROW_POST, AUTH_PROTECTED, handle_RestoreRefresh_Click, 0},
    {"folder_tree_data", ROW_POST, AUTH_PROTECTED, handle_folder_tree_data, 0},
    {"json_change_selection", ROW_POST, AUTH_PROTECTED, handle_json_change_selection, HOLDS_SETTINGS},
    {"selection_tree_data", ROW_POST, AUTH_PROTECTED, handle_selection_tree_data, HOLDS_SETTINGS},
    {"monitor_progress", ROW_POST, AUTH_OPEN, handle_monitor_progress, 0},
    {"json_selections", ROW_POST, AUTH_PROTECTED, handle_json_selections, HOLDS_SETTINGS},
    {"monitor_restore", ROW_POST, AUTH_PROTECTED, handle_monitor_restore, 0},
    {"create_folder", ROW_POST, AUTH_PROTECTED, handle_create_folder, 0},
    {"log_index", ROW_POST, AUTH_PROTECTED, handle_log_index, 0},
    {"save_sel", ROW_POST, AUTH_PROTECTED, handle_save_sel, HOLDS_SETTINGS},
    {"save_smtp_password", ROW_POST, AUTH_PROTECTED, handle_save_smtp_password, HOLDS_SETTINGS},
    {"submit_ini", ROW_POST, AUTH_PROTECTED, handle_submit_ini, HOLDS_SETTINGS},
    {"saving_email_tab_data", ROW_POST, AUTH_PROTECTED, handle_saving_email_tab_data, HOLDS_SETTINGS},
    {"saving_settings_tab_data", ROW_POST, AUTH_PROTECTED, handle_saving_settings_tab_data, HOLDS_SETTINGS},
    {"saving_disk_image_tab_data", ROW_POST, AUTH_PROTECTED, handle_saving_disk_image_tab_data, HOLDS_SETTINGS},
    {"saving_expert_tab_data", ROW_POST, AUTH_PROTECTED, handle_saving_expert_tab_data, HOLDS_SETTINGS},
    {"saving_restore_tab_data", ROW_POST, AUTH_PROTECTED, handle_saving_restore_tab_data, HOLDS_SETTINGS},
    {"encryption_key_validation", ROW_POST, AUTH_OPEN, handle_encryption_key_validation,
     HOLDS_SETTINGS | SECRET_CHECK},
    {"password_validation", ROW_POST, AUTH_OPEN, handle_password_validation, HOLDS_SETTINGS | SECRET_CHECK},
    {"saving_schedule_tab_data", ROW_POST, AUTH_PROTECTED, handle_saving_schedule_tab_data, HOLDS_SETTINGS},
    {"generateFullDiskAccess", ROW_POST, AUTH_OPEN, handle_generateFullDiskAccess, 0},
    {"generateSelections", ROW_POST, AUTH_PROTECTED, handle_generateSelections, HOLDS_SETTINGS},
    {"saving_host_client_tab_data", ROW_POST, AUTH_HOST, handle_saving_host_client_tab_data, HOLDS_SETTINGS},
    {"saving_host_server_tab_data", ROW_POST, AUTH_HOST, handle_saving_host_server_tab_data, HOLDS_SETTINGS},
    {"registration_status", ROW_POST, AUTH_OPEN, handle_registration_status, 0},
    {"saving_host_web_portal_tab_data", ROW_POST, AUTH_HOST, handle_saving_host_web_portal_tab_data,
     HOLDS_SETTINGS},
    {"refresh_vss", ROW_POST, AUTH_PROTECTED, handle_refresh_vss, 0},
    {"send_email_logs", ROW_POST, AUTH_PROTECTED, handle_send_email_logs, 0},
    {"host_register", ROW_POST, AUTH_HOST, handle_host_register, HOLDS_SETTINGS},
    {"validate_credentials", ROW_POST, AUTH_PROTECTED, handle_validate_credentials, 0},
    {"send_test_email", ROW_POST, AUTH_PROTECTED, handle_send_test_email, 0},
    {"backup_now", ROW_POST, AUTH_PROTECTED, handle_backup_now, 0},
    {"backup_full_now", ROW_POST, AUTH_PROTECTED, handle_backup_full_now, 0},
    // Protected names without a handler: with a valid token they reach the
    // static files.
    {"select_physical_drive", ROW_POST, AUTH_PROTECTED, nullptr, 0},
    {"physical_drive_data", ROW_POST, AUTH_PROTECTED, nullptr, 0},
    {"physical_drives", ROW_POST, AUTH_PROTECTED, nullptr, 0},
    {"reinstall_scheduler", ROW_POST, AUTH_PROTECTED, nullptr, 0},

    {"json_service", ROW_ANY, AUTH_PROTECTED, handle_json_service, 0},
    {"json_ini", ROW_ANY, AUTH_PROTECTED, handle_json_ini, 0},
    {"json_brand_computer_info", ROW_ANY, AUTH_OPEN, handle_json_brand_computer_info, 0},
    {"json_email", ROW_ANY, AUTH_PROTECTED, handle_json_email, 0},
    {"json_host_client", ROW_ANY, AUTH_HOST, handle_json_host_client, 0},
    {"json_lock_gui", ROW_ANY, AUTH_OPEN, handle_json_lock_gui, 0},
    {"json_host_server", ROW_ANY, AUTH_HOST, handle_json_host_server, 0},
    {"json_web_portal", ROW_ANY, AUTH_HOST, handle_json_web_portal, 0},
    {"json_schedule", ROW_ANY, AUTH_OPEN, handle_json_schedule, 0},
    {"json_setting", ROW_ANY, AUTH_OPEN, handle_json_setting, 0},
    {"json_overview_detail", ROW_ANY, AUTH_PROTECTED, handle_json_overview_detail, HOLDS_SETTINGS},
    {"json_overview_monitor", ROW_ANY, AUTH_PROTECTED, handle_json_overview_monitor, 0},
    {"json_expert", ROW_ANY, AUTH_OPEN, handle_json_expert, 0},
    {"json_image_state", ROW_ANY, AUTH_PROTECTED, handle_json_image_state, HOLDS_SETTINGS},
    {"json_key", ROW_ANY, AUTH_HOST, handle_json_key, 0},
    // The selection file among the static files: the same lists that
    // json_selections shows.
    {"selections.txt", ROW_ANY, AUTH_PROTECTED, nullptr, 0},
};

GuiEndpointMethods publicMethods(RowGroup group) {
    switch (group) {
        case ROW_GET: return GUI_ENDPOINT_GET;
        case ROW_POST: return GUI_ENDPOINT_POST;
        case ROW_ANY: return GUI_ENDPOINT_ANY_METHOD;
    }
    return GUI_ENDPOINT_ANY_METHOD;
}

const char NO_MATCHING_URL[] = "\n can not find any matched url";
const char KEY_EXCHANGE_FORMS[][20] = {"krelkey.php?key=", "krelkey.asp?key=", "krelkey.aspx?key=", "krelkey?key="};
constexpr size_t URL_KEY_LENGTH = 32;
constexpr size_t EXCHANGE_KEY_LENGTH = 32;
const char* const GUI_HOSTS[] = {"localhost", "127.0.0.1", "[::1]"};
// Failed password and key checks: the answer waits this many seconds per
// failure in a row, up to the limit.
constexpr int SECRET_PAUSE_STEP_SECONDS = 1;
constexpr int SECRET_PAUSE_LIMIT_SECONDS = 5;

std::atomic<bool> settingsLoaded{false};
std::mutex secretCheckGate;  // one password or key check at a time (not held during a failure's pause)
int failedSecretChecks = 0;  // in a row; under the gate

bool startsWithNoCase(const std::string& name, const char* prefix) {
    size_t n = strlen(prefix);
    return name.size() >= n && strncasecmp(name.c_str(), prefix, n) == 0;
}

MethodGroup sortMethod(const char* method) {
    if (!method) return METHOD_UNKNOWN;
    if (strcmp(method, "GET") == 0) return METHOD_GET;
    if (strcmp(method, "POST") == 0) return METHOD_POST;
    if (strcmp(method, "PUT") == 0 || strcmp(method, "DELETE") == 0) return METHOD_OTHER;
    if (strcmp(method, "HEAD") == 0 || strcmp(method, "OPTIONS") == 0) return METHOD_AT_ONCE;
    return METHOD_UNKNOWN;
}

bool reaches(const Endpoint& row, MethodGroup method) {
    switch (row.group) {
        case ROW_GET: return method == METHOD_GET;
        case ROW_POST: return method == METHOD_POST;
        case ROW_ANY: return true;
    }
    return false;
}

const Endpoint* route(const std::string& name, MethodGroup method) {
    for (const Endpoint& row : ENDPOINTS)
        if (row.handler && reaches(row, method) && startsWithNoCase(name, row.name)) return &row;
    return nullptr;
}

// ---- Origin ---------------------------------------------------------------------------

// "<host>:<port>" names the GUI: one of its host names and the port it
// serves (any port while none is known).
bool namesThisGui(std::string_view hostAndPort) {
    int port = service_identity().guiPort.load();
    for (const char* host : GUI_HOSTS) {
        size_t n = strlen(host);
        if (hostAndPort.size() <= n + 1 || strncasecmp(hostAndPort.data(), host, n) != 0 || hostAndPort[n] != ':')
            continue;
        std::string_view portText = hostAndPort.substr(n + 1);
        if (portText.find_first_not_of("0123456789") != std::string_view::npos || portText.size() > 5) continue;
        if (port == 0 || std::stoi(std::string(portText)) == port) return true;
    }
    return false;
}

// A page of another site must not drive the GUI through the user's browser,
// nor reach it under another host name that resolves here: the Host header
// must name the GUI, and an Origin header (sent by browsers) its page.
bool originAllowed(HttpConnection* conn, std::string* why) {
    const char* host = lookup_header(conn, "Host");
    if (!host || !namesThisGui(host)) {
        *why = strFormat("Host \"%s\" is not this GUI's address", quotedInput(host ? host : "").c_str());
        return false;
    }
    const char* origin = lookup_header(conn, "Origin");
    if (origin && !(startsWithNoCase(origin, "https://") && namesThisGui(origin + 8))) {
        *why = strFormat("Origin \"%s\" is not this GUI's page", quotedInput(origin).c_str());
        return false;
    }
    return true;
}

// ---- Tokens ---------------------------------------------------------------------------

struct TokenNeed {
    bool token = false;
    bool host = false;
};

// A lockGUI that is no level (one the settings could not give) asks for
// the strictest lock, never for none.
TokenNeed tokenNeed(const std::string& name, MethodGroup method, int lockGUI) {
    int level = guiLockLevel(lockGUI);
    bool hostName = false, protectedName = false;
    for (const Endpoint& row : ENDPOINTS) {
        if (!startsWithNoCase(name, row.name)) continue;
        if (row.auth == AUTH_HOST) hostName = true;  // whatever the method
        if (row.auth != AUTH_OPEN && reaches(row, method)) protectedName = true;
    }
    TokenNeed need;
    need.token = hostName || (level != 0 && protectedName);
    need.host = hostName || level == GUI_LOCK_STRICTEST;
    return need;
}

// The token of the "Authorization" header ("Basic " before it is skipped).
std::string presentedToken(HttpConnection* conn) {
    const char* header = lookup_header(conn, "Authorization");
    if (!header) return std::string();
    if (strncasecmp(header, "Basic ", 6) == 0) header += 6;
    return header;
}

// Notes whether the request holds the host token; true when it holds what
// the endpoint needs.
bool tokensPass(GuiRequest* request, MethodGroup method) {
    std::string presented = presentedToken(request->conn);
    request->hostToken = matches_host_token(presented);
    TokenNeed need = tokenNeed(request->name, method, request->snapshot->lockGUI);
    if (!need.token || request->hostToken) return true;
    return !need.host && matches_auth_token(presented);
}

// ---- Running a handler -------------------------------------------------------------

void traceHandler(const GuiRequest& request, const Endpoint& row, const char* when) {
    if (row.flags & ALWAYS_TRACED)
        log_printf(nullptr, SLOG_DIAGNOSTIC, "%s call %s function \n", when, row.name);
    else if (request.snapshot->debug)
        log_printf(nullptr, SLOG_DIAGNOSTIC, "%s call %s function \n", when, row.name);
}

// The pause before the answer to a failed check, from the failures in a
// row (under the gate).
int secretPauseSeconds(const GuiRequest& request) {
    failedSecretChecks = request.failedSecretCheck ? failedSecretChecks + 1 : 0;
    if (!request.failedSecretCheck) return 0;
    return std::min(failedSecretChecks * SECRET_PAUSE_STEP_SECONDS, SECRET_PAUSE_LIMIT_SECONDS);
}

int runHandler(GuiRequest* request, const Endpoint& row) {
    int status;
    int pauseSeconds = 0;
    {
        std::unique_lock<std::mutex> gate(secretCheckGate, std::defer_lock);
        if (row.flags & SECRET_CHECK) gate.lock();
        traceHandler(*request, row, "before");
        {
            std::unique_lock<std::mutex> settings(settings_mutex(), std::defer_lock);
            if (row.flags & HOLDS_SETTINGS) settings.lock();
            status = row.handler(request);
        }
        traceHandler(*request, row, "after");
        if (row.flags & SECRET_CHECK) pauseSeconds = secretPauseSeconds(*request);
    }
    // Only the failing client waits: the gate is free for the next check,
    // which is answered at once when it is right.
    if (pauseSeconds > 0) std::this_thread::sleep_for(std::chrono::seconds(pauseSeconds));
    return status;
}

const char* reasonOf(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "OK";
    }
}

// Every request gets an answer: the server sends the reply text of 200 and
// 401; a handler that left text with another status, or nothing at all,
// and sent nothing itself is answered here.
void answerIfUnanswered(GuiRequest* request, int status) {
    if (!request->conn || connection_status_code(request->conn) != -1) return;
    if (status == 401 || (status == 200 && request->reply[0])) return;
    send_text_reply(request->conn, status, reasonOf(status), request->reply);
}

bool loadSettingsOnce() {
    std::lock_guard<std::mutex> lock(settings_mutex());
    if (!settingsLoaded.load()) {
        // The service run loaded them before its threads started.
        if (daemon_settings().brand.empty()) load_daemon_settings(0, nullptr);
        settingsLoaded = true;
    }
    return true;
}

std::unique_ptr<GuiSettings> takeSnapshot() {
    loadSettingsOnce();
    std::lock_guard<std::mutex> lock(settings_mutex());
    return settings_snapshot(daemon_settings());
}

int dispatch(GuiRequest* request, MethodGroup method) {
    if (const Endpoint* row = route(request->name, method)) return runHandler(request, *row);
    if (startsWithNoCase(request->name, "json")) {
        copyText(request->reply, request->replySize, NO_MATCHING_URL);
        return 404;
    }
    return serve_static_file(request);
}

// The status page is all an installation that is refused serves.
bool servedWhileRefused(const std::string& name, MethodGroup method) {
    const Endpoint* row = route(name, method);
    return row && row->handler == handle_krel_webserver_status;
}

// ---- The dispatcher's own endpoints ---------------------------------------------------

int handle_krel_webserver_status(GuiRequest* request) {
    copyText(request->reply, request->replySize, PHRASE_DAEMON_ALIVE);
    return 200;
}

// The URL key for a caller that sent a key of its own: the key encrypts
// it (AES-256-CBC, zero chaining value), and the reply is its 64 hex digits.
int handle_krelkey(GuiRequest* request) {
    std::string key;
    for (const char* form : KEY_EXCHANGE_FORMS)
        if (startsWithNoCase(request->name, form)) {
            key = request->name.substr(strlen(form));
            break;
        }
    std::string urlKey = current_url_key();
    if (key.size() < EXCHANGE_KEY_LENGTH || urlKey.size() != URL_KEY_LENGTH) {
        copyText(request->reply, request->replySize, "BAD!");
        return 400;
    }
    unsigned char block[URL_KEY_LENGTH];
    memcpy(block, urlKey.data(), URL_KEY_LENGTH);
    aes_encrypt_cbc((const unsigned char*)key.data(), block, sizeof block);
    copyText(request->reply, request->replySize, hexEncode(block, sizeof block).c_str());
    return 200;
}

}  // namespace

int krel_process_request(HttpConnection* conn, const DispatchedRequest& in) {
    const char *method = in.method, *uri = in.uri, *clientAddress = in.clientAddress, *body = in.body;
    char* reply = in.reply;
    size_t replySize = in.replySize;
    int32_t bodyLength = in.bodyLength;
    if (in.resultSlot) *in.resultSlot = nullptr;
    std::string name = uri && *uri ? uri + 1 : "";
    if (!reply || replySize == 0) {
        request_service_stop();
        log_printf(nullptr, SLOG_ERROR, "OUT OF MEMORY (%llu) INPUT [%s]\n", (unsigned long long)GetCurrentThreadId(),
                   name.c_str());
        return 500;
    }
    reply[0] = '\0';
    rotate_url_key();

    MethodGroup group = sortMethod(method);
    if (group == METHOD_AT_ONCE) {
        copyText(reply, replySize, "OK");
        return 200;
    }
    if (group == METHOD_UNKNOWN) {
        log_printf(nullptr, SLOG_ERROR, "ERROR: unexpected method \"%s\"\n", method ? method : "");
        copyText(reply, replySize, "Unexpected request (2)");
        return 401;
    }

    GuiRequest request;
    request.conn = conn;
    request.method = method;
    request.name = name;
    request.body = body && bodyLength > 0 ? body : "";
    request.bodyLength = body && bodyLength > 0 ? (size_t)bodyLength : 0;
    request.reply = reply;
    request.replySize = replySize;
    request.clientAddress = clientAddress ? clientAddress : "";

    std::string why;
    if (conn && !originAllowed(conn, &why)) {
        log_printf(nullptr, SLOG_WARNING, "REJECTED: request \"%s\" from %s: %s\n", quotedInput(name).c_str(),
                   request.clientAddress.c_str(), why.c_str());
        send_error_reply(conn, 403, "Forbidden", "%s", "The request does not come from this GUI.");
        return 403;
    }

    // An installation that another user could write is not served: its
    // settings may be theirs, and what the GUI saves would make them root's.
    std::string refusal = installation_refusal();
    if (!refusal.empty() && !servedWhileRefused(name, group)) {
        copyText(reply, replySize, refusal.c_str());
        answerIfUnanswered(&request, 503);
        return 503;
    }

    request.snapshot = takeSnapshot();
    if (!request.snapshot) {
        copyText(reply, replySize, "Out of memory");
        answerIfUnanswered(&request, 503);
        return 503;
    }
    if (!tokensPass(&request, group)) {
        copyText(reply, replySize, REPLY_FAIL_JSON);
        return 401;
    }
    int status = dispatch(&request, group);
    answerIfUnanswered(&request, status);
    return status;
}

std::vector<GuiEndpointName> guiEndpointNames() {
    std::vector<GuiEndpointName> names;
    for (const Endpoint& row : ENDPOINTS) names.push_back({row.name, publicMethods(row.group)});
    return names;
}
