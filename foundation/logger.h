// The engine's run log: one HTML file per run, one line per message.
//
// Formats are printf formats. Texts from elsewhere may still be written in
// the code base's wide style ("%ls"); the logger rewrites those to "%s"
// before formatting, so both spellings print the same narrow text.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

struct RunState;

enum LogLevel {
    LOG_FATAL = 1,
    LOG_ERROR = 2,
    LOG_WARNING = 3,
    LOG_INFO = 4,
    LOG_DEBUG = 5,
    LOG_SYSTEM = 6,
    LOG_LOG = 7,
    LOG_INTERRUPT = 8,
    LOG_NOTE = 9,
    LOG_BACKUP = 10,
    LOG_RESTORE = 11,
    LOG_LOCAL = 12,
    LOG_S3 = 13,
    LOG_FTP = 14,
    LOG_SFTP = 15,
    LOG_KREL = 16,
    LOG_SCAN = 17,
    LOG_VAULT = 18,
    LOG_DATA = 19,
    LOG_NETWORK = 20,
    LOG_BEGIN = 21,
    LOG_END = 22,
    LOG_UPGRADE = 23,
    LOG_STATUS = 24,
    LOG_BLACKOUT = 25,
    LOG_SHARE = 26,
    LOG_RETENTION = 27,
    LOG_SYNC = 28,
};

// Writes one line "[time] Level: text<br>" for the message about `file`
// (may be null). A negative level is written like the positive one but is
// never forwarded to the session's message rows. Keeps errno. Returns 0.
// The End line closes the run's log: a line after it is written as a Debug
// line that names its own level ("Debug   : Error: ..."), an Interrupt line
// excepted, and is still forwarded (and counted) as its own level. No End
// line is written for a run a stop signal ended (its interruptedFlag).
int logMessage(const char* file, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int logMessageV(const char* file, int level, const char* format, va_list args);

// For a run that a stop signal ended after its End line was written (while
// it archived its log or mailed its report): the line said how a run ended
// that did not end so, and a stopped run's log has none. Cuts the End line
// out of the log file, keeping the lines after it, and opens the log again
// (later lines are written at their own level). Only the line as it was
// written, where it was written: a log file moved or changed since is left
// as it is (false).
bool takeBackEndLine();

// While one lives, the Error and Warning lines of its thread are written
// as Debug lines and reach no message row: a probe whose failures its
// caller judges (the check of the encryption key against a stored block)
// makes no Error of an object a vault does not have. Fatal Errors stay.
struct ProbeLogging {
    ProbeLogging();
    ~ProbeLogging();
    ProbeLogging(const ProbeLogging&) = delete;
    ProbeLogging& operator=(const ProbeLogging&) = delete;
};

// While one holds, the Error and Warning lines of its thread wait in it,
// unwritten: a failure its caller may still make good another way (a
// block a kept copy gives where the store said its name holds nothing).
// When it ends they are written at their own levels, unless the caller
// dismissed them, which writes them as Debug lines that reach no message
// row. stopHolding() lets later lines out as usual while the held ones
// wait; one that holds inside another holds for it.
class HeldLogging {
public:
    HeldLogging();
    ~HeldLogging();
    HeldLogging(const HeldLogging&) = delete;
    HeldLogging& operator=(const HeldLogging&) = delete;

    void stopHolding();
    void dismiss();

    struct Line {
        bool hasFile;
        std::string file;
        int level;
        std::string text;
    };

private:
    std::vector<Line> lines_;
    std::vector<Line>* outer_;
    bool holding_ = true;
    bool dismissed_ = false;
};

// While one lives (and is active), a Fatal Error its thread logs before
// the run has a log file is not put on the standard error: the run logs it
// again once it has its log, where it is echoed on the standard output (an
// engine command's refused settings, which its session records), and said
// twice it shows twice on a terminal. It still sets the fatal flag.
struct RepeatedInTheLog {
    explicit RepeatedInTheLog(bool active);
    ~RepeatedInTheLog();
    RepeatedInTheLog(const RepeatedInTheLog&) = delete;
    RepeatedInTheLog& operator=(const RepeatedInTheLog&) = delete;

private:
    bool active_;
};

// A message's text as a line of the run log holds it: on one line, so that
// no text a message carries can start a line of its own (withinOneLogLine,
// foundation/text.h), and with "&", "<" and ">" as HTML entities. Every
// line written into the run log, by logMessage or by a writer of its own
// lines, takes its text through it.
std::string logLineText(std::string_view text);

// Logs the system's text for the current error number at that level.
void logErrnoText(const char* file, int level);
// Appends "<br>" to the log file.
void logSeparator();
// Creates or truncates the log file and writes its header: 0 when no log
// path is set, else 1.
int writeLogHeader();
// Appends text to the run's log file with one write (the file made, mode
// 0600, when missing; a link at its name is not followed). False without a
// log path or when the write failed.
bool appendToLogFile(const std::string& text);
// The modification time of the log file at `path`, as a stat of the name
// gives it now: a run asks for it per file, so it is taken from the
// descriptor the log is written through, once after each write of this
// process and once a second (other writers). false when the file cannot be
// examined.
bool logModifyTime(const std::string& path, struct timespec* when);
// Appends a trace line with the engine's resident memory to the service log.
int traceMemory(const char* text);

// Opens the daemon's service log at `path` for one append (made with
// `mode` when missing, never through a link), with twenty attempts 100 ms
// apart while another program holds it. A link at the name is refused at
// once: no attempt could open it, and the retries would cost every line
// two seconds. The descriptor, or -1 with errno set (ELOOP for a link).
int openServiceLogForAppend(const std::string& path, mode_t mode);

// The log mutex lives for the whole process; these mark the span of a run.
void initLogMutex();
void destroyLogMutex();

// The level's name as written into a line ("Error   ", "Fatal Error", ...).
const char* logLevelName(int level);

// Logger state, set by the settings load and cleared by a context reset.
void setLogPath(const std::string& path);
std::string getLogPath();
void setServiceLogPath(const std::string& path);
void setLogDebug(bool on);
bool getLogDebug();
// The fatal flag that a Fatal Error line sets. A Fatal Error logged before
// any flag is known is remembered and set on the flag when it arrives.
void setLogFatalFlag(RunState* run);
// The run whose stop flags decide whether lines take the mutex.
void registerLogContext(RunState* run);
// Clears the paths, the debug switch, the fatal flag and the registered
// run; the next line writes a new header.
void resetLogger();

// Batched writing, for commands that log a line or two per file: between
// begin and end (calls nest), ordinary lines wait in a buffer that a writer
// thread appends to the log file a few times a second, in the order they
// were logged. Fatal Error, Error, Warning, Interrupt and Note lines, and
// every line once the run is stopping, write out what waits and themselves
// at once. The end writes out what waits, and so does the process's exit.
void beginLogBatching();
void endLogBatching();
// Writes out the lines that wait (the exits that skip the process's own
// exit handlers call it).
void flushLog();
// The same without waiting for any lock or allocating (a fatal-signal
// handler, an exit that must not wait): lines being written by another
// thread at that moment may appear twice.
void flushLogWithoutLocks();

// A program without a run log (the daemon) takes every line into a log of
// its own: with a sink set, each message goes to the sink, formatted, with
// its level as given (Debug lines too: the sink filters them), and nowhere
// else: no HTML file, no message rows, no fatal flag.
using LogSink = void (*)(const char* file, int level, const char* text);
void setLogSink(LogSink sink);

// Fatal Error, Error, Warning and Interrupt lines also go to the session's
// message rows, through the run's services (status.logLine of
// foundation/services.h).
