// What the run logs hold of names, and which logs a vault keeps, through
// the real krels3 binary. A file named with a line end and terminal escapes
// writes no line of its own into the log (its Backup line, its retention
// line, its "Found file" line, a take-over's lines), and still backs up and
// restores under its own name. Two installations of one computer share a
// vault: the second's backups leave the first one's archived logs there
// until they are older than logdays, and prune its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

using testsupport::makeInstallation;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

namespace fs = std::filesystem;

namespace {

// The vault's logs folder of the installation's own computer.
const char VAULT_LOGS[] = "/krels3/test-account/logs/workgroup/testpc";

// A name that, written raw into a log line, would start a Fatal Error line
// of its own and turn a terminal's text red (a name holds no "/", so its
// time is written otherwise).
const std::string FORGING = "x\n[2026-01-01 00:00:00] Fatal Error: forged by a name\x1b[31m";
const std::string FORGING_LOGGED = "x\\x0A[2026-01-01 00:00:00] Fatal Error: forged by a name\\x1B[31m";

std::string sql(const std::string& db, const std::string& statements) {
    RunResult r = runProgram({"/usr/bin/sqlite3", "-batch", "-init", "/dev/null", db}, {}, statements);
    return r.status == 0 ? r.out : "error: " + r.err;
}

// The bodies of the installation's HTML logs (its logs folder and the logs
// of its own that some commands write into the install folder), each
// without its header.
std::vector<std::string> logBodies(const std::string& install) {
    std::vector<std::string> bodies;
    std::error_code ec;
    for (const std::string& folder : {install, install + "/logs"})
        for (const auto& e : fs::directory_iterator(folder, ec)) {
            if (e.path().extension() != ".html") continue;
            std::string text = readFile(e.path().string());
            size_t head = text.find("</head>\n");
            bodies.push_back(head == std::string::npos ? text : text.substr(head + 8));
        }
    return bodies;
}

std::string allLogs(const std::string& install) {
    std::string text;
    for (const std::string& body : logBodies(install)) text += body;
    return text;
}

// What a reader that knows Unicode takes for the end of a line: besides
// the line feed, the other ASCII line ends, U+0085, U+2028 and U+2029.
const char* const LINE_ENDS[] = {"\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\u0085", "\u2028", "\u2029"};

// The lines of the text as such a reader splits it.
std::vector<std::string> linesAsAUnicodeReaderSplitsThem(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.size(), endLength = 0;
        for (const char* lineEnd : LINE_ENDS) {
            size_t at = text.find(lineEnd, start);
            if (at < end) {
                end = at;
                endLength = strlen(lineEnd);
            }
        }
        lines.push_back(text.substr(start, end - start));
        start = end + endLength;
    }
    return lines;
}

// Every line of every log is one the logger wrote: a message ("[stamp]
// Level: ...") or a separator, however a reader splits lines; and no
// terminal escape or direction mark is there.
void expectOnlyTheLoggersLines(const std::string& install) {
    std::regex message(R"(^\[\d{4}/\d\d/\d\d-\d\d:\d\d:\d\d\] [A-Za-z ]+: .*$|^<br>$)");
    for (const std::string& body : logBodies(install)) {
        EXPECT_EQ(body.find('\x1b'), std::string::npos) << "a terminal escape reached the log";
        EXPECT_EQ(body.find("\u202e"), std::string::npos) << "a direction mark reached the log";
        for (const std::string& line : linesAsAUnicodeReaderSplitsThem(body))
            EXPECT_TRUE(std::regex_match(line, message)) << "a line the logger did not write: " << line;
    }
}

// One installation in its own folder, with a recording xdg-open first on
// its PATH and every server setting on a loopback port nothing serves.
struct Installation {
    TempDir dir{"krels3lognames"};
    std::string engine, src;

