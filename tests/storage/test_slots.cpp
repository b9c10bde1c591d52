/*
 * Tests for the storage layer that sends each vault operation to the row of functions belonging to
 * the slot's method. An operation takes a slot number, finds the method in the context's rmethod,
 * runs that method's function and returns a result, with its cause kept aside for
 * lastStorageStatus. Tests of the dispatchers run against a temporary vault folder, and put fake
 * rows in place of the S3 and storage service rows to force given results and causes. Two plainer
 * groups check the method table and the wording of results. Rows, clock, run services and log are
 * process-wide, so the fixture has to put them back after each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/runvalues.h"
#include "foundation/services.h"
#include "foundation/testseam.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"
#include "storage/slots.h"
#include "storage/winsvc.h"
#include "support/storage_rows.h"
#include "support/test_support.h"
#include "support/test_deletion_grant.h"

using testsupport::testDeletionGrant;

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

void mkdirs(const std::string& path) {
    std::filesystem::create_directories(path);
}

// Uses lstat, so a symbolic link counts as present even when its target is gone.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// googletest builds a new fixture object for each test, so dir and ctx start fresh. The logger,
// the method rows and the clock live outside the object and would carry over, which is why SetUp
// and TearDown handle them by hand.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        resetLogger();
        setLogPath(dir.file("run.html"));
        setLogDebug(true);
        ctx.debug = 1;
        ctx.vault = dir.file("vault");
        mkdir(ctx.vault.c_str(), 0700);
        // This is a global that one test below sets to 0, so it is given its value again before
        // each test. While it is above 0, the methods without data leave the bandwidth figures
        // alone.
        throughputTestMB = 8;
    }
    void TearDown() override {
        resetRunServices();
        // Without this, a fake row installed by one test would still answer for its method in the
        // next one.
        resetStorageMethodOpsForTests();
        // A null source drops the fixed clock that the listing progress test sets.
        setClockSource(nullptr);
        resetLogger();
        resetRunValues();
    }
    // Gives an empty string when nothing has been logged yet, so a search for text in it simply
    // fails to match.
    std::string log() { return exists(dir.file("run.html")) ? readFile(dir.file("run.html")) : ""; }

    TempDir dir;
    EngineContext ctx;
};

// Slots 1 and up need two things to be enabled: their bit in rindices, where slot n has bit n-1,
// and the value 1 in rflags. With 0x3, slot 1 passes, slot 2 fails on its flag of 2, and slot 3
// fails on its missing bit. Slot 0 has no bit and follows dolocal alone.
TEST_F(Dispatch, SlotPredicates) {
    ctx.dolocal = 1;
    ctx.rindices = 0x3;  // slots 1 and 2 listed
    ctx.rflags[1] = 1;
    ctx.rflags[2] = 2;   // listed but not enabled
    ctx.rflags[3] = 1;   // enabled but not listed
    EXPECT_TRUE(slotIsEnabled(&ctx, 0));
    EXPECT_TRUE(slotIsEnabled(&ctx, 1));
    EXPECT_FALSE(slotIsEnabled(&ctx, 2));
    EXPECT_FALSE(slotIsEnabled(&ctx, 3));
    // The slots run from 0 to 7, so 8 is the first number past them and has to be refused rather
    // than read from the arrays.
    EXPECT_FALSE(slotIsEnabled(&ctx, 8));
    ctx.dolocal = 0;
    EXPECT_FALSE(slotIsEnabled(&ctx, 0));

    // Whether a slot moves data depends on its method alone: slot 4 is neither listed nor enabled
    // here, and still answers true for three of the methods.
    const std::pair<uint16_t, bool> moves[] = {{VDB_LOCAL, true}, {VDB_S3, true},    {VDB_FTP, false},
                                               {VDB_KREL, false}, {VDB_SFTP, false}, {VDB_WINSVC, true}};
    for (const auto& [method, movesData] : moves) {
        ctx.rmethod[4] = method;
        EXPECT_EQ(slotMovesData(&ctx, 4), movesData) << "method " << method;
    }
    // A number past the build's rows names no method, and moves nothing.
    for (unsigned method = STORAGE_METHOD_ROWS; method <= STORAGE_METHOD_CAPACITY; method++) {
        ctx.rmethod[4] = (uint16_t)method;
        EXPECT_FALSE(slotMovesData(&ctx, 4)) << "method " << method;
    }
    // Slot 0 has a label of its own until a name is set, after which the name wins.
    EXPECT_STREQ(slotLabel(&ctx, 0), "Local");
    ctx.rname[0] = "Vault";
    EXPECT_STREQ(slotLabel(&ctx, 0), "Vault");
}

// A slot whose method keeps no data must not stop a run: its operations answer 0, yet change
// nothing on disk, in the list or in the bandwidth figures. The checks therefore look at the side
// effects as well as the results.
TEST_F(Dispatch, MethodsWithoutDataAreAcceptedAndMoveNothing) {
    std::string local = dir.file("block");
    writeFile(local, "data");
    std::string remote = ctx.vault + "/obj";
    std::string fetched = dir.file("fetched");
    // A real file for the download and the deletion to name, so that an untouched disk shows they
    // did nothing, and not that there was nothing to act on.
    writeFile(ctx.vault + "/present", "x");

    // The last value is one past the table's rows, so a number that names no method is held to the
    // same behaviour as the known methods without data.
    for (uint16_t method : {VDB_FTP, VDB_KREL, VDB_SFTP, (uint16_t)STORAGE_METHOD_ROWS}) {
        SCOPED_TRACE(method);
        ctx.rmethod[2] = method;
        EXPECT_EQ(vaultUpload(&ctx, 0, 2, local.c_str(), remote.c_str(), "obj"), 0);
        EXPECT_FALSE(exists(remote));
        EXPECT_EQ(vault_download(&ctx, 0, 2, fetched.c_str(), (ctx.vault + "/present").c_str(), "p"), 0);
        EXPECT_FALSE(exists(fetched));
        EXPECT_EQ(vault_delete(&ctx, 2, (ctx.vault + "/present").c_str(), testDeletionGrant(2)), 0);
        EXPECT_TRUE(exists(ctx.vault + "/present"));
        NameList list;
        EXPECT_EQ(vaultQuery(&ctx, 0, 2, &list, ctx.vault.c_str(), 60), 0);
        EXPECT_EQ(list.count, 0u);
        EXPECT_EQ(vaultCredentials(&ctx, 2, 3), 0);
        // Two different starting values, so that a write to either one, or a swap of the two,
        // would show.
        double up = 2.5, down = 3.5;
        EXPECT_EQ(vaultBandwidth(&ctx, 2, &up, &down), 0);
        EXPECT_EQ(up, 2.5);
        EXPECT_EQ(down, 3.5);
    }
    // Only the deletions of the known methods say anything.
    std::string text = log();
    EXPECT_NE(text.find("0 = vault_delete( VDB_FTP, name: \""), std::string::npos) << text;
    EXPECT_NE(text.find("0 = vault_delete( VDB_KREL, name: \""), std::string::npos);
    EXPECT_EQ(text.find("vault_download"), std::string::npos);
    EXPECT_EQ(text.find("Error"), std::string::npos);

    // With no throughput test asked for, the FTP test alone reports 1.0.
    throughputTestMB = 0;
    for (uint16_t method : {VDB_FTP, VDB_KREL, VDB_SFTP}) {
        ctx.rmethod[2] = method;
        double up = 2.5, down = 3.5;
        EXPECT_EQ(vaultBandwidth(&ctx, 2, &up, &down), 0);
        // Only FTP writes the figures here, 1.0 for both; the other two leave 2.5 and 3.5 as they
        // were.
        EXPECT_EQ(up, method == VDB_FTP ? 1.0 : 2.5);
        EXPECT_EQ(down, method == VDB_FTP ? 1.0 : 3.5);
    }
}

// A bad slot number is a failure, unlike a method without data, which answers 0. The download
// reports it as 1, its general failure value, while the upload, deletion and listing give -1. Both
// ends of the range are tried, 8 and -1.
TEST_F(Dispatch, SlotsOutsideTheRangeAreRefused) {
    EXPECT_EQ(vaultUpload(&ctx, 0, 8, "a", "b", "x"), -1);
    EXPECT_EQ(vaultUpload(&ctx, 0, -1, "a", "b", "x"), -1);
    EXPECT_EQ(vault_download(&ctx, 0, 8, "a", "b", "x"), 1);
    EXPECT_EQ(vault_delete(&ctx, 8, "b", testDeletionGrant(8)), -1);
    NameList list;
    EXPECT_EQ(vaultQuery(&ctx, 0, 9, &list, "f", 60), -1);
}

// The row of the storage service calls its client itself, with nothing
// registered first. A slot whose settings name no registration host gets no
// transport key, so nothing is sent, and the Errors name the slot.
TEST_F(Dispatch, StorageServiceRowCallsItsClient) {
    ctx.rmethod[5] = VDB_WINSVC;
    ctx.rname[5] = "Cloud";
    // Transport keys outlive a single test. One left from earlier would let the request go out, so
    // they are dropped before the calls, and again afterwards to leave nothing for later tests.
    forgetTransportKeys();
    std::string local = dir.file("block");
    writeFile(local, "data");
    // The message about the missing registration host goes to standard output, while the two
    // Errors go to the log file, so each has to be read from its own place.
    testing::internal::CaptureStdout();
    EXPECT_EQ(vaultUpload(&ctx, 0, 5, local.c_str(), "r", "x"), WINSVC_NO_KEY);
    // The upload hands back the client's own code, but the download turns any failure into 1.
    EXPECT_EQ(vault_download(&ctx, 0, 5, dir.file("fetched").c_str(), "r", "x"), 1);
    std::string out = testing::internal::GetCapturedStdout();
    forgetTransportKeys();
    EXPECT_NE(out.find("21 Failed.  No registration host is set for vault slot 5 [Cloud]."), std::string::npos)
        << out;
    std::string text = log();
    EXPECT_NE(text.find("Error   : Cloud: no transport key could be had, so the upload request was not sent"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Error   : Cloud: no transport key could be had, so the download request was not sent"),
              std::string::npos);
    EXPECT_FALSE(exists(dir.file("fetched")));
}

// A storage service that records what it was asked.
struct Recorded {
    // Holds strings and not the pointers it was given, so the test can still look at them after
    // the call has returned.
    std::string local, remote, label;
    int slot = -1;
};
// Shared with the test through a global, because the fake is a plain function with no state of its
// own.
Recorded recorded;
int recordUpload(const SlotCall& call, const char* local, const char* remote) {
    recorded = {local, remote, call.label, call.slot};
    // An unusual value that the test expects back from vaultUpload unchanged, which shows that
    // upload results pass through the dispatcher.
    return 33;
}
int failDownload(const SlotCall&, const char*, const char*) {
    // The counterpart for downloads: the test expects this 77 to come back as 1.
    return 77;
}
// Plays a service that answers with names that could lead outside the folder being listed. Of
// these, a listing of single names may keep only "ok", and one of relative paths may also keep
// "a/b". The filtering is the dispatcher's work, since this function adds the names without
// checking them.
int listUnsafeNames(const SlotCall&, NameList* list, const char*) {
    for (const char* name : {"ok", "../up", "a/b", "/abs", "a//b", "c\x01", "..", "x/..", "a/b/"})
        addToNameList(list, name, 5);
    addToNameList(list, "", 5);  // never stored
    return 0;
}

TEST_F(Dispatch, StorageServiceResultsAndListings) {
    // Starting from an unfaked row means an operation the test did not replace fails instead of
    // reaching the real client, as the credentials check at the end shows.
    StorageMethodOps row = testsupport::unfakedStorageMethodRow(METHOD_WINSVC);
    row.upload = recordUpload;
    row.download = failDownload;
    row.list = listUnsafeNames;
    setStorageMethodOpsForTests(METHOD_WINSVC, &row);
    ctx.rmethod[5] = VDB_WINSVC;
    ctx.rname[5] = "Cloud";

    EXPECT_EQ(vaultUpload(&ctx, 3, 5, "/cache/blk", "vault/abc", "abc"), 33);
    EXPECT_EQ(recorded.local, "/cache/blk");
    EXPECT_EQ(recorded.remote, "vault/abc");
    // The label is the object's short name, passed apart from the remote path, and reaches the
    // back end in the SlotCall.
    EXPECT_EQ(recorded.label, "abc");
    EXPECT_EQ(recorded.slot, 5);

    // The fake's 77 shows up as 1 both in the result and at the head of the logged line.
    EXPECT_EQ(vault_download(&ctx, 0, 5, "/cache/out", "vault/abc", "abc"), 1);
    EXPECT_NE(log().find("Cloud: 1 = (KREL) vault_download( indx:5, VDB_WINSVC, name: \"abc\", remote: "
                         "\"vault/abc\", local: \"/cache/out\" )"),
              std::string::npos)
        << log();

    NameList single;
    // The list already holds a name, to show that a listing adds to what is there. The filter must
    // take out the refused names together with their values: nine unsafe or empty entries go,
    // "kept" and "ok" stay, and names, count and values all end at 2.
    ASSERT_EQ(addToNameList(&single, "kept", 1), 0);
    EXPECT_EQ(vaultQuery(&ctx, 0, 5, &single, "vault", 60), 0);
    EXPECT_EQ(single.names, (std::vector<std::string>{"kept", "ok"}));
    EXPECT_EQ(single.count, 2u);
    EXPECT_EQ(single.values.size(), 2u);

    NameList relative;
    EXPECT_EQ(vaultQuery(&ctx, 0, 5, &relative, "meta", 60, LIST_RELATIVE_PATHS), 0);
    EXPECT_EQ(relative.names, (std::vector<std::string>{"ok", "a/b"}));

    // Operations left without a fake fail.
    EXPECT_EQ(vaultCredentials(&ctx, 5, 3), -1);
}

// A name is refused if it is empty, "." or "..", if one of its path parts is empty or "..", or if
// it holds a control character, 0x7f included. Spaces, leading dots and bytes above 0x7f are
// allowed. The two modes differ only over a slash between two good parts: "a/b" passes as a
// relative path and fails as a single name.
TEST_F(Dispatch, SafeListedNames) {
    struct Case {
        const char* name;
        bool single, relative;
    };
    const Case cases[] = {
        {"0123abcdef", true, true}, {".hidden", true, true}, {"a b", true, true},
        {"", false, false},         {".", false, false},     {"..", false, false},
        {"a/b", false, true},       {"../a", false, false},  {"a/../b", false, false},
        {"/a", false, false},       {"a/", false, false},    {"a//b", false, false},
        {"a\nb", false, false},     {"a/\tb", false, false}, {"del\x7f", false, false},
        {"caf\xc3\xa9", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isSafeListedName(c.name, LIST_SINGLE_NAMES), c.single) << c.name;
        EXPECT_EQ(isSafeListedName(c.name, LIST_RELATIVE_PATHS), c.relative) << c.name;
    }
    EXPECT_FALSE(isSafeListedName(nullptr, LIST_SINGLE_NAMES));
}

// A storage service whose every operation fails: a failed request may
// still have reached the store.
int refuseUpload(const SlotCall&, const char*, const char*) {
    // Nonzero results from the fakes are needed here: they show that a count goes up even when the
    // operation fails.
    return -2;
}
int refuseDelete(const SlotCall&, const char*) {
    return -3;
}

// A listing of block objects holds only names of 64 hex digits. Every
// upload or deletion of such a name changes the slot's count, however it
// ended; no other name and no other slot does, so the archives beside the
// blocks leave a kept listing alone.
TEST_F(Dispatch, EveryWriteAndDeletionOfABlockObjectIsCountedForItsSlot) {
    StorageMethodOps row = testsupport::unfakedStorageMethodRow(METHOD_WINSVC);
    row.upload = refuseUpload;
    row.remove = refuseDelete;
    setStorageMethodOpsForTests(METHOD_WINSVC, &row);
    ctx.rmethod[0] = VDB_LOCAL;
    ctx.rmethod[5] = VDB_WINSVC;
    // FTP moves nothing, yet a deletion through it is still counted, so the counting does not
    // depend on the method doing any work.
    ctx.rmethod[6] = VDB_FTP;
    // Exactly 64 lower-case hex digits. The cases below also try 63 digits, 64 capital letters and
    // the same name with a suffix, none of which may count.
    std::string hex(64, 'a');
    std::string folder = ctx.vault + "/krels3/acct/vault/dom/pc";
    mkdirs(folder);
    std::string local = dir.file("block");
    writeFile(local, "data");

    struct Case {
        const char* what;
        int slot;
        std::function<void()> operation;
        bool counts;
    };
    // The order matters for slot 0: the first case creates the object, the second overwrites it,
    // the third deletes it and the fourth deletes what is no longer there. All four act on one
    // path, and each must add 1.
    const Case cases[] = {
        {"local upload", 0, [&] { vaultUpload(&ctx, 0, 0, local.c_str(), (folder + "/" + hex).c_str(), "b"); }, true},
        {"local replacement", 0, [&] { vaultUpload(&ctx, 0, 0, local.c_str(), (folder + "/" + hex).c_str(), "b"); },
         true},
        {"local deletion", 0, [&] { vault_delete(&ctx, 0, (folder + "/" + hex).c_str(), testDeletionGrant(0)); },
         true},
        {"local deletion of what is gone", 0,
         [&] { vault_delete(&ctx, 0, (folder + "/" + hex).c_str(), testDeletionGrant(0)); }, true},
        {"local log upload", 0, [&] { vaultUpload(&ctx, 0, 0, local.c_str(), (folder + "/sync.html").c_str(), "l"); },
         false},
        {"local temporary", 0,
         [&] { vault_delete(&ctx, 0, (folder + "/" + hex + ".1-2.tmp").c_str(), testDeletionGrant(0)); }, false},
        {"refused service upload", 5, [&] { vaultUpload(&ctx, 0, 5, local.c_str(), ("v/" + hex).c_str(), "b"); },
         true},
        {"refused service deletion", 5, [&] { vault_delete(&ctx, 5, ("v/" + hex).c_str(), testDeletionGrant(5)); },
         true},
        {"service upper-case name", 5,
         [&] { vaultUpload(&ctx, 0, 5, local.c_str(), ("v/" + std::string(64, 'A')).c_str(), "b"); }, false},
        {"service name one short", 5,
         [&] { vaultUpload(&ctx, 0, 5, local.c_str(), ("v/" + std::string(63, 'a')).c_str(), "b"); }, false},
        {"method without data", 6, [&] { vault_delete(&ctx, 6, ("v/" + hex).c_str(), testDeletionGrant(6)); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counts are kept outside the context and may already be above 0 from other tests, so
        // only the difference made by one operation is checked.
        uint64_t before[SLOT_COUNT];
        for (int slot = 0; slot < SLOT_COUNT; slot++) before[slot] = blockObjectChanges(slot);
        c.operation();
        // Looks at all the slots, so a change booked to the wrong one is caught too. For a counted
        // case on slot 5, slot 5 must read before + 1 and the rest their old values.
        for (int slot = 0; slot < SLOT_COUNT; slot++)
            EXPECT_EQ(blockObjectChanges(slot), before[slot] + (c.counts && slot == c.slot ? 1 : 0)) << slot;
    }
    noteBlockObjectChange(8, hex.c_str());  // outside the slots: nothing, and no fault
    noteBlockObjectChange(0, nullptr);
}

std::vector<std::pair<uint64_t, uint64_t>> progressRows;
// Stands in for the status service and keeps each progress row as a pair of lines and bytes.
void recordProgress(const RunState*, uint64_t block, uint64_t bytes) {
    progressRows.push_back({block, bytes});
}

// Progress is added up on each call, but a row goes out only when the clock has moved into a new
// minute. The times are 0, 30 and 60 seconds: the first and last calls write a row, and those at
// 30 seconds only add to the totals.
TEST_F(Dispatch, ListingProgressIsWrittenOncePerMinute) {
    RunServices s;
    s.status.syncProgress = recordProgress;
    setRunServices(s);
    // The vector is a global and would keep rows from an earlier run of this test.
    progressRows.clear();
    // The listing code remembers when it last wrote a row, apart from the totals the caller holds,
    // so that memory has to be cleared for the first call to write.
    resetVaultListingProgress();
    // The clock counts microseconds. 1700000040 is 28333334 times 60, so 30 seconds later is still
    // the same minute and 60 seconds later is the next.
    int64_t minute = 1700000040LL * 1000000;  // the start of a minute
    setFixedClock(minute);

    uint64_t lines = 0, bytes = 0;
    const char piece1[] = "a 1\nb 2\n";
    const char piece2[] = "c 3\n";
    EXPECT_EQ(vaultListingProgress(&ctx, 5, piece1, 8, 100, &lines, &bytes, 0), 0);
    setFixedClock(minute + 30 * 1000000);
    EXPECT_EQ(vaultListingProgress(&ctx, 5, piece2, 4, 100, &lines, &bytes, 0), 0);
    // The closing call brings no data, so it adds nothing, and it writes no second row inside the
    // same minute.
    EXPECT_EQ(vaultListingProgress(&ctx, 5, nullptr, 0, 100, &lines, &bytes, 1), 0);
    EXPECT_EQ(lines, 3u);
    // The first piece has 2 lines in 8 bytes and the second 1 line in 4, giving 3 and 12. The row
    // below still says 2 and 8, because it was written before the second piece came.
    EXPECT_EQ(bytes, 12u);
    ASSERT_EQ(progressRows.size(), 1u);
    EXPECT_EQ(progressRows[0], (std::pair<uint64_t, uint64_t>{2, 8}));

    setFixedClock(minute + 60 * 1000000);
    EXPECT_EQ(vaultListingProgress(&ctx, 5, piece2, 4, 100, &lines, &bytes, 0), 0);
    ASSERT_EQ(progressRows.size(), 2u);
    // The second piece is sent once more: 3 + 1 lines and 12 + 4 bytes.
    EXPECT_EQ(progressRows[1], (std::pair<uint64_t, uint64_t>{4, 16}));
}

}  // namespace

// Every question the rest of the system asks about a method is a column of
// its row; a row that answered wrongly would send blocks where none are
// kept, or skip a synchronisation, a registration or a folder's deletion.
TEST(StorageMethodTable, EachMethodsRowAnswersForIt) {
    // The expected answers, written out apart from the table itself, so that a changed column in a
    // row has to be changed here on purpose as well.
    struct Row {
        unsigned method;
        bool movesData, overNetwork, countsOwn, registers, syncs, pools, folders, progress;
        const char* blockTag;
    };
    const Row rows[] = {
        {METHOD_LOCAL, true, false, false, false, false, false, false, false, nullptr},
        {METHOD_S3, true, true, true, false, true, false, false, false, "S3"},
        {METHOD_FTP, false, false, false, false, false, false, false, false, nullptr},
        {METHOD_LEGACY, false, false, false, true, false, false, false, false, nullptr},
        {METHOD_SFTP, false, false, false, false, false, false, false, false, nullptr},
        {METHOD_WINSVC, true, true, false, true, false, true, true, true, "WINSVC"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.method);
        const StorageMethodOps* m = storageMethod(r.method);
        ASSERT_NE(m, nullptr);
        // Even a method that moves no data must fill in these six functions. The optional ones,
        // such as listWithProgress, may be null and are checked separately below.
        EXPECT_TRUE(m->upload && m->download && m->remove && m->list && m->credentials && m->bandwidth);
        EXPECT_EQ(m->movesData, r.movesData);
        // The free function must agree with the column, since callers may ask either way.
        EXPECT_EQ(methodMovesData(r.method), r.movesData);
        EXPECT_EQ(m->overNetwork, r.overNetwork);
        EXPECT_EQ(m->countsOwnBlockChanges, r.countsOwn);
        EXPECT_EQ(m->registers, r.registers);
        EXPECT_EQ(m->syncsAfterBackup, r.syncs);
        EXPECT_EQ(m->poolsByThroughput, r.pools);
        EXPECT_EQ(m->foldersAreObjects, r.folders);
        EXPECT_EQ(m->listWithProgress != nullptr, r.progress);
        // Null is turned into an empty string on both sides, so a row without a tag and a row with
        // an empty one count as equal.
        EXPECT_STREQ(m->blockTag ? m->blockTag : "", r.blockTag ? r.blockTag : "");
    }
    // The rows are numbered from 0, so their count is the first number with no row. The lookup
    // answers null for it, and callers must check for that.
    EXPECT_EQ(storageMethod(STORAGE_METHOD_ROWS), nullptr);
    EXPECT_FALSE(methodMovesData(STORAGE_METHOD_ROWS));
    EngineContext ctx;
    // The lookup by slot gives null for a slot past either end and for a missing context, instead
    // of reading memory that is not there.
    EXPECT_EQ(slotMethod(&ctx, SLOT_COUNT), nullptr);
    EXPECT_EQ(slotMethod(&ctx, -1), nullptr);
    EXPECT_EQ(slotMethod(nullptr, 0), nullptr);
}

TEST(StorageMethodTable, ResultsHaveNames) {
    const std::pair<int, const char*> names[] = {
        {STORAGE_OK, "STORAGE_OK"},
        {STORAGE_NO_MEMORY, "STORAGE_NO_MEMORY"},
        {STORAGE_S3_GAVE_UP, "STORAGE_S3_GAVE_UP"},
        {STORAGE_EXCEPTION, "STORAGE_EXCEPTION"},
        {STORAGE_S3_ENDLESS_LISTING, "STORAGE_S3_ENDLESS_LISTING"},
        {STORAGE_WINSVC_LOST, "STORAGE_WINSVC_LOST"},
        {STORAGE_WINSVC_NO_LISTING, "STORAGE_WINSVC_NO_LISTING"},
        {STORAGE_WINSVC_BAD_LISTING, "STORAGE_WINSVC_BAD_LISTING"},
        {28, "STORAGE_OTHER"},  // a libcurl code passed through
    };
    for (const auto& [value, name] : names) EXPECT_STREQ(storageResultText(value), name) << value;
    // The values are printed and exited with: they never move.
    EXPECT_EQ(STORAGE_EXCEPTION, -707);
    // 12 and 22 are also the system's own numbers for out of memory and invalid argument on Linux,
    // so the number alone does not tell where a result came from.
    EXPECT_EQ(STORAGE_NO_MEMORY, 12);
    EXPECT_EQ(STORAGE_BAD_ARGUMENT, 22);
    EXPECT_EQ(STORAGE_WINSVC_UNDECIPHERABLE, -77077);
}

// A result and the code beside it keep their own meanings: the same number
// from the system, from libcurl and as a result of our own reads apart.
TEST(StorageStatusText, EachCodeIsNamedWithItsSource) {
    // The status starts with the result, the system error, the libcurl code and the HTTP status,
    // in that order. The method, the operation and the server's own words come later and may be
    // left out.
    struct Case {
        StorageStatus status;
        const char* text;
    };
    // The first three rows share the result 22 and differ only in the code beside it: with system
    // error 22 it is the system's, with libcurl code 22 it is libcurl's, and with neither it is
    // the storage layer's own. In the same way -2 and -5 mean nothing without their method and
    // operation: -5 from the storage service is a missing local file after a fetch, but an
    // unreadable listing after a list.
    const Case cases[] = {
        {{22, 22, 0}, "system error 22 (Invalid argument)"},
        {{22, 0, 22}, "libcurl error 22 (HTTP response code said error)"},
        {{STORAGE_BAD_ARGUMENT, 0, 0}, "the back end cannot make such a request"},
        {{STORAGE_COPY_FAILED, 0, 7}, "the copy failed: libcurl error 7 (Couldn't connect to server)"},
        {{STORAGE_COPY_FAILED, 2, 0}, "the copy failed: system error 2 (No such file or directory)"},
        {{STORAGE_S3_GAVE_UP, 0, 0}, "the S3 transfer gave up after its attempts"},
        {{STORAGE_WINSVC_LOST, 0, 0}, "the storage service lost the request"},
        {{STORAGE_OK, 0, 0}, "success"},
        {{999, 0, 0}, "error 999"},
        {{STORAGE_COPY_FAILED, 0, 0, 404}, "the copy failed: HTTP status 404"},
        // A result in the words of the method that answered it.
        {{-2, 0, 7, 0, METHOD_WINSVC, STORAGE_OP_SEND},
         "the request to the storage service did not complete: libcurl error 7 (Couldn't connect to server)"},
        {{-2, 0, 0, 0, METHOD_LOCAL, STORAGE_OP_THROUGHPUT}, "the test file was written short"},
        {{-5, 0, 0, 0, METHOD_WINSVC, STORAGE_OP_FETCH}, "the download left no local file"},
        {{-5, 0, 0, 0, METHOD_WINSVC, STORAGE_OP_LIST}, "the storage service's listing could not be fetched or read"},
        {{STORAGE_WINSVC_LOST, 0, 0, 0, METHOD_WINSVC, STORAGE_OP_DELETE}, "the storage service lost the request"},
        // A refusal in the server's own words, with its status or without
        // one (the service refuses with 200 too).
        {{-3, 0, 0, 403, METHOD_WINSVC, STORAGE_OP_DELETE, false, "Error 403: Forbidden"},
         "the storage service answered with an error: HTTP status 403 [Error 403: Forbidden]"},
        {{-3, 0, 0, 0, METHOD_WINSVC, STORAGE_OP_DELETE, false, "No deletes today"},
         "the storage service answered with an error: [No deletes today]"},
    };
    for (const Case& c : cases) EXPECT_EQ(storageStatusText(c.status), c.text) << c.status.result;
    // Every named result has a sentence of its own.
    for (int result : {STORAGE_NO_MEMORY, STORAGE_LOGIN_REFUSED, STORAGE_WINSVC_BAD_LISTING, STORAGE_FAILED,
                       STORAGE_SHORT_TEST_FILE, STORAGE_S3_REFUSED, STORAGE_LOCAL_WRITE_TEST, STORAGE_LOCAL_READ_TEST,
                       STORAGE_WINSVC_NO_LISTING, STORAGE_S3_EMPTY_PAGES, STORAGE_S3_NO_TOKEN,
                       STORAGE_S3_ENDLESS_LISTING, STORAGE_EXCEPTION, STORAGE_WINSVC_UNDECIPHERABLE})
        EXPECT_NE(storageResultSentence(result), nullptr) << result;
}

// Every dispatched operation keeps the cause its back end noted, the
// method that answered and the kind of operation, so that the result is
// named in that method's words; the last cause noted is the one kept.
TEST_F(Dispatch, EveryOperationKeepsItsCauseMethodAndKind) {
    // Each fake notes a cause before it returns, and the table of cases then expects that cause in
    // the text. The codes differ from one S3 operation to the next, so an answer from the wrong
    // function would show.
    StorageMethodOps s3 = testsupport::unfakedStorageMethodRow(METHOD_S3);
    s3.upload = [](const SlotCall&, const char*, const char*) {
        // Noted first and then replaced by the libcurl code, so the expected text for the upload
        // speaks of libcurl error 7 and not of status 503.
        passHttpStatus(503);
        passCurlCode(7);
        return (int)STORAGE_S3_GAVE_UP;
    };
    // A function apart from upload, reached through vaultSendBlock. It returns a different result,
    // which shows that the two dispatchers do not share one entry.
    s3.sendBlock = [](const SlotCall&, const char*, const char*) {
        passHttpStatus(403);
        return (int)STORAGE_S3_REFUSED;
    };
    // Returns the general failure, but the download dispatcher turns it into a failed copy. The
    // status 404 survives that change.
    s3.download = [](const SlotCall&, const char*, const char*) {
        passHttpStatus(404);
        return (int)STORAGE_FAILED;
    };
    s3.remove = [](const SlotCall&, const char*) {
        passCurlCode(6);
        return (int)STORAGE_FAILED;
    };
    s3.list = [](const SlotCall&, NameList*, const char*) {
        passHttpStatus(500);
        return (int)STORAGE_FAILED;
    };
    setStorageMethodOpsForTests(METHOD_S3, &s3);
    StorageMethodOps service = testsupport::unfakedStorageMethodRow(METHOD_WINSVC);
    // Only this listing function is replaced in the service's row, so the block listing of slot 2
    // must go through it to get the expected cause.
    service.listWithProgress = [](const SlotCall&, NameList*, const char*, uint64_t, uint64_t) {
        passCurlCode(7);
        return (int)WINSVC_TRANSFER_FAILED;
    };
    setStorageMethodOpsForTests(METHOD_WINSVC, &service);
    ctx.dolocal = 1;
    ctx.rmethod[1] = METHOD_S3;
    ctx.rname[1] = "Cloud";
    ctx.rmethod[2] = METHOD_WINSVC;
    std::string file = dir.file("block");
    writeFile(file, "data");
    NameList list;
    ASSERT_EQ(mkdir(dir.file("elsewhere").c_str(), 0700), 0);
    // A link inside the vault that points to a real folder. The block listing must refuse to
    // follow it, which the system reports as error 40 on Linux.
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), (ctx.vault + "/linked").c_str()), 0);

    struct Case {
        const char* what;
        std::function<int()> call;
        int slot;
        StorageOperation operation;
        const char* text;
    };
    // The link case has to stay last, at index 6: the checks after the loop read the last status
    // again and compare it with the text of cases[6].
    const Case cases[] = {
        {"an upload", [&] { return vaultUpload(&ctx, 0, 1, file.c_str(), "v/obj", "obj"); }, 1, STORAGE_OP_SEND,
         "the S3 transfer gave up after its attempts: libcurl error 7 (Couldn't connect to server)"},
        {"a block's send", [&] { return vaultSendBlock(&ctx, 0, 1, file.c_str(), "v/obj", "obj"); }, 1,
         STORAGE_OP_SEND, "the S3 store refused the upload for good: HTTP status 403"},
        {"a download", [&] { return vault_download(&ctx, 0, 1, dir.file("got").c_str(), "v/obj", "obj"); }, 1,
         STORAGE_OP_FETCH, "the copy failed: HTTP status 404"},
        {"a deletion", [&] { return vault_delete(&ctx, 1, "v/obj", testDeletionGrant(1)); }, 1, STORAGE_OP_DELETE,
         "the operation failed: libcurl error 6 (Couldn't resolve host name)"},
        {"a listing", [&] { return vaultQuery(&ctx, 0, 1, &list, "v", 1); }, 1, STORAGE_OP_LIST,
         "the operation failed: HTTP status 500"},
        {"a check's listing with progress", [&] { return vaultQueryBlockObjects(&ctx, 0, 2, &list, "v", 10); }, 2,
         STORAGE_OP_LIST,
         "the storage service's listing could not be fetched or read: libcurl error 7 (Couldn't connect to server)"},
        // (A folder that is not there is empty: never written.)
        {"a check's listing of a folder that is a link",
         [&] { return vaultQueryBlockObjects(&ctx, 0, 0, &list, (ctx.vault + "/linked").c_str(), 10); }, 0,
         STORAGE_OP_LIST, "the operation failed: system error 40 (Too many levels of symbolic links)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int rc = c.call();
        // Read straight after the call, because the next dispatched operation overwrites it.
        StorageStatus status = lastStorageStatus();
        EXPECT_NE(rc, 0);
        EXPECT_EQ(status.result, rc);
        // The status carries the method of the slot that was used, which is what lets
        // storageStatusText choose the right words later without the context.
        EXPECT_EQ(status.method, (int)ctx.rmethod[(size_t)c.slot]);
        EXPECT_EQ(status.operation, c.operation);
        EXPECT_EQ(storageStatusText(status), c.text);
    }
    // The slot passed here only chooses the name in front. The same kept cause reads "vault Cloud:
    // " for slot 1 and "vault Local: " for slot 0, with the rest unchanged.
    EXPECT_EQ(vaultCauseText(&ctx, 1, lastStorageStatus()), std::string("vault Cloud: ") + cases[6].text);
    EXPECT_EQ(vaultCauseText(&ctx, 0, lastStorageStatus()), std::string("vault Local: ") + cases[6].text);
}

// The dispatchers keep the cause of each operation's result beside it, for
// this thread, until its next operation: a download reduced to 1 still
// tells why, and a success forgets the last failure.
TEST_F(Dispatch, TheLastOperationKeepsItsCauseBesideItsResult) {
    ctx.dolocal = 1;
    std::string missing = ctx.vault + "/missing";
    // Deleting a file that is not there returns the system's error 2. As the result and the system
    // error are the same number, the text names it once, with no sentence in front.
    EXPECT_EQ(vault_delete(&ctx, 0, missing.c_str(), testDeletionGrant(0)), 2);
    EXPECT_EQ(lastStorageStatus().systemError, 2);
    EXPECT_EQ(storageStatusText(lastStorageStatus()), "system error 2 (No such file or directory)");

    // The same missing file, but a download has its own result, so the text gives the failed copy
    // first and then the system error behind it.
    EXPECT_EQ(vault_download(&ctx, 0, 0, dir.file("fetched").c_str(), missing.c_str(), "m"), STORAGE_COPY_FAILED);
    EXPECT_EQ(storageStatusText(lastStorageStatus()), "the copy failed: system error 2 (No such file or directory)");

    StorageMethodOps row = testsupport::unfakedStorageMethodRow(METHOD_WINSVC);
    // passCurlCode notes the code as the cause and its value is returned as the row's result, so
    // one call does both.
    row.download = [](const SlotCall&, const char*, const char*) { return passCurlCode(28); };
    setStorageMethodOpsForTests(METHOD_WINSVC, &row);
    ctx.rmethod[1] = METHOD_WINSVC;
    EXPECT_EQ(vault_download(&ctx, 0, 1, dir.file("fetched").c_str(), "obj", "o"), STORAGE_COPY_FAILED);
    EXPECT_EQ(storageStatusText(lastStorageStatus()), "the copy failed: libcurl error 28 (Timeout was reached)");

    writeFile(dir.file("block"), "data");
    // This success comes right after the timeout, so a result of 0 and a libcurl code of 0 show
    // that the old 28 has been cleared.
    EXPECT_EQ(vaultUpload(&ctx, 0, 0, dir.file("block").c_str(), (ctx.vault + "/obj").c_str(), "obj"), 0);
    EXPECT_EQ(lastStorageStatus().result, STORAGE_OK);
    EXPECT_EQ(lastStorageStatus().curlCode, 0);
}

