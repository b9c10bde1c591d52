// Linux audit events replayed from a log file and read as BSD-style records.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "sysdeps/auditsource.h"

using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// One system call event: its SYSCALL record and further records.
std::string event(int serial, const std::string& syscall, const std::vector<std::string>& more = {}) {
    // The records of one event carry the same time and serial; two events in one log need
    // different serials to stay apart.
    std::string stamp = "msg=audit(1700000000.000:" + std::to_string(serial) + "): ";
    // The system call numbers in the tests are read under this arch value, so the two must be
    // changed together. The fixed ppid, pid and euid are the values that the first test expects in
    // its records.
    std::string text = "type=SYSCALL " + stamp + "arch=c000003e " + syscall +
                       " items=0 ppid=10 pid=20 auid=0 uid=0 gid=0 euid=33 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 "
                       "tty=(none) ses=1 comm=\"x\" exe=\"/usr/bin/x\" key=(null)\n";
    for (const std::string& record : more) {
        // A further record is given as its type, a blank and its fields, and the stamp goes in
        // between: CWD cwd="/" becomes type=CWD msg=audit(...): cwd="/".
        size_t blank = record.find(' ');
        text += "type=" + record.substr(0, blank) + " " + stamp + record.substr(blank + 1) + "\n";
    }
    return text + "type=EOE " + stamp + "\n";
}

// Writes the log to a file and reads it through a replay source until no record is left. The
// source's read gives 1 for a record and 0 at the end; r is reused for each call, so the records
// are copied out.
std::vector<AuditRecord> replay(const std::string& log) {
    TempDir dir;
    writeFile(dir.file("audit.log"), log);
    AuditSource source;
    std::string error;
    EXPECT_EQ(openReplayAuditSource(&source, dir.file("audit.log").c_str(), &error), 0) << error;
    std::vector<AuditRecord> records;
    AuditRecord r;
    while (source.read(source.state, &r) == 1) records.push_back(r);
    // Reading again after the end must give 0 once more, not an error or the last record again.
    EXPECT_EQ(source.read(source.state, &r), 0);
    closeAuditSource(&source);
    return records;
}

// The arguments are hexadecimal. For openat a2=241 is 1 (write) + 40 (create) + 200 (truncate).
// For clone the bit 10000 marks a thread: 3d0f00 has it and is skipped, 1200011 lacks it and
// counts as a new process. The connect row has success=no with exit=-115, a connection still in
// progress, and yet gives its event.
TEST(AuditReplay, CallsBecomeTheirBsdEvents) {
    struct Case {
        std::string syscall;
        int event;  // 0: skipped
    } cases[] = {
        {"syscall=59 success=yes exit=0 a0=1 a1=2 a2=3 a3=0", 23},                 // execve
        {"syscall=257 success=yes exit=3 a0=ffffff9c a1=1 a2=0 a3=0", 270},        // openat, read
        {"syscall=257 success=yes exit=3 a0=ffffff9c a1=1 a2=241 a3=1b6", 277},    // write, create, truncate
        {"syscall=257 success=yes exit=3 a0=ffffff9c a1=1 a2=42 a3=1b6", 279},     // read-write, create
        {"syscall=2 success=yes exit=3 a0=1 a1=1 a2=0 a3=0", 76},                  // open, write
        {"syscall=263 success=yes exit=0 a0=ffffff9c a1=1 a2=0 a3=0", 6},          // unlinkat
        {"syscall=263 success=yes exit=0 a0=ffffff9c a1=1 a2=200 a3=0", 48},       // unlinkat, a folder
        {"syscall=82 success=yes exit=0 a0=1 a1=2 a2=0 a3=0", 42},                 // rename
        {"syscall=316 success=yes exit=0 a0=ffffff9c a1=1 a2=ffffff9c a3=2", 282}, // renameat2
        {"syscall=42 success=no exit=-115 a0=3 a1=1 a2=10 a3=0", 32},              // connect
        {"syscall=56 success=yes exit=99 a0=1200011 a1=0 a2=0 a3=0", 2},           // clone of a process
        {"syscall=56 success=yes exit=99 a0=3d0f00 a1=0 a2=0 a3=0", 0},            // clone of a thread
        {"syscall=0 success=yes exit=1 a0=3 a1=1 a2=1 a3=0", 0},                   // read
    };
    std::string log;
    int serial = 1;
    for (const Case& c : cases) log += event(serial++, c.syscall);
    // A record that belongs to no system call must add nothing to the list; the process clone has
    // to stay the last record for the checks below.
    log += "type=USER_LOGIN msg=audit(1700000000.000:99): pid=1 uid=0 msg='op=login res=success'\n";
    std::vector<AuditRecord> records = replay(log);
    std::vector<int> expected, got;
    // Skipped calls leave no trace in the result, so the two sides are compared as whole lists and
    // not row by row.
    for (const Case& c : cases)
        if (c.event) expected.push_back(c.event);
    for (const AuditRecord& r : records) got.push_back(r.event);
    EXPECT_EQ(got, expected);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].pid, 20);
    EXPECT_EQ(records[0].parentPid, 10);
    EXPECT_EQ(records[0].effectiveUid, 33u);
    EXPECT_EQ(records[0].time, 1700000000);
    // The last call with an event is the clone of a process; its argument is the exit value 99,
    // the new child's pid.
    const AuditRecord& clone = records.back();
    EXPECT_TRUE(clone.hasArgument);
    EXPECT_EQ(clone.argument, 99);
}