    explicit Installation(const std::string& settings = "") {
        src = dir.file("src");
        fs::create_directories(src);
        fs::create_directories(dir.file("bin"));
        writeFile(dir.file("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + dir.file("opened") + "'\n");
        chmod(dir.file("bin/xdg-open").c_str(), 0755);
        engine = makeInstallation(dir.path(), settings);
        writeFile(dir.file("krels3.sel"), "[Everyday]\n+  " + src + "  /s\n");
    }
    RunResult run(std::vector<std::string> words) {
        words.insert(words.begin(), engine);
        const char* path = getenv("PATH");
        return runProgram(words, {"PATH=" + dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin")});
    }
    std::string vaultLogs() { return dir.file("vault") + VAULT_LOGS; }
};

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace

TEST(LogNamesRun, AFileNamedWithALineEndWritesNoLineOfItsOwnAndComesBackWhole) {
    Installation in("versions = 1\npreservedeleted = 0\n");
    std::string gone = "gone\n[2026-01-01 00:00:00] Fatal Error: forged too";
    writeFile(in.src + "/" + FORGING, "first version");
    writeFile(in.src + "/" + gone, "a file that goes");
    RunResult r = in.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string log = allLogs(in.dir.path());
    EXPECT_NE(log.find("\"" + in.src + "/" + FORGING_LOGGED + "\" with modify date"), std::string::npos) << log;

    // A second version ages the first away (versions = 1); the file that
    // is gone was backed up and marked gone long ago, so the merge ages it.
    writeFile(in.src + "/" + FORGING, "second version, longer");
    ASSERT_EQ(unlink((in.src + "/" + gone).c_str()), 0);
    const char* longAgo = "125911584000000000";  // 2000-01-01 in ticks
    EXPECT_EQ(sql(in.dir.file("fs.db"), std::string("UPDATE Files SET backup_date=") + longAgo +
                                            ", delete_date=" + longAgo +
                                            " WHERE fileID IN (SELECT fileID FROM Dirs WHERE substr(name,1,4)='gone');"),
              "");
    r = in.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    log = allLogs(in.dir.path());
    std::regex aged("\"[^\"]*" + std::regex_replace(FORGING_LOGGED, std::regex(R"([\[\]\\.^$|()*+?{}])"), R"(\$&)") +
                    "\" with modify date \\[[^\\]]*\\] is being aged away as there are 1 newer versions");
    EXPECT_TRUE(std::regex_search(log, aged)) << log;
    EXPECT_NE(log.find("Found file \"" + in.src + "/gone\\x0A[2026-01-01 00:00:00] Fatal Error: forged too\" in vault"),
              std::string::npos)
        << log;
    expectOnlyTheLoggersLines(in.dir.path());

    // The file still restores under its own name, with its content.
    std::string out = in.dir.file("out");
    r = in.run({"-r", out, in.src + "/", "1", "M", "0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(out + in.src + "/" + FORGING), "second version, longer");
    EXPECT_EQ(namesIn(out + in.src), std::set<std::string>{FORGING});
    expectOnlyTheLoggersLines(in.dir.path());
}

// Names that hold a line end or a direction mark past ASCII (U+0085,
// U+2028, U+2029, U+009B, U+202E), and a name that is not UTF-8 at all:
// after a backup each backed-up name is on its own one line, escaped byte
// by byte, no line of the log starts a level of its own however a reader
// splits lines, and the name that is not UTF-8 is skipped with a Warning
// that names it.
TEST(LogNamesRun, NamesWithLineEndsOrDirectionMarksPastAsciiStayOnTheirLine) {
    Installation in;
    const struct {
        std::string name, logged;
    } cases[] = {
        {"nel\u0085[2026-01-01 00:00:00] Fatal Error: forged by U+0085",
         "nel\\xC2\\x85[2026-01-01 00:00:00] Fatal Error: forged by U+0085"},
        {"ls\u2028[2026-01-01 00:00:00] Fatal Error: forged by U+2028",
         "ls\\xE2\\x80\\xA8[2026-01-01 00:00:00] Fatal Error: forged by U+2028"},
        {"ps\u2029[2026-01-01 00:00:00] Error   : forged by U+2029",
         "ps\\xE2\\x80\\xA9[2026-01-01 00:00:00] Error   : forged by U+2029"},
        {"csi\u009b31mred", "csi\\xC2\\x9B31mred"},
        {"invoice\u202Efdp.exe", "invoice\\xE2\\x80\\xAEfdp.exe"},
    };
    for (const auto& c : cases) writeFile(in.src + "/" + c.name, "content of " + c.logged);
    const std::string notUtf8 = "latin\x85[2026-01-01 00:00:00] Fatal Error: forged by a byte";
    writeFile(in.src + "/" + notUtf8, "skipped");

    RunResult r = in.run({"-upload"});
    std::string log = allLogs(in.dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        EXPECT_NE(log.find("\"" + in.src + "/" + c.logged + "\" with modify date"), std::string::npos) << log;
    }
    EXPECT_NE(log.find("] Warning : Skipping file or directory with illegal characters in name. Its name is not UTF-8: [" +
                       in.src + "/latin\\x85[2026-01-01 00:00:00] Fatal Error: forged by a byte]<br>"),
              std::string::npos)
        << log;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expectOnlyTheLoggersLines(in.dir.path());
}

// Root reads -history and -contains on a terminal: a file's name and a
// link's target that a local user chose to forge a line or to set the
// window's title are printed as the log writes them, each entry on a line
// of its own however a reader splits lines; a double quote in a name is
// \x22, so that the quotes around the name end where it does.
TEST(LogNamesRun, HistoryAndContainsPrintNamesAsTheLogDoes) {
    Installation in("donotfollowlinks = 1\n");
    writeFile(in.src + "/" + FORGING, "content");
    writeFile(in.src + "/say \"hi\", 9, x.txt", "quoted");
    ASSERT_EQ(symlink("t\x1b]0;owned\x07", (in.src + "/link").c_str()), 0);
    ASSERT_EQ(symlink("to \"there\"", (in.src + "/quoted link").c_str()), 0);
    RunResult r = in.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const struct {
        std::vector<std::string> words;
        const char* lineStarts;  // what every line of the listing starts with
        std::string printed;     // a name as the listing must show it
    } listings[] = {
        {{"-history"}, R"(^(Type|Link|File|"Not Present"), .*$)", "\"" + in.src + "/" + FORGING_LOGGED + "\""},
        {{"-history"}, R"(^(Type|Link|File|"Not Present"), .*$)", "\"t\\x1B]0;owned\\x07\"\n"},
        {{"-contains", "forged"}, R"(^(Folder|File)\(".*"\);$)", "File(\"" + in.src + "/" + FORGING_LOGGED + "\");"},
        {{"-history"}, R"(^(Type|Link|File|"Not Present"), .*$)", "\"" + in.src + "/say \\x22hi\\x22, 9, x.txt\", 6, "},
        {{"-history"}, R"(^(Type|Link|File|"Not Present"), .*$)", ", \"to \\x22there\\x22\"\n"},
        {{"-contains", "say"}, R"(^(Folder|File)\(".*"\);$)", "File(\"" + in.src + "/say \\x22hi\\x22, 9, x.txt\");"},
    };
    for (const auto& l : listings) {
        SCOPED_TRACE(l.words[0]);
        r = in.run(l.words);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "a terminal escape reached the terminal";
        EXPECT_NE(r.out.find(l.printed), std::string::npos) << r.out;
        for (const std::string& line : linesAsAUnicodeReaderSplitsThem(r.out))
            EXPECT_TRUE(std::regex_match(line, std::regex(l.lineStarts))) << "a line of its own: " << line;
    }
}

// A take-over writes the names it meets quoted: a log the vault lists with
// a backslash in its name (which the local vault's folder then reads as a
// separator, so the take-over stops there), and a computer name that would
// forge a line.
TEST(LogNamesRun, ATakeOverQuotesTheNamesItLogs) {
    Installation in;
    writeFile(in.src + "/a.txt", "alpha\n");
    RunResult r = in.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    writeFile(in.vaultLogs() + "/notes\\x0A[2026] Fatal Error.txt", "a vault's file");

    in.run({"-resetall"});
    std::string log = allLogs(in.dir.path());
    EXPECT_NE(log.find("History retrieval, downloading log [" + in.vaultLogs() +
                       "/notes\\x5Cx0A[2026] Fatal Error.txt] to ["),
              std::string::npos)
        << log;

    r = in.run({"-impersonate", "workgroup", "pc\n[2026/01/01-00:00:00] Fatal Error: forged by a computer"});
    EXPECT_NE(r.status, 0);
    log = allLogs(in.dir.path());
    EXPECT_NE(log.find("Cannot impersonate domain [workgroup] computer [pc\\x0A[2026/01/01-00:00:00] Fatal Error: "
                       "forged by a computer]"),
              std::string::npos)
        << log;
    expectOnlyTheLoggersLines(in.dir.path());
}

// A reinstall of the same computer (its key chain brought back) in a new
// folder, backing up into the same vault.
TEST(LogNamesRun, ASecondInstallationKeepsTheFirstOnesLogsInTheVault) {
    Installation first;
    writeFile(first.src + "/a.txt", "alpha\n");
    ASSERT_EQ(first.run({"-upload"}).status, 0);
    std::set<std::string> firstLogs = namesIn(first.vaultLogs());
    ASSERT_FALSE(firstLogs.empty());
    // The first installation's log from long ago: older than logdays (90).
    writeFile(first.vaultLogs() + "/20200101-000000.html", "ancient");

    Installation second("vault = " + first.dir.file("vault") + "\n");
    fs::copy_file(first.dir.file("krels3.key"), second.dir.file("krels3.key"), fs::copy_options::overwrite_existing);
    writeFile(second.src + "/b.txt", "beta\n");
    // A log of an earlier run of the second installation, from yesterday.
    time_t yesterday = time(nullptr) - 86400;
    struct tm t;
    localtime_r(&yesterday, &t);
    char earlier[32];
    strftime(earlier, sizeof earlier, "%Y%m%d-%H%M%S.html", &t);
    fs::create_directories(second.dir.file("logs"));
    writeFile(second.dir.file("logs") + "/" + earlier, "the second installation's earlier run");

    RunResult r = second.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::set<std::string> afterSecond = namesIn(first.vaultLogs());
    for (const std::string& name : firstLogs) EXPECT_TRUE(afterSecond.count(name)) << name << " of the first is gone";
    EXPECT_FALSE(afterSecond.count("20200101-000000.html"));
    EXPECT_EQ(readFile(first.vaultLogs() + "/" + earlier), "the second installation's earlier run");

    // A log of its own that the second installation no longer has goes
    // from the vault; the first one's stay.
    ASSERT_EQ(unlink((second.dir.file("logs") + "/" + earlier).c_str()), 0);
    r = second.run({"-upload"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::set<std::string> now = namesIn(first.vaultLogs());
    EXPECT_FALSE(now.count(earlier));
    for (const std::string& name : firstLogs) EXPECT_TRUE(now.count(name)) << name << " of the first is gone";
}
