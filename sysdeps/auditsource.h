// Audit records for the activity monitor (stands in for the BSD audit pipe
// and libbsm).
//
// A Linux audit event of a system call (its SYSCALL record and the CWD,
// PATH, EXECVE and SOCKADDR records of the same event) becomes one
// AuditRecord in the terms of the BSD audit trail: the BSD event number of
// the call, and the facts that the BSD record's tokens would carry. Calls
// without a BSD counterpart (thread starts among them) and events that are
// not system calls are skipped.
//
// Two sources give these records through one record of calls: the live
// audit system (libaudit, libauparse) and a replay of an audit log file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// BSD audit event numbers of the calls the sources translate.
enum BsdAuditEvent {
    BSD_AUE_EXIT = 1,
    BSD_AUE_FORK = 2,
    BSD_AUE_UNLINK = 6,
    BSD_AUE_KILL = 15,
    BSD_AUE_READLINK = 22,
    BSD_AUE_EXECVE = 23,
    BSD_AUE_VFORK = 25,
    BSD_AUE_CONNECT = 32,
    BSD_AUE_RENAME = 42,
    BSD_AUE_TRUNCATE = 43,
    BSD_AUE_FTRUNCATE = 44,
    BSD_AUE_MKDIR = 47,
    BSD_AUE_RMDIR = 48,
    BSD_AUE_OPEN_R = 72,  // 72 to 83: R, RC, RT, RTC, W, WC, WT, WTC, RW, RWC, RWT, RWTC
    BSD_AUE_SOCKET = 183,
    BSD_AUE_SENDTO = 184,
    BSD_AUE_SOCKETPAIR = 186,
    BSD_AUE_SENDMSG = 188,
    BSD_AUE_RECVMSG = 190,
    BSD_AUE_RECVFROM = 191,
    BSD_AUE_OPENAT_R = 270,  // 270 to 281, in the order of the open events
    BSD_AUE_RENAMEAT = 282,
    BSD_AUE_MKDIRAT = 43148,
};

struct AuditRecord {
    int event = 0;       // BsdAuditEvent
    int modifier = 0;
    int64_t time = 0;    // seconds since 1970
    uint32_t size = 0;   // bytes of the event's records
    // The acting process (the subject token).
    bool hasSubject = false;
    pid_t pid = -1;
    pid_t parentPid = -1;
    uid_t effectiveUid = 0;
    // The argument token of a fork: the new process's id.
    bool hasArgument = false;
    int64_t argument = 0;
    // The paths the call names, in its order (a rename: old, then new);
    // relative names are completed with the process's working folder.
    std::vector<std::string> paths;
    // The arguments of an exec.
    bool hasExecArgs = false;
    std::vector<std::string> execArgs;
    // The peer address of a socket call: AF_INET or AF_INET6 with its bytes
    // and its port (host order); 0 when the call names none.
    int addressFamily = 0;
    uint8_t address[16] = {};
    uint16_t port = 0;
};

// A source of records: the live audit trail or a replay, used alike.
struct AuditSource {
    void* state = nullptr;
    // 1 with the next record; 0 once the source has ended (a replay at its
    // end); -1 when a read failed (errno), or with EAGAIN when no record came
    // within a second (the live source).
    int (*read)(void* state, AuditRecord* record) = nullptr;
    void (*close)(void* state) = nullptr;
};

// The live audit trail. Adds the audit rules of the monitor (process starts,
// file changes, connects; the calling process excluded) and reads the audit
// log's multicast group, so a running auditd goes on undisturbed. Rules left
// by an earlier run that was killed are removed first; closing the source
// removes them. Needs root. 0, or an error number with the reason in
// *error.
int openLiveAuditSource(AuditSource* source, std::string* error);

// Recorded events from a file in the audit log's text format. 0, or an
// error number with the reason in *error.
int openReplayAuditSource(AuditSource* source, const char* path, std::string* error);

// Closes the source and clears the record.
void closeAuditSource(AuditSource* source);
