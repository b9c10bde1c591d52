// The facts of each storage method: what every part of the system, the
// daemon and the GUI included, asks of a method without reaching its back
// end. A row that answered wrongly would store a slot under the wrong
// method, register a slot the sign-up must leave alone or post the wrong
// back end to the portals.
#include <gtest/gtest.h>

#include "foundation/storage_methods.h"
#include "foundation/testseam.h"

namespace {

TEST(StorageMethodFactsTable, EachMethodsRowAnswersForIt) {
    struct Row {
        unsigned method;
        const char* word;
        const char* dumpName;
        int portalBit;
        bool folder, keepsCase, rules, shortKeys, signUp, backslashes;
    };
    const Row rows[] = {
        {METHOD_LOCAL, "", nullptr, PORTAL_BIT_NONE, true, false, false, false, false, false},
        {METHOD_S3, "s3", "s3", PORTAL_BIT_BY_STORE, false, true, false, false, true, false},
        {METHOD_FTP, "ftp", "ftp", 1, false, false, true, false, false, false},
        {METHOD_LEGACY, "krel", "linux_krel", 2, false, false, true, true, true, false},
        {METHOD_SFTP, "sftp", "sftp", 3, false, false, true, false, false, false},
        {METHOD_WINSVC, "win", "windows_krel", 4, false, false, true, false, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.method);
        const StorageMethodFacts* f = storageMethodFacts(r.method);
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(f->word, r.word);
        EXPECT_STREQ(f->dumpName ? f->dumpName : "(none)", r.dumpName ? r.dumpName : "(none)");
        EXPECT_EQ(f->portalBit, r.portalBit);
        EXPECT_EQ(f->folder, r.folder);
        EXPECT_EQ(isFolderStorageMethod(r.method), r.folder);
        EXPECT_EQ(isRemoteStorageMethod(r.method), !r.folder);
        EXPECT_EQ(f->accountKeepsCase, r.keepsCase);
        EXPECT_EQ(f->passwordRules, r.rules);
        EXPECT_EQ(f->shortKeys, r.shortKeys);
        EXPECT_EQ(f->signUpRegisters, r.signUp);
        EXPECT_EQ(f->backslashPaths, r.backslashes);
        EXPECT_EQ(storageMethodOfWord(r.word), (int)r.method);
    }
    // A method past the build's own is unknown to every question.
    EXPECT_EQ(storageMethodFacts(STORAGE_METHOD_ROWS), nullptr);
    EXPECT_FALSE(isRemoteStorageMethod(STORAGE_METHOD_ROWS));
    EXPECT_FALSE(isFolderStorageMethod(STORAGE_METHOD_ROWS));
    EXPECT_EQ(storageMethodDumpName(STORAGE_METHOD_ROWS), nullptr);
    EXPECT_EQ(storageMethodFacts(65535), nullptr);
}

TEST(StorageMethodFactsTable, WordsMatchWholeAndWithoutRegardToCase) {
    const std::pair<const char*, int> words[] = {
        {"S3", METHOD_S3}, {"Win", METHOD_WINSVC}, {"KREL", METHOD_LEGACY}, {"", METHOD_LOCAL},
        {"s", -1},         {"s3x", -1},           {"local", -1},          {"windows_krel", -1},
    };
    for (const auto& [word, method] : words) EXPECT_EQ(storageMethodOfWord(word), method) << word;
    EXPECT_EQ(storageMethodOfWord(nullptr), -1);
}

TEST(StorageMethodFactsTable, ATestsMethodJoinsAndLeavesTheTable) {
    StorageMethodFacts facts;
    facts.word = "stub";
    facts.dumpName = "stub_dump";
    setStorageMethodFactsForTests(STORAGE_METHOD_ROWS, &facts);
    EXPECT_EQ(storageMethodOfWord("STUB"), (int)STORAGE_METHOD_ROWS);
    EXPECT_STREQ(storageMethodDumpName(STORAGE_METHOD_ROWS), "stub_dump");
    EXPECT_TRUE(isRemoteStorageMethod(STORAGE_METHOD_ROWS));
    resetStorageMethodFactsForTests();
    EXPECT_EQ(storageMethodOfWord("stub"), -1);
    EXPECT_EQ(storageMethodFacts(STORAGE_METHOD_ROWS), nullptr);
    EXPECT_STREQ(storageMethodDumpName(METHOD_S3), "s3");
}

}  // namespace
