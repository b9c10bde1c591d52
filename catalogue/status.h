// The session status of a run: its identity, the in-memory status record
// that the portals are shown, and the one writer through which every status
// statement passes (status.db first, then the portals and the storage-service
// destinations, through the run's services: portals.post and
// storageService.sendStatus of foundation/services.h). The per-table progress
// and message writers are in catalogue/status_rows.h.
//
// Every status operation holds statusMutex for its whole work. Status
// failures never stop a run: callers may ignore every result here.
#pragma once

#include "foundation/version.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

struct EngineContext;
struct EngineIdentity;
struct EngineSettings;
struct RunState;
struct sqlite3;

// Held by every status operation (and by the tests that look at the record).
extern std::mutex statusMutex;

// The identity of a run's session: the sessionID of its status.db rows.
using SessionId = int64_t;


// What the portals are shown of the session (and of each message row).
// Texts keep the limits of their fields (bytes, terminator included).
struct StatusRecord {
    uint8_t dirty = 0;  // changed since the last post
    int64_t session_id = 0;
    std::string version;  // 128
    std::string stage;    // 256
    uint64_t errors = 0, warnings = 0;
    int32_t ret_code = 0;
    std::string kind;  // 64: "Connection", "Message", "Selection", "Storage", "Network"
    uint64_t t_perc = 0, t_files = 0, t_bytes = 0;
    uint64_t i_file = 0, i_byte = 0, i_perc = 0;
    uint64_t src_bytes = 0;
    std::string i_name;
    int64_t xfer_t_files = 0;  // -1: not yet known
    uint64_t xfer_t_bytes = 0, xfer_i_file = 0, xfer_i_byte = 0, xfer_i_perc = 0;
    uint64_t xfer_x_bytes = 0, xfer_eta_sec = 0;
    std::string m_type;  // 256
    std::string message;
    std::string file_name;
    int32_t msdn = 0;
    uint64_t number = 0;
    std::string op;      // 8: the selection's operator character ("operator")
    std::string source;  // 256
    std::string selection;
    int32_t recursive = 0;
    uint64_t selected_files = 0, selected_bytes = 0, restorable_files = 0, restorable_bytes = 0;
    uint64_t shared_files = 0, shared_bytes = 0, local_bytes = 0, remote_bytes = 0;
    uint64_t unique_bytes = 0, backedup_bytes = 0;
    int32_t remote_vaults = 0;
    int32_t index = 0;
    double mps_up = 0, mps_down = 0;
    std::string ini_path, log_path, sel_path;
    int32_t nBackupVaults = 0, nStorageVaults = 0;
};

// ---- Identity ---------------------------------------------------------------
// What names a session and what its reports read: the settings, the
// identity and the run state. Callers that hold the whole context name it
// for each.
struct SessionRecords {
    const EngineSettings* settings = nullptr;
    const EngineIdentity* identity = nullptr;
    const RunState* run = nullptr;
};

// The fold of the start time and the installation's identity texts.
SessionId makeSessionId(const SessionRecords& session);
// The part of the run's log file path after its last "/".
std::string getLogFileName(const RunState* ctx);

// ---- Session ----------------------------------------------------------------
// Registers the run context, creates the Session row and decides whether the
// portals follow the session. The installation's lock file notes the
// session as running until the run ends (status_session_detach); a session
// an earlier engine noted there and never ended (it was killed) is recorded
// as "interrupted" with -999 unless it reached a closing stage, with a
// Warning of this session that names it. 0, the code of a failed
// storage-service send of the schema update, or -1 when the session row
// could not be sent.
int status_session_start(EngineContext* ctx, const char* operation, const char* firstStage);
// Refreshes the Session row's date, at most once per local minute. 0, or -1.
int status_session_touch();
// Records a stage change (or new error counts) of the registered run (the
// caller's run state is not read). After a stop signal only touches. 0, or
// -1.
int status_session_stage(const RunState* run, const char* stage, int retcode);
// Status rows that follow each other with no step between share one
// commit (each commit of status.db flushes it to disk four times): while
// one of these lives on a thread, that thread's status rows are written
// into one open transaction, committed when the last one ends. Each row is
// still written, posted and sent as it comes. A stage row must be in
// status.db before the step it announces begins: the scope ends before
// that step's first act. Another thread's status row commits what is held
// with its own.
class StatusRowsTogether {
public:
    StatusRowsTogether();
    ~StatusRowsTogether();
    StatusRowsTogether(const StatusRowsTogether&) = delete;
    StatusRowsTogether& operator=(const StatusRowsTogether&) = delete;
};
// The two closing records: the first on status.db only, the second also to
// the portals and the storage-service destinations, synchronously. 0, or -1.
int status_session_near_final(EngineContext* ctx, const char* stage, int retcode);
int status_session_final(EngineContext* ctx, const char* stage, int retcode);
// Notes that the run's End line stands and its report has gone out (or it
// sends none): they say how the run ended. A stop signal from then on adds
// its Interrupt line and row, and the session keeps that outcome: its
// closing records hold the finisher's stage and code, not "interrupted"
// with -999. Forgotten when the next session starts.
void status_session_settle();
bool status_session_settled();

// The writer. Runs every statement of the text on the connection (failures
// are waited out while transient, then dropped), posts the status record
// when post is set and the record changed, and sends the text to every
// storage-service slot when servers is set. The caller holds statusMutex.
// 0, or the code of the last slot whose send failed.
int status_write(sqlite3* connection, const char* statement, size_t capacity, int post, int force, int servers,
                 int wait);

// The run context registered by the session start; null before it and after
// the run has ended.
EngineContext* status_current_context();
// Forgets the run context (the run is over and its databases are about to
// close): later status operations do nothing. The installation's lock file
// no longer names the session as running.
void status_session_detach();
SessionId status_session_id();
const std::string& status_session_operation();
bool status_portal_updates();