TEST(AuditReplay, PathsArgumentsAndAddressesAreDecoded) {
    std::string log =
        event(1, "syscall=316 success=yes exit=0 a0=ffffff9c a1=1 a2=ffffff9c a3=2",
              {"CWD cwd=\"/home/u\"", "PATH item=0 name=\"/home/u/\" nametype=PARENT",
               "PATH item=1 name=\"/home/u/\" nametype=PARENT", "PATH item=2 name=612062 nametype=DELETE",  // "a b"
               // "it's \"odd\"\nname", written in hex as the kernel does
               "PATH item=3 name=6974277320226F6464220A6E616D65 nametype=CREATE"}) +
        event(2, "syscall=59 success=yes exit=0 a0=1 a1=2 a2=3 a3=0",
              {"EXECVE argc=3 a0=\"ls\" a1_len=4 a1[0]=2D6C61 a1[1]=78 a2=2F746D70",
               "CWD cwd=\"/\"", "PATH item=0 name=\"/usr/bin/ls\" nametype=NORMAL",
               "PATH item=1 name=\"/lib64/ld-linux-x86-64.so.2\" nametype=NORMAL"}) +
        event(3, "syscall=42 success=no exit=-115 a0=3 a1=1 a2=10 a3=0",
              {"SOCKADDR saddr=02001F907F0000010000000000000000"}) +
        event(4, "syscall=42 success=yes exit=0 a0=3 a1=1 a2=1c a3=0",
              {"SOCKADDR saddr=0A0001BB000000000000000000000000000000000000000100000000"}) +
        event(5, "syscall=42 success=yes exit=0 a0=3 a1=1 a2=6e a3=0", {"SOCKADDR saddr=01002F746D702F736F636B00"});
    std::vector<AuditRecord> records = replay(log);
    ASSERT_EQ(records.size(), 5u);
    // The PARENT items are left out, and the two relative names come out as full paths under
    // /home/u, the old one before the new one. Text without quotes is hex: 612062 is the bytes 61,
    // 20, 62.
    EXPECT_EQ(records[0].paths, (std::vector<std::string>{"/home/u/a b", "/home/u/it's \"odd\"\nname"}));
    EXPECT_TRUE(records[1].hasExecArgs);
    // The second argument arrives in two pieces, a1[0]=2D6C61 ("-la") and a1[1]=78 ("x"), and must
    // be joined into one word.
    EXPECT_EQ(records[1].execArgs, (std::vector<std::string>{"ls", "-lax", "/tmp"}));
    EXPECT_EQ(records[1].paths, std::vector<std::string>{"/usr/bin/ls"});  // not the loader
    EXPECT_EQ(records[2].addressFamily, AF_INET);
    // saddr is the raw socket address in hex. After the two family bytes the port follows in
    // network order: 1F90 is 31 * 256 + 144 = 8080. The address 7F000001 comes next.
    EXPECT_EQ(records[2].port, 8080);
    EXPECT_EQ(std::vector<uint8_t>(records[2].address, records[2].address + 4), (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(records[3].addressFamily, AF_INET6);
    // 01BB is 1 * 256 + 187 = 443. In the IPv6 form four more bytes stand between the port and the
    // address, whose last byte is the 1 checked below.
    EXPECT_EQ(records[3].port, 443);
    EXPECT_EQ(records[3].address[15], 1);
    // A connection to a Unix socket still gives a record, but with no family and no port.
    EXPECT_EQ(records[4].addressFamily, 0);
    EXPECT_EQ(records[4].port, 0);
}

TEST(AuditReplay, AMissingFileIsNamed) {
    AuditSource source;
    std::string error;
    // The result is the errno value itself, and the text for people goes into error.
    EXPECT_EQ(openReplayAuditSource(&source, "/nonexistent/audit.log", &error), ENOENT);
    EXPECT_EQ(error, "cannot read the audit records of /nonexistent/audit.log: No such file or directory");
}

}  // namespace
