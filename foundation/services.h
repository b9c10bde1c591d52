// The run's services: every call that a folder makes into work above or
// beside it, in one record. A lower folder never links a higher one; it
// calls through this record, which the program fills once at start-up (the
// engine in engine/services.cpp, before its dispatch). Each member has a
// default that does nothing (the registration's says so in a Warning), so
// a test or a program that fills nothing still runs.
//
// The groups follow the work that provides them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct DbHandle;
struct EngineContext;
enum LoadDatabaseKind : int;  // foundation/settings_load.h
struct RunState;
struct StatusRecord;  // catalogue/status.h

struct RunServices {
    // The session's status rows (catalogue/status.h, status_rows.h), for the
    // logger, the file transformations, the selection expansion and the
    // storage code.
    struct SessionStatus {
        // A Fatal Error, Error, Warning or Interrupt line of the run log
        // (foundation/logger.h): the session's message rows.
        void (*logLine)(int level, const char* text, const char* file, int savedErrno) = nullptr;
        // Stage percentages of long transformations of one file
        // ("compressing", "encrypting"; "decrypting", "decompressing").
        void (*backupStage)(const char* stage, int percent) = nullptr;
        void (*restoreStage)(const char* stage, int percent) = nullptr;
        // Refreshes the session row's date (the selection expansion reads
        // folders, the blackout waits).
        void (*touch)() = nullptr;
        // Records a session stage with its retcode.
        void (*stage)(const EngineContext* ctx, const char* stage, int retcode) = nullptr;
        // The synchronisation progress row of the run: current block and
        // bytes.
        void (*syncProgress)(const RunState* run, uint64_t block, uint64_t bytes) = nullptr;
    } status;

    // The run's databases (catalogue/), for the settings load, the context
    // reset and the blackout waits.
    struct Databases {
        // Opens a database of the load (LoadDatabaseKind of
        // foundation/settings_load.h; the slot for a vault database), saves
        // it and keeps its handle in the context. 0 or the SQL error.
        int (*open)(EngineContext* ctx, LoadDatabaseKind kind, int slot, const char* path) = nullptr;
        // Closes the context's databases (vault databases, fs.db, status.db).
        void (*closeAll)(EngineContext* ctx) = nullptr;
        // Writes a database held in memory back to its file.
        int (*save)(DbHandle* handle) = nullptr;
        // Archives the databases of an older layout into the vaults
        // (vaults/meta.h): 1 when the settings must be loaded again.
        int (*archiveLegacy)(EngineContext* ctx) = nullptr;
        // Whether the load leaves a missing local vault folder unmade (and
        // the local vault out of the run): in a backup run, or a command
        // that reads or tests the vault, whose local vault database, the
        // file at the path, lists blocks (an unmounted disk's bare mount
        // point must not take them). By default false: the folder is made.
        bool (*leaveMissingLocalVault)(const char* databasePath) = nullptr;
        // Why the database at the path failed with the code, in words
        // (catalogue/sqldb.h, databaseFileFailureText). By default only the
        // code.
        std::string (*failureText)(const char* path, int code) = nullptr;
    } databases;

    // The web-portal posts (report/portal.h).
    struct Portals {
        // Hands one record snapshot to the portals' queues (force: past the
        // session PATCH's one-per-second limit). Never waits for the
        // network. 0 when done.
        int (*post)(EngineContext* ctx, const StatusRecord* record, int force, int wait) = nullptr;
        // Waits, bounded, for the posts handed over (wait: also ends and
        // joins the threads).
        void (*closePosts)(bool wait) = nullptr;
        // The text sent in place of the session's stage while it is not
        // empty (the blackout windows).
        void (*stageOverride)(const char* text) = nullptr;
    } portals;

    // The status texts of the provider's storage service (storage/winsvc_status.h),
    // which catalogue/, below storage/, sends. The data operations of the
    // service are its row of the storage method table (storage/slots.cpp).
    struct StorageService {
        // Sends a status text to the service of a slot (the status writer
        // of catalogue/status.h). 0 when done or handed to a status thread.
        int (*sendStatus)(EngineContext* ctx, const char* statement, int slot, int wait) = nullptr;
    } storageService;

    // The self-upgrade (engine/upgrade.h), for the log archive
    // (vaults/archives.h).
    struct Upgrade {
        // The log archive's upgrade check: the self-upgrade unless the
        // setting blockupgrade is set.
        int (*upgradeUnlessBlocked)(EngineContext* ctx) = nullptr;
    } upgrade;

    // Account registration (engine/register.h), for the take-over of
    // another computer's history (restore/histories.h).
    struct Registration {
        // Registers the computer again, quietly, with the backup server of
        // the slot: 0 when it worked, else the failure. By default (a
        // program without registration) nothing is sent, a Warning says so
        // and 0 is returned.
        int (*reregister)(EngineContext* ctx, int slot) = nullptr;
    } registration;
};

// The record in force: the defaults until the program sets its own. Never
// null members.
const RunServices& runServices();

// Puts a copy of the record in force; a member left null takes its default.
// The program calls it once at start-up, before any thread starts; tests
// call it around a case (resetRunServices after).
void setRunServices(const RunServices& services);

// Every member back to its default.
void resetRunServices();
