// Texts and numbers that the engine and the service daemon share: the
// engine's exit statuses, the standard-output phrases that the daemon looks
// for in a captured run, and the session stage texts. The daemon judges a
// run by these texts only, so they are spelt here once, exactly as the
// daemon expects them (typos and double blanks included).
#pragma once

// Exit statuses of an engine run (the shell sees them modulo 256).
enum EngineExitCode {
    ENGINE_OK = 0,
    ENGINE_TEXT_AREA_FAILED = -1,     // the text area could not be allocated
    ENGINE_SCRATCH_AREA_FAILED = -2,  // the scratch area could not be allocated
    ENGINE_WORDS_REFUSED = 22,        // a command's words that it cannot use (-pwr's method or slot)
    ENGINE_USAGE = 64,                // an option word or word count that no command takes
    ENGINE_ALREADY_RUNNING = -55,     // another engine instance runs
    ENGINE_UNSAFE_INSTALLATION = -57, // as root, an installation file others could change
    ENGINE_UTF8_FAILURE = -3489,      // a command-line word could not be converted to UTF-8
    ENGINE_WRONG_MASTER_KEY = 2202,   // -comparekey, -dkey, -drdb with a wrong master key
    // -pwe with another key, or -ident with another account, computer or domain, while files are backed up
    // with the installed ones: nothing changed
    ENGINE_KEY_CHANGE_REFUSED = 2203,
};

// Standard-output lines of the dispatcher.
#define PHRASE_READINI_FAILED "readINI() returned error code %d\n"
#define PHRASE_EXITING "exiting\n"

// Standard-output phrases that the daemon searches for in a captured run.
#define PHRASE_EMAIL_SENT "please check your inbox"
#define PHRASE_EMAIL_FAILED "return code from sending email is %d"
#define PHRASE_SUPPORT_SENT "zip file generated and successfully sent\n"
#define PHRASE_RETURN_CODE "return code is %d"
#define PHRASE_CONNECTION_OK "Connection test(s) completed successfully\n"
#define PHRASE_TRYING "Trying: %s\n"
#define PHRASE_NO_SELECTION_FILE "Cannot find a selections file"
#define PHRASE_WRONG_MASTER_KEY "please specify correct master key\n"
#define PHRASE_STORE_FAILED "Code (%d).\n"
// The firewall test's verdict: the last line of its output, one of the two.
#define PHRASE_FIREWALL_PASSED "Firewall test verdict: passed\n"
#define PHRASE_FIREWALL_FAILED "Firewall test verdict: failed\n"
// An engine command that its settings load stops (the settings file
// refuses values, or the settings cannot be loaded): the option and why,
// on a line of its own, right after the load. The GUI answers with why,
// and the status page shows the line as the reason the run failed.
#define PHRASE_COMMAND_NOT_RUN_START "Cannot run "
#define PHRASE_COMMAND_NOT_RUN PHRASE_COMMAND_NOT_RUN_START "%s: %s\n"
// A backup (-upload) that got past its settings load says so at once: the
// GUI's backup request answers from this line or from the one above, and
// leaves the backup to run.
#define PHRASE_BACKUP_STARTED "Backup started\n"
// A backup that recorded Errors, and no Fatal Error (each of which the
// terminal shows as it is logged), says so at its end with the first of
// them: the Errors themselves go only into the log, and the status page
// shows this line as the reason the run failed.
#define PHRASE_BACKUP_FAILED_START "Backup failed: "
#define PHRASE_BACKUP_FAILED PHRASE_BACKUP_FAILED_START "%llu Errors were recorded, the first: %s\n"
// A restore that brought back all it counted and recorded Errors all the
// same (a settings archive the vault did not take, say) says so at its
// end, with the first of them: its exit status is not 0.
#define PHRASE_RESTORE_ERRORS "Restored, but %llu Errors were recorded, the first: %s\n"

