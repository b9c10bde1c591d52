// Audit records from the Linux audit system: the live trail through libaudit
// and the audit log's multicast group, and replays of audit log files; both
// grouped into events by libauparse and translated here.
#include "sysdeps/auditsource.h"

#include <auparse.h>
#include <fcntl.h>
#include <libaudit.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

namespace {

// Marks the rules this program adds, so that rules left by a killed run can
// be found again.
const char RULE_KEY[] = "krels3_pmon";
constexpr int AT_FDCWD_VALUE = -100;
constexpr uint64_t CLONE_THREAD_FLAG = 0x00010000;
constexpr uint64_t CLONE_VFORK_FLAG = 0x00004000;
constexpr uint64_t AT_REMOVEDIR_FLAG = 0x200;
constexpr uint64_t OPEN_ACCESS_MASK = 3;   // O_RDONLY 0, O_WRONLY 1, O_RDWR 2
constexpr uint64_t OPEN_WRITE_ONLY = 1;
constexpr uint64_t OPEN_CREATE_FLAG = 0100;
constexpr uint64_t OPEN_TRUNCATE_FLAG = 01000;
constexpr int RECEIVE_BUFFER_BYTES = 8 << 20;
constexpr int WAIT_MS = 1000;

// ---- Field values ----

using FieldMap = std::map<std::string, std::string>;

// The raw fields of the record under the cursor.
FieldMap recordFields(auparse_state_t* au) {
    FieldMap fields;
    if (auparse_first_field(au) <= 0) return fields;
    do {
        const char* name = auparse_get_field_name(au);
        const char* value = auparse_get_field_str(au);
        if (name) fields[name] = value ? value : "";
    } while (auparse_next_field(au) > 0);
    return fields;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool decodeHex(const std::string& hex, std::string* bytes) {
    if (hex.size() % 2) return false;
    bytes->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = hexDigit(hex[i]), low = hexDigit(hex[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes->push_back((char)(high * 16 + low));
    }
    return true;
}

// A text value as the kernel writes it: between double quotes, or as hex
// digits when it holds blanks, quotes or control characters; "(null)" for
// none.
std::string decodeText(const std::string& raw) {
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') return raw.substr(1, raw.size() - 2);
    if (raw == "(null)" || raw == "(none)") return std::string();
    std::string bytes;
    return decodeHex(raw, &bytes) ? bytes : raw;
}

std::string field(const FieldMap& fields, const std::string& name) {
    auto at = fields.find(name);
    return at == fields.end() ? std::string() : at->second;
}

uint64_t hexField(const FieldMap& fields, const std::string& name) {
    return strtoull(field(fields, name).c_str(), nullptr, 16);
}

int64_t decimalField(const FieldMap& fields, const std::string& name, int64_t absent) {
    std::string value = field(fields, name);
    return value.empty() ? absent : strtoll(value.c_str(), nullptr, 10);
}

// ---- One event ----

struct SystemCall {
    std::string name;
    uint64_t args[4] = {};
    int64_t exitValue = 0;
    bool success = false;
};

struct PathItem {
    std::string name;
    bool parent = false;  // the folder of an entry the call adds or removes
};

struct EventParts {
    bool haveCall = false;
    SystemCall call;
    AuditRecord record;
    std::string cwd;
    std::vector<PathItem> items;
};

int openEvent(uint64_t base, uint64_t flags) {
    int access = (int)(flags & OPEN_ACCESS_MASK);
    if (access > 2) access = 2;
    return (int)base + access * 4 + ((flags & OPEN_CREATE_FLAG) ? 1 : 0) + ((flags & OPEN_TRUNCATE_FLAG) ? 2 : 0);
}

// The BSD event of a Linux call; 0 when it has none. Linux programs delete
// through unlinkat where BSD ones call unlink, so unlinkat counts as unlink.
int bsdEventOf(const SystemCall& call) {
    const std::string& n = call.name;
    const uint64_t* a = call.args;
    if (n == "execve" || n == "execveat") return BSD_AUE_EXECVE;
    if (n == "fork") return BSD_AUE_FORK;
    if (n == "vfork") return BSD_AUE_VFORK;
    if (n == "clone") {
        if (a[0] & CLONE_THREAD_FLAG) return 0;
        return (a[0] & CLONE_VFORK_FLAG) ? BSD_AUE_VFORK : BSD_AUE_FORK;
    }
    if (n == "exit" || n == "exit_group") return BSD_AUE_EXIT;
    if (n == "unlink") return BSD_AUE_UNLINK;
    if (n == "unlinkat") return (a[2] & AT_REMOVEDIR_FLAG) ? BSD_AUE_RMDIR : BSD_AUE_UNLINK;
    if (n == "rmdir") return BSD_AUE_RMDIR;
    if (n == "mkdir") return BSD_AUE_MKDIR;
    if (n == "mkdirat") return BSD_AUE_MKDIRAT;
    if (n == "rename") return BSD_AUE_RENAME;
    if (n == "renameat" || n == "renameat2") return BSD_AUE_RENAMEAT;
    if (n == "truncate") return BSD_AUE_TRUNCATE;
    if (n == "ftruncate") return BSD_AUE_FTRUNCATE;
    if (n == "open") return openEvent(BSD_AUE_OPEN_R, a[1]);
    if (n == "creat") return openEvent(BSD_AUE_OPEN_R, OPEN_WRITE_ONLY | OPEN_CREATE_FLAG | OPEN_TRUNCATE_FLAG);
    if (n == "openat") return openEvent(BSD_AUE_OPENAT_R, a[2]);
    if (n == "readlink" || n == "readlinkat") return BSD_AUE_READLINK;
    if (n == "kill") return BSD_AUE_KILL;
    if (n == "connect") return BSD_AUE_CONNECT;
    if (n == "socket") return BSD_AUE_SOCKET;
    if (n == "sendto") return BSD_AUE_SENDTO;
    if (n == "socketpair") return BSD_AUE_SOCKETPAIR;
    if (n == "sendmsg") return BSD_AUE_SENDMSG;
    if (n == "recvmsg") return BSD_AUE_RECVMSG;
    if (n == "recvfrom") return BSD_AUE_RECVFROM;
    return 0;
}

// The folder descriptor against which the call resolves its n-th name
// (AT_FDCWD for calls that take none).
int folderDescriptorOf(const SystemCall& call, size_t nameIndex) {
    const std::string& n = call.name;
    if (n == "openat" || n == "unlinkat" || n == "mkdirat" || n == "execveat" || n == "readlinkat" ||
        ((n == "renameat" || n == "renameat2") && nameIndex == 0))
        return (int)(int32_t)call.args[0];
    if ((n == "renameat" || n == "renameat2") && nameIndex > 0) return (int)(int32_t)call.args[2];
    return AT_FDCWD_VALUE;
}

std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// A relative name is completed with the working folder, or with the folder
// descriptor's path while the process still holds it (live only).
std::string completePath(const EventParts& parts, const std::string& name, size_t nameIndex, bool live) {
    if (name.empty() || name[0] == '/') return name;
    int fd = folderDescriptorOf(parts.call, nameIndex);
    if (fd == AT_FDCWD_VALUE) return joinPath(parts.cwd, name);
    if (!live) return name;
    std::string link = "/proc/" + std::to_string((long)parts.record.pid) + "/fd/" + std::to_string(fd);
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? joinPath(std::string(target, (size_t)n), name) : name;
}

void takeSyscall(const FieldMap& f, EventParts* parts) {
    SystemCall& call = parts->call;
    int machine = audit_elf_to_machine((unsigned)hexField(f, "arch"));
    const char* name = machine >= 0 ? audit_syscall_to_name((int)decimalField(f, "syscall", -1), machine) : nullptr;
    call.name = name ? name : "";
    for (int i = 0; i < 4; i++) call.args[i] = hexField(f, "a" + std::to_string(i));
    call.exitValue = decimalField(f, "exit", 0);
    call.success = field(f, "success") == "yes";
    AuditRecord& r = parts->record;
    r.hasSubject = true;
    r.pid = (pid_t)decimalField(f, "pid", -1);
    r.parentPid = (pid_t)decimalField(f, "ppid", -1);
    r.effectiveUid = (uid_t)decimalField(f, "euid", 0);
    parts->haveCall = true;
}

// Arguments longer than the kernel writes in one field come in pieces:
// aN_len=..., aN[0]=..., aN[1]=...
std::string execArgument(const FieldMap& f, int index) {
    std::string key = "a" + std::to_string(index);
    if (f.count(key)) return decodeText(field(f, key));
    std::string whole;
    for (int piece = 0;; piece++) {
        std::string pieceKey = key + "[" + std::to_string(piece) + "]";
        if (!f.count(pieceKey)) break;
        whole += decodeText(field(f, pieceKey));
    }
    return whole;
}

// A long argument list is written over several EXECVE records; the first
// gives the count.
void takeExecArgs(const FieldMap& f, AuditRecord* r) {
    int count = (int)decimalField(f, "argc", -1);
    if (count >= 0) r->execArgs.assign((size_t)count, std::string());
    r->hasExecArgs = true;
    for (int i = 0; i < (int)r->execArgs.size(); i++) {
        std::string key = "a" + std::to_string(i);
        if (f.count(key) || f.count(key + "_len") || f.count(key + "[0]")) r->execArgs[(size_t)i] = execArgument(f, i);
    }
}

void takeSocketAddress(const FieldMap& f, AuditRecord* r) {
    std::string bytes;
    if (!decodeHex(field(f, "saddr"), &bytes) || bytes.size() < 8) return;
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    int family = b[0] | (b[1] << 8);
    uint16_t port = (uint16_t)((b[2] << 8) | b[3]);
    if (family == AF_INET) {
        r->addressFamily = AF_INET;
        memcpy(r->address, b + 4, 4);
        r->port = port;
    } else if (family == AF_INET6 && bytes.size() >= 24) {
        r->addressFamily = AF_INET6;
        memcpy(r->address, b + 8, 16);
        r->port = port;
    }
}

void takePath(const FieldMap& f, EventParts* parts) {
    std::string name = decodeText(field(f, "name"));
    if (name.empty()) return;
    parts->items.push_back({name, field(f, "nametype") == "PARENT"});
}

// The names of the entries the call acted on (folders of created or
// removed entries left out); an exec names its program first and then the
// loader, which is not what ran.
void finishPaths(EventParts* parts, bool live) {
    AuditRecord& r = parts->record;
    for (const PathItem& item : parts->items) {
        if (item.parent) continue;
        r.paths.push_back(completePath(*parts, item.name, r.paths.size(), live));
        if (r.event == BSD_AUE_EXECVE) break;
    }
}

bool recordFromEvent(auparse_state_t* au, bool live, AuditRecord* out) {
    EventParts parts;
    parts.record.time = (int64_t)auparse_get_time(au);
    if (auparse_first_record(au) <= 0) return false;
    do {
        const char* text = auparse_get_record_text(au);
        if (text) parts.record.size += (uint32_t)strlen(text);
        FieldMap f = recordFields(au);
        switch (auparse_get_type(au)) {
            case AUDIT_SYSCALL: takeSyscall(f, &parts); break;
            case AUDIT_CWD: parts.cwd = decodeText(field(f, "cwd")); break;
            case AUDIT_PATH: takePath(f, &parts); break;
            case AUDIT_EXECVE: takeExecArgs(f, &parts.record); break;
            case AUDIT_SOCKADDR: takeSocketAddress(f, &parts.record); break;
            default: break;
        }
    } while (auparse_next_record(au) > 0);
    if (!parts.haveCall) return false;
    AuditRecord& r = parts.record;
    r.event = bsdEventOf(parts.call);
    if (r.event == 0) return false;
    if ((r.event == BSD_AUE_FORK || r.event == BSD_AUE_VFORK) && parts.call.success && parts.call.exitValue > 0) {
        r.hasArgument = true;
        r.argument = parts.call.exitValue;
    }
    finishPaths(&parts, live);
    *out = std::move(r);
    return true;
}

// ---- Replay ----

struct ReplayState {
    auparse_state_t* au = nullptr;
    bool ended = false;
};

int replayRead(void* state, AuditRecord* record) {
    auto* s = static_cast<ReplayState*>(state);
    while (!s->ended) {
        int rc = auparse_next_event(s->au);
        if (rc > 0 && recordFromEvent(s->au, false, record)) return 1;
        if (rc == 0) s->ended = true;
        if (rc < 0) {
            s->ended = true;  // the parser cannot go past a broken file
            errno = EIO;
            return -1;
        }
    }
    return 0;
}

void replayClose(void* state) {
    auto* s = static_cast<ReplayState*>(state);
    if (s->au) auparse_destroy(s->au);
    delete s;
}

// ---- Live ----

struct LiveState {
    int controlFd = -1;  // libaudit's socket: rules and status
    int logFd = -1;      // the audit log's multicast group
    auparse_state_t* au = nullptr;
    std::deque<AuditRecord> ready;
    std::vector<audit_rule_data*> rules;
    bool enabledHere = false;
};

struct RuleDef {
    std::vector<const char*> calls;
    std::vector<const char*> fields;
};

// Process starts, changes of files, and connects (which mostly return
// EINPROGRESS, so their failures count too).
const std::vector<RuleDef>& monitorRules() {
    static const std::vector<RuleDef> rules = {
        {{"execve", "execveat"}, {}},
        {{"fork", "vfork", "clone"}, {"success=1"}},
        {{"rename", "renameat", "renameat2", "unlink", "unlinkat", "truncate", "ftruncate", "creat"}, {"success=1"}},
        {{"open"}, {"a1&3", "success=1"}},
        {{"openat"}, {"a2&3", "success=1"}},
        {{"connect"}, {}},
    };
    return rules;
}

// libaudit builds a rule with the help of these flags, which its header does
// not declare and its own auditctl sets by hand: a key is taken only once
// the rule names system calls, and an architecture only before it does. They
// are cleared before each rule.
extern "C" int _audit_syscalladded;
extern "C" int _audit_archadded;

// libaudit cuts the pair text at its operator in place: it gets a copy.
bool addFieldPair(audit_rule_data** rule, const std::string& pair) {
    std::vector<char> text(pair.begin(), pair.end());
    text.push_back('\0');
    return audit_rule_fieldpair_data(rule, text.data(), AUDIT_FILTER_EXIT) == 0;
}

audit_rule_data* buildRule(const RuleDef& def, pid_t self) {
    audit_rule_data* rule = audit_rule_create_data();
    if (!rule) return nullptr;
    _audit_syscalladded = 0;
    _audit_archadded = 0;
    bool ok = addFieldPair(&rule, "arch=b64");
    for (const char* call : def.calls) ok = ok && audit_rule_syscallbyname_data(rule, call) == 0;
    _audit_syscalladded = 1;
    std::vector<std::string> fields(def.fields.begin(), def.fields.end());
    fields.push_back("pid!=" + std::to_string((long)self));
    fields.push_back(std::string("key=") + RULE_KEY);
    for (const std::string& pair : fields) ok = ok && addFieldPair(&rule, pair);
    if (!ok) {
        audit_rule_free_data(rule);
        return nullptr;
    }
    return rule;
}

// Removes the rules that carry our key (an earlier run that was killed
// could not remove its own).
void removeLeftoverRules(int fd) {
    if (audit_request_rules_list_data(fd) <= 0) return;
    std::vector<std::vector<char>> found;
    for (;;) {
        audit_reply reply;
        if (audit_get_reply(fd, &reply, GET_REPLY_BLOCKING, 0) <= 0) break;
        if (reply.type == NLMSG_DONE || reply.type == NLMSG_ERROR) break;
        if (reply.type != AUDIT_LIST_RULES || !reply.ruledata) continue;
        const audit_rule_data* rule = reply.ruledata;
        if (!memmem(rule->buf, rule->buflen, RULE_KEY, sizeof RULE_KEY - 1)) continue;
        const char* bytes = reinterpret_cast<const char*>(rule);
        found.emplace_back(bytes, bytes + sizeof(audit_rule_data) + rule->buflen);
    }
    for (auto& copy : found) {
        auto* rule = reinterpret_cast<audit_rule_data*>(copy.data());
        audit_delete_rule_data(fd, rule, (int)rule->flags, (int)rule->action);
    }
}

bool auditEnabled(int fd) {
    if (audit_request_status(fd) <= 0) return false;
    for (int tries = 0; tries < 10; tries++) {
        audit_reply reply;
        if (audit_get_reply(fd, &reply, GET_REPLY_BLOCKING, 0) <= 0) return false;
        if (reply.type == AUDIT_GET && reply.status) return reply.status->enabled != 0;
    }
    return false;
}

void onReadyEvent(auparse_state_t* au, auparse_cb_event_t type, void* data) {
    if (type != AUPARSE_CB_EVENT_READY) return;
    auto* s = static_cast<LiveState*>(data);
    AuditRecord record;
    if (recordFromEvent(au, true, &record)) s->ready.push_back(std::move(record));
}

// Hands what one receive brought to the parser, as audit log lines.
int receiveMessages(LiveState* s) {
    static thread_local char buffer[65536];
    ssize_t n = recv(s->logFd, buffer, sizeof buffer, 0);
    if (n < 0) return errno == EINTR || errno == ENOBUFS ? 0 : -1;  // ENOBUFS: the kernel dropped records
    int remaining = (int)n;
    for (auto* nlh = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(nlh, remaining); nlh = NLMSG_NEXT(nlh, remaining)) {
        const char* text = static_cast<const char*>(NLMSG_DATA(nlh));
        size_t length = strnlen(text, nlh->nlmsg_len - NLMSG_HDRLEN);
        const char* typeName = audit_msg_type_to_name((int)nlh->nlmsg_type);
        std::string line = typeName ? std::string("type=") + typeName
                                    : "type=UNKNOWN[" + std::to_string(nlh->nlmsg_type) + "]";
        line += " msg=";
        line.append(text, length);
        line += '\n';
        auparse_feed(s->au, line.data(), line.size());
    }
    return 0;
}

int liveRead(void* state, AuditRecord* record) {
    auto* s = static_cast<LiveState*>(state);
    if (s->ready.empty()) {
        pollfd p = {s->logFd, POLLIN, 0};
        int rc = poll(&p, 1, WAIT_MS);
        if (rc < 0 && errno != EINTR) return -1;
        if (rc <= 0) {
            auparse_feed_age_events(s->au);
            errno = EAGAIN;
            return -1;
        }
        if (receiveMessages(s) < 0) return -1;
    }
    if (s->ready.empty()) {
        errno = EAGAIN;  // records of an event that is not complete yet
        return -1;
    }
    *record = std::move(s->ready.front());
    s->ready.pop_front();
    return 1;
}

void liveClose(void* state) {
    auto* s = static_cast<LiveState*>(state);
    if (s->controlFd >= 0) {
        for (audit_rule_data* rule : s->rules) {
            audit_delete_rule_data(s->controlFd, rule, AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
            audit_rule_free_data(rule);
        }
        if (s->enabledHere) audit_set_enabled(s->controlFd, 0);
        audit_close(s->controlFd);
    }
    if (s->logFd >= 0) close(s->logFd);
    if (s->au) auparse_destroy(s->au);
    delete s;
}

int failLive(LiveState* s, int err, const std::string& why, std::string* error) {
    *error = why + ": " + strerror(err);
    liveClose(s);
    return err;
}

int openLogGroup(LiveState* s) {
    s->logFd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_AUDIT);
    if (s->logFd < 0) return errno;
    int size = RECEIVE_BUFFER_BYTES;
    setsockopt(s->logFd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1u << (AUDIT_NLGRP_READLOG - 1);
    return bind(s->logFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

int addRules(LiveState* s) {
    pid_t self = getpid();
    for (const RuleDef& def : monitorRules()) {
        audit_rule_data* rule = buildRule(def, self);
        if (!rule) return EINVAL;
        int rc = audit_add_rule_data(s->controlFd, rule, AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
        if (rc <= 0) {
            audit_rule_free_data(rule);
            return rc < 0 ? -rc : EPERM;
        }
        s->rules.push_back(rule);
    }
    return 0;
}

}  // namespace

int openReplayAuditSource(AuditSource* source, const char* path, std::string* error) {
    *source = AuditSource();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        *error = std::string("cannot read the audit records of ") + path + ": " + strerror(err);
        return err;
    }
    close(fd);
    auto* s = new ReplayState;
    s->au = auparse_init(AUSOURCE_FILE, path);
    if (!s->au) {
        int err = errno ? errno : EIO;
        *error = std::string("cannot read the audit records of ") + path + ": " + strerror(err);
        delete s;
        return err;
    }
    *source = {s, replayRead, replayClose};
    return 0;
}

int openLiveAuditSource(AuditSource* source, std::string* error) {
    *source = AuditSource();
    auto* s = new LiveState;
    s->controlFd = audit_open();
    if (s->controlFd < 0) return failLive(s, errno ? errno : EPROTONOSUPPORT, "cannot reach the audit system", error);
    int err = openLogGroup(s);
    if (err) return failLive(s, err, "cannot read the audit log's multicast group", error);
    s->au = auparse_init(AUSOURCE_FEED, nullptr);
    if (!s->au) return failLive(s, ENOMEM, "cannot start the audit record parser", error);
    auparse_add_callback(s->au, onReadyEvent, s, nullptr);
    removeLeftoverRules(s->controlFd);
    if (!auditEnabled(s->controlFd)) {
        int rc = audit_set_enabled(s->controlFd, 1);
        if (rc <= 0) return failLive(s, rc < 0 ? -rc : EPERM, "cannot enable auditing", error);
        s->enabledHere = true;
    }
    err = addRules(s);
    if (err) return failLive(s, err, "cannot add the audit rules", error);
    *source = {s, liveRead, liveClose};
    return 0;
}

void closeAuditSource(AuditSource* source) {
    if (source->close && source->state) source->close(source->state);
    *source = AuditSource();
}
