// What the scheduler, the remote management and the GUI handlers share: the
// daemon's global settings record and its mutex, the settings load, a
// private copy of the settings for one request, the JSON text escape, local
// dates, the set-up test, and the GUI's shared connection to status.db.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "daemon/guisettings.h"
#include "foundation/db_handles.h"
#include "foundation/timeutil.h"

// The global settings record: loaded at start, reloaded by the scheduler
// when the settings or key chain file changes. Read and written only under
// the settings mutex (or through a snapshot taken under it).
GuiSettings& daemon_settings();
std::mutex& settings_mutex();

// The engine's installation checks, as the daemon's user: empty when the
// installation may be used, else the engine's message naming the install
// folder, settings file, pending settings file or key chain that another
// user could write (or that root does not own) and its fix. The message is
// logged as an Error when it first appears or changes, and a line says so
// when the installation is safe again. While it is not empty the daemon
// loads no settings, serves only the status page, launches no engine and
// rewrites no file of the installation.
std::string installation_refusal();

// The result of load_daemon_settings while installation_refusal() is not
// empty: nothing was read and the record is empty.
constexpr int DAEMON_INSTALLATION_REFUSED = -1000;

// Resets the record and loads the installation's settings (the daemon's
// load: files and computer facts only; the key chain is never rewritten),
// then sets the debug switch from the setting `debug` and the GUI's users
// from `guigroup` and `guiusers` (set_gui_access). The caller holds the
// settings mutex. An installation that installation_refusal() refuses is
// not read: the record is reset (no GUI users either) and the result is
// DAEMON_INSTALLATION_REFUSED. The load's result (0 or its error code);
// *portFromSettings as readDaemonINI gives it (may be null).
int load_daemon_settings(int mustExist, bool* portFromSettings);
// Resets the record (the end of the scheduler). The caller holds the mutex.
void reset_daemon_settings();

// Why the settings file of the record refuses values ("the settings file
// [...] refuses retention [thirty] (...)"), empty when it refuses none.
// The rest of the settings is loaded: the daemon schedules and serves on,
// and the engine runs it starts record the refusal in their sessions (the
// GUI's requests that start the engine answer with what the engine itself
// printed, not with this text, which may be older than the file). A load
// logs it as an Error when it first appears or changes, and says so when
// the file loads again; a load that did not read the file (loadProblem)
// says that instead, and nothing of refusals.
std::string settings_refusal(const GuiSettings& settings);

// A copy of the record for one request (the caller holds the settings
// mutex), so the request reads it without holding the mutex: every setting
// and the identity, all but the selection lists, which stay empty. Null
// when memory is short.
std::unique_ptr<GuiSettings> settings_snapshot(const GuiSettings& global);

// The text escaped for a JSON string: quote, "/" and backslash behind a
// backslash; \b \f \n \r \t; every other control byte as \u00XX. Invalid
// UTF-8 is replaced by U+FFFD, so the result is always valid UTF-8.
std::string json_escape(std::string_view text);

// The FILETIME value shifted from UTC by the offset of the local zone in
// force at that date: 1.
int utc_ticks_to_local(FileTime value, FileTime* local);

// True when <dir>/<name>.ini exists and <dir>/wizard_processing.txt does not.
bool is_registered();

// The folder below which a restore is offered when the user names none:
// "/var/tmp/<name>-restore" (a Mac offers its shared users' folder; /var/tmp
// is Linux's shared folder that a restart leaves in place), made 0700 for
// the daemon's user; "<install folder>/restore" when another user holds that
// name first.
std::string default_restore_root(const GuiSettings& s);

// The service stop: set when the daemon must wind down (its GUI dispatcher
// ran out of memory, or the process is ending); the scheduler and the
// server's master loop end when they see it.
void request_service_stop();
bool service_stop_requested();

// The running flags of the scheduler and the GUI server thread, under the
// thread-flag mutex.
enum DaemonThread { DAEMON_THREAD_SCHEDULER = 0, DAEMON_THREAD_GUI_SERVER = 1 };
void set_thread_running(DaemonThread thread, bool running);
bool thread_running(DaemonThread thread);

// The GUI's one connection to status.db, opened on first use by the
// monitoring handlers and kept for the life of the daemon.
DbHandle* gui_status_db();
// Closes a database handle, except the GUI's shared status.db handle, which
// it leaves open and unchanged (0). Otherwise as the catalogue's close: 0
// or the SQLite code of the save or the close.
int daemon_close_db_handle(DbHandle* handle);