// Result lines of the form "<code> <text>" whose leading code the daemon
// reads.
#define PHRASE_SYNC_OK "0 Storage vault synchronization complete.  Please see log for details.\n"
#define PHRASE_SYNC_FAILED "%d Problem(s) encountered when synchronizing storage vaults.  Please see log for details.\n"
#define PHRASE_CLEANUP_OK "0 Storage vault cleanup complete.  Please see log for details.\n"
#define PHRASE_CLEANUP_FAILED "%d Problem(s) encountered when cleaning up storage vaults.  Please see log for details.\n"
#define PHRASE_HISTORY_OK "0 Restore history successfully retrieved\n"
#define PHRASE_HISTORY_FAILED "%d Error %d encountered synchronizing restore histories\n"
#define PHRASE_REGISTERED_NEW "0 New account registered.\n"
#define PHRASE_REGISTERED "0 Registration was successful.\n"

// Further standard-output lines of the engine commands.
#define PHRASE_RETURN_CODE_DETAILS "return code is %d; check log file for more details"
#define PHRASE_SELECTIONS_PROBLEM "problem encountered loading selections file, code %d"
#define PHRASE_RESET_FAILED "Error(%d) encountered synchronizing history\n"
#define PHRASE_IMPERSONATE_FAILED "Error(%d) encountered in impersonating\n"
#define PHRASE_HISTORY_RETRIEVED "0 History retrieved.\n"
#define PHRASE_HISTORY_RETRIEVAL_FAILED \
    "%d Please contact technical support for assistance as history retrieval failed.  For more information see %s\n"
#define PHRASE_REREGISTRATION_FAILED                                                                               \
    "%d Please contact technical support for assistance as we couldn't re-register computer to this machine with " \
    "backup server. For more information see %s\n"
// A take-over (-impersonate, -resetall) that was refused prints why on a
// line of its own after its result line; the GUI's impersonation reply
// repeats each such line.
#define PHRASE_REFUSAL_PREFIX "Error: "
#define PHRASE_NO_HISTORY_VAULT \
    "%d There is no remote vault specified to retrive history from. For more information see %s\n"
// A take-over of a computer (its name, domain) the vault (its label) holds nothing of.
#define PHRASE_NO_SUCH_COMPUTER \
    "%d There is no history of computer [%s] of domain [%s] in vault %s to retrieve. For more information see %s\n"
#define PHRASE_NO_COMPUTERS_VAULT \
    "%d There is no remote vault specified to retrive registered computers from. For more information see %s\n"
#define PHRASE_COMPUTERS_FAILED \
    "%d Please contact technical support for assistance as computer name retrieval failed. For more information see %s\n"
#define PHRASE_GUI_NOT_RUNNING "New GUI service not installed or not running on port %ld\n"

// The daemon's liveness reply, which the engine's probe looks for.
#define PHRASE_DAEMON_ALIVE "krel_status_up"

// Session stage texts.
#define STAGE_BEGINNING "beginning"
#define STAGE_SCANNING "scanning"
#define STAGE_MEASURING_THROUGHPUT "measuring throughput"
#define STAGE_COMPLETED "completed"
#define STAGE_COMPLETED_WITH_ERRORS "completed (with errors)"
#define STAGE_COMPLETED_WITH_FATAL "completed (with fatal error)"
#define STAGE_CRITICAL_FOLDER "ALERT! cannot access volume/share"
#define STAGE_NO_SELECTION_FILE "failed to load selection file"
#define STAGE_ARCHIVING_LOGS "archiving logs"
#define STAGE_ARCHIVING_META "archiving meta data"
#define STAGE_CHECKING_UPGRADE "checking for upgrade"
#define STAGE_RETRIEVING_HISTORY "Retrieving backup history. Please wait..."
#define STAGE_READING_SELECTIONS "reading selections"
#define STAGE_INTERRUPTED "interrupted"
#define STAGE_TAKING_VSS "taking VSS snapshot"
#define STAGE_RELEASING_VSS "releasing VSS snapshot"
#define STAGE_RUNNING_BEFORE "running 'before' command"
#define STAGE_RUNNING_AFTER "running 'after' command"
#define STAGE_ARCHIVING_SETTINGS "archiving settings"
#define STAGE_EMAILING_LOG "emailing log file"
#define STAGE_ARCHIVING_FINAL_META "archiving final meta"
