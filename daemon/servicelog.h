// The daemon's service log: one plain-text file, <install>/<name>_scheduler.log,
// shared by every thread of the daemon and by the engine's trace lines. Each
// line is one append of
//   "YYYY/MM/DD hh:mm:ss, <workgroup>, <computer>, <thread id hex>, <resident bytes> B, <text>"
// to a file opened for that line alone (never through a link, mode 0640), so
// that the engine, an administrator or a rotation can work on it between
// lines. Levels are passed along but not written.
#pragma once

enum ServiceLogLevel {
    SLOG_ERROR = 1,
    SLOG_WARNING = 2,
    SLOG_INFO = 4,
    SLOG_DEBUG = 5,  // written only while the debug switch is on
    SLOG_DIAGNOSTIC = 65413,
};

// One line; a text without a final line feed gets one. 0, or 1 when the file
// could not be opened (twenty attempts, 100 ms apart; a link at its name at
// once, said once on the standard error) and the line was lost.
int log_line(int level, const char* text);
// The same; the writer of the HTTPS server, the GUI handlers and the
// launcher.
int append_log_line(int level, const char* text);
// printf into at most 32,767 bytes ("%ls" read as "%s"), then log_line.
// Level 5 is dropped unless the debug switch is on (-5 is always written).
// `file` is the subject of the message; it is not written. Returns 0.
int log_printf(const char* file, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// "... TRACE: [text]" without the log mutex (for the signal path): 0 or errno.
int log_trace(const char* text);
// With `force`, "text\r\n" at level 4; without it only while the trace
// switch is on.
void trace_line(const char* text, int force);
// Once at the start of a service run: a log over 10,485,760 bytes is renamed
// to "<log>.old" (replacing an older one), and the new log starts with the
// "Rotation" line.
void rotate_service_log();
// "End, <service name>": the last line of a service run.
void end_service_run();

// The sink through which the shared engine code logs into the service log.
void service_log_sink(const char* file, int level, const char* text);
