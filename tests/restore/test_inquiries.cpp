#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "vaults/download.h"
#include "restore/inquiries.h"
#include "restore/targetpath.h"
#include "storage/slots.h"
#include "vault_fixture.h"

using vaulttest::captureStdout;
using vaulttest::FileVersion;
using vaulttest::ticksOf;

namespace {

class InquiryTest : public vaulttest::VaultFixture {};

// A time as the catalogue's date columns keep it: the high 32 bits of the
// ticks of its whole seconds, its nanoseconds in the low 32 bits.
int64_t packedDate(FileTime ticks, uint32_t nanoseconds) {
    FileTime seconds = ticks / TICKS_PER_SECOND * TICKS_PER_SECOND;
    return (int64_t)(((uint64_t)seconds & ~0xFFFFFFFFULL) | nanoseconds);
}

// The "File" lines of "-history" for one path, each cut to its two dates
// ("<backup> | <modify>").
std::vector<std::string> historyDates(const std::string& listing, const std::string& path) {
    std::vector<std::string> dates;
    std::string marker = ", \"" + path + "\", ";
    for (size_t at = 0; (at = listing.find("File, ", at)) != std::string::npos;) {
        size_t end = listing.find('\n', at);
        std::string line = listing.substr(at, end - at);
        at = end;
        size_t p = line.find(marker);
        if (p == std::string::npos) continue;
        std::string backup = line.substr(6, p - 6);
        std::string rest = line.substr(p + marker.size());
        rest = rest.substr(rest.find(", ") + 2);  // past the byte count
        dates.push_back(backup + " | " + rest.substr(0, rest.find(',')));
    }
    return dates;
}

TEST_F(InquiryTest, ContainsListsFoldersFirstAndBindsItsText) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    addFolder("/home/Photos/");
    addVersion("/home/docs/photos.jpg", {"jpg", d, d});
    addVersion("/home/docs/notes.txt", {"txt", d, d});
    int rc = -1;
    std::string text = captureStdout([&] { rc = findInBackup(&ctx, &ctx, "photo"); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, "Folder(\"/home/Photos/\");\nFile(\"/home/docs/photos.jpg\");\n");

    // LIKE wildcards in the text work as wildcards; quotes are plain text.
    text = captureStdout([&] { rc = findInBackup(&ctx, &ctx, "n%s.t"); });
    EXPECT_EQ(text, "File(\"/home/docs/notes.txt\");\n");
    text = captureStdout([&] { rc = findInBackup(&ctx, &ctx, "x\" OR 1=1 OR name LIKE \""); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, "");
    text = captureStdout([&] { rc = findInBackup(&ctx, &ctx, "x' OR '1'='1"); });
    EXPECT_EQ(text, "");
}

// Only files that a restore could bring back are named: a file the scan
// found but that was deselected before its backup (its Dirs row stays, with
// no version or only a waiting one) is not.
TEST_F(InquiryTest, ContainsNamesOnlyFilesWithARestorableVersion) {
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    addVersion("/home/docs/kept.txt", {"kept", d, d});
    struct Row {
        const char* name;
        int64_t inodeID;  // 1: no Files row at all
    } rows[] = {{"deselected.txt", 1}, {"waiting.txt", 0}, {"nothing.txt", -1}};
    int64_t folder = vaulttest::idOf("/home/docs/");
    for (const Row& r : rows) {
        int64_t fileID = vaulttest::idOf(std::string("/home/docs/") + r.name);
        vaulttest::execBound(
            fs(), "INSERT INTO Dirs (dirID,parentID,fileID,linkID,name,path,type) VALUES (?,?,?,0,?,NULL,1);",
            {folder, folder, fileID, r.name});
        if (r.inodeID != 1)
            vaulttest::execBound(
                fs(), "INSERT INTO Files (fileID,inodeID,dirID,bytes,date,backup_date) VALUES (?,?,?,3,?,0);",
                {fileID, r.inodeID, folder, d});
    }
    // A file with a stored version and a newer one waiting is named once.
    vaulttest::execBound(fs(), "INSERT INTO Files (fileID,inodeID,dirID,bytes,date,backup_date) VALUES (?,0,?,3,?,0);",
                         {vaulttest::idOf("/home/docs/kept.txt"), folder, d});
    int rc = -1;
    std::string text = captureStdout([&] { rc = findInBackup(&ctx, &ctx, ".txt"); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, "File(\"/home/docs/kept.txt\");\n");
}

TEST_F(InquiryTest, HistoryListsLinksRestorableFilesAndTheRest) {
    testsupport::TimeZoneScope utc("UTC");
    FileTime d = ticksOf(2024, 5, 6, 7, 8, 9), b = ticksOf(2024, 5, 7, 0, 0, 1);
    FileVersion version{"content", packedDate(d, 0), packedDate(b, 0)};
    version.mtime = d;
    version.btime = b;
    int64_t inode = addVersion("/h/f", version);
    addLink("/h/l", "f", 3, packedDate(d, 0), packedDate(b, 0), 0, d, b);
    vaulttest::execBound(fs(),
                         "INSERT INTO Files (fileID,inodeID,dirID,bytes,date,backup_date,delete_date,mtime) "
                         "VALUES (?,0,?,3,?,0,0,?);",
                         {vaulttest::idOf("/h/f"), vaulttest::idOf("/h/"), packedDate(d, 0), d});
    int rc = -1;
    std::string text = captureStdout([&] { rc = restorableFiles(&ctx, &ctx); });
    EXPECT_EQ(rc, 0);
    std::string expected =
        "Type, Backup-Date, Path, Bytes, Modify-Date, Modify-Date, Link-Target, InodeID\n"
        "Link, 2024/05/07 00:00:01, \"/h/l\", 0, 2024/05/06 07:08:09, , 0, \"f\"\n"
        "File, 2024/05/07 00:00:01, \"/h/f\", 7, 2024/05/06 07:08:09, , " +
        std::to_string(inode) +
        ", \n"
        "\"Not Present\", , \"/h/f\", 3, 2024/05/06 07:08:09, , 0, \n";
    EXPECT_EQ(text, expected);
}

// Root reads these listings on a terminal: a name a local user chose (a
// file, a folder, a link's target) that holds a terminal escape, a line
// end or a direction mark is printed as the run log writes it, so it
// neither sets the window's title nor starts a line of its own; a double
// quote in it is \x22, so that it does not end the quotes around it.
TEST_F(InquiryTest, ListingsPrintNamesAsTheLogDoes) {
    const struct {
        const char* what;
        std::string raw, printed;
    } cases[] = {
        {"title escape", "t\x1b]0;owned\x07", "t\\x1B]0;owned\\x07"},
        {"line feed", "l\nFile, 2024-01-01 00:00:00, \"forged\"", "l\\x0AFile, 2024-01-01 00:00:00, \\x22forged\\x22"},
        {"U+0085", "n\u0085forged", "n\\xC2\\x85forged"},
        {"U+2028", "s\u2028forged", "s\\xE2\\x80\\xA8forged"},
        {"U+202E", "r\u202Etxt.exe", "r\\xE2\\x80\\xAEtxt.exe"},
    };
    FileTime d = ticksOf(2024, 1, 1, 0, 0, 0);
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        std::string folder = "/" + std::to_string(i) + "/";
        addFolder(folder + c.raw + "/");
        addVersion(folder + c.raw + "/needle" + c.raw, {"content", d, d});
        addLink(folder + "k" + c.raw, folder + c.raw, 3, d, d);
    }
    std::string history = captureStdout([&] { EXPECT_EQ(restorableFiles(&ctx, &ctx), 0); });
    std::string contains = captureStdout([&] { EXPECT_EQ(findInBackup(&ctx, &ctx, "needle"), 0); });
    // A heading, then one line for each link and each file; one line for each file found.
    size_t n = std::size(cases);
    EXPECT_EQ((size_t)std::count(history.begin(), history.end(), '\n'), 1 + 2 * n) << history;
    EXPECT_EQ((size_t)std::count(contains.begin(), contains.end(), '\n'), n) << contains;
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        std::string folder = "/" + std::to_string(i) + "/";
        for (const std::string* listing : {&history, &contains}) EXPECT_EQ(listing->find(c.raw), std::string::npos);
        std::string file = folder + c.printed + "/needle" + c.printed;
        EXPECT_NE(history.find(", \"" + folder + "k" + c.printed + "\", 0, "), std::string::npos) << history;
        EXPECT_NE(history.find(", \"" + folder + c.printed + "\"\n"), std::string::npos) << "the link's target";
        EXPECT_NE(history.find(", \"" + file + "\", 7, "), std::string::npos) << history;
        EXPECT_NE(contains.find("File(\"" + file + "\");\n"), std::string::npos) << contains;
    }
    EXPECT_EQ(history.find('\x1b'), std::string::npos);
    EXPECT_EQ(contains.find('\x1b'), std::string::npos);
}

// Versions a few minutes apart share one window of the stored dates: the
// listing shows each one's exact times, newest first, in local time (the
// time the restore's date words are read in). A row without exact times
// shows its stored date decoded, never later than the time it stands for.
TEST_F(InquiryTest, HistoryShowsTheExactTimesOfVersionsMinutesApartInLocalTime) {
    testsupport::TimeZoneScope zone("XYZ-5:30");
    FileTime base = ticksOf(2024, 5, 6, 7, 0, 0) / ((int64_t)1 << 32) * ((int64_t)1 << 32) + 30 * TICKS_PER_SECOND;
    struct Row {
        const char* content;
        int modifySeconds, backupSeconds;  // after base
        uint32_t nanoseconds;
        bool exact;
    } rows[] = {
        {"first", 0, 40, 900000000, true},
        {"second", 95, 170, 500000000, true},
        {"third", 200, 260, 1000, true},
    };
    for (const Row& r : rows) {
        FileTime m = base + r.modifySeconds * TICKS_PER_SECOND + r.nanoseconds / 100;
        FileTime b = base + r.backupSeconds * TICKS_PER_SECOND;
        FileVersion v{r.content, packedDate(m, r.nanoseconds), packedDate(b, 0)};
        v.mtime = m;
        v.btime = b;
        addVersion("/h/f", v);
    }
    auto local = [&](int seconds) {
        FileTime t = base + (seconds + 5 * 3600 + 30 * 60) * TICKS_PER_SECOND;
        return formatCatalogueDate(t);
    };
    std::string text = captureStdout([&] { restorableFiles(&ctx, &ctx); });
    std::vector<std::string> expected = {local(260) + " | " + local(200), local(170) + " | " + local(95),
                                         local(40) + " | " + local(0)};
    EXPECT_EQ(historyDates(text, "/h/f"), expected) << text;

    // Without exact times: the stored date decoded, at most one window
    // (2^32 ticks) before the time itself, with its nanoseconds.
    FileTime m = base + 300 * TICKS_PER_SECOND + 7;
    vaulttest::execBound(fs(), "UPDATE Files SET mtime=0, btime=0, date=?, backup_date=? WHERE rowid=1;",
                         {packedDate(m, 700), packedDate(m, 700)});
    text = captureStdout([&] { restorableFiles(&ctx, &ctx); });
    std::vector<std::string> dates = historyDates(text, "/h/f");
    ASSERT_EQ(dates.size(), 3u) << text;
    FileTime shown = catalogueDateTicks(packedDate(m, 700));
    EXPECT_LE(shown, m);
    EXPECT_GT(shown, m - ((int64_t)1 << 32));
    EXPECT_EQ(shown % TICKS_PER_SECOND, 7);
    FileTime shownLocal = shown + (5 * 3600 + 30 * 60) * TICKS_PER_SECOND;
    EXPECT_EQ(dates[2], formatCatalogueDate(shownLocal) + " | " + formatCatalogueDate(shownLocal)) << text;
}

TEST_F(InquiryTest, PathStyleComesFromTheRootFolders) {
    EXPECT_EQ(catalogPathStyle(&ctx), PATH_STYLE_UNKNOWN);
    addFolder("/a/");
    EXPECT_EQ(catalogPathStyle(&ctx), PATH_STYLE_POSIX);
    vaulttest::execBound(fs(), "DELETE FROM Dirs;", {});
    vaulttest::execBound(fs(), "INSERT INTO Dirs (dirID,parentID,path,type) VALUES (99,0,'\\\\?\\C:\\',0);", {});
    EXPECT_EQ(catalogPathStyle(&ctx), PATH_STYLE_WINDOWS);
}

TEST(RestorePool, SizeFollowsProcessorsAndTheStorageService) {
    EngineContext ctx;
    struct Case {
        unsigned hardware;
        double serviceUp;
        int size;
    } cases[] = {{8, 0, 16}, {0, 0, 4}, {1, 0, 2}, {32, 0, 32}, {8, 40, 4}, {8, 1000, 16}, {8, 1, 2}};
    for (const Case& c : cases) {
        ctx.rindices = 0;
        if (c.serviceUp > 0) {
            ctx.rindices = 1u << 2;
            ctx.rflags[3] = 1;
            ctx.rmethod[3] = METHOD_WINSVC;
            ctx.throughputUp[3] = c.serviceUp;
        }
        EXPECT_EQ(restorePoolSize(&ctx, &ctx, c.hardware), c.size) << c.hardware << " " << c.serviceUp;
    }
}

// A restore that takes its blocks over the network gets workers for the
// requests in flight; one that reads the local vault first keeps the pool.
TEST(RestorePool, ARestoreOverTheNetworkGetsTheRequestsInFlight) {
    struct Case {
        int dolocal;
        uint16_t method;   // of slot 1
        double down[2];    // download figures of slots 0 and 1
        bool overNetwork;
    } cases[] = {
        {1, METHOD_S3, {0, 0}, false},       // equal figures: the local vault first
        {1, METHOD_S3, {10, 50}, true},      // the faster store first
        {0, METHOD_S3, {0, 0}, true},
        {0, METHOD_WINSVC, {0, 0}, true},
        {0, METHOD_LOCAL, {0, 0}, false},    // a vault in a folder
        {1, METHOD_LOCAL, {0, 50}, false},
    };
    for (const Case& c : cases) {
        EngineContext ctx;
        ctx.threads = 1;
        ctx.dolocal = c.dolocal;
        ctx.rindices = 1u;
        ctx.rflags[1] = 1;
        ctx.rmethod[1] = c.method;
        ctx.throughputDown[0] = c.down[0];
        ctx.throughputDown[1] = c.down[1];
        EXPECT_EQ(restoreReadsOverNetwork(&ctx, &ctx), c.overNetwork) << c.dolocal << " " << c.method << " " << c.down[1];
        ASSERT_EQ(initRestoreThreads(&ctx, &ctx), 0);
        int pool = restorePoolSize(&ctx, &ctx, std::thread::hardware_concurrency());
        EXPECT_EQ(restoreWorkerCount(), c.overNetwork ? std::max(pool, REMOTE_REQUESTS_IN_FLIGHT) : pool)
            << c.dolocal << " " << c.method;
        freeRestoreThreads();
    }
}

}  // namespace

// The exact nanoseconds ride in the modify date's low 32 bits; the ticks of
// mtime give the seconds. A date from another instant leaves the ticks.
TEST(RestoredTimes, ModifyDateRefinesTheTicksToTheNanosecond) {
    struct Case {
        int64_t dateLow;
        long expected;
    } cases[] = {{485231099, 485231099}, {485231000, 485231000}, {999999999, 485231000}, {0, 485231000}};
    for (const Case& c : cases) {
        RestoredMetadata meta;
        meta.mtime = FILETIME_UNIX_EPOCH + 1797235649LL * TICKS_PER_SECOND + 4852310;
        meta.date = (FileTime)(((uint64_t)meta.mtime & ~0xFFFFFFFFull) | (uint64_t)c.dateLow);
        int64_t seconds = 0;
        long nanoseconds = 0;
        restoredModificationTime(meta, &seconds, &nanoseconds);
        EXPECT_EQ(seconds, 1797235649);
        EXPECT_EQ(nanoseconds, c.expected) << c.dateLow;
    }
}
