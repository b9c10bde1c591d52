/*
 * Runs the dispatcher's helpers against real files, pipes and a child process instead of mocks.
 * Command lines are built as word lists, then passed either to the log writer, whose output file
 * is searched for words that must not appear, or to the input reader, which swaps "-" words for
 * lines of standard input. The remaining tests replace PATH to catch the shut-down command and let
 * two lock objects compete for one name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/dispatcher.h"
#include "foundation/logger.h"
#include "support/test_support.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The option is words[1], and word(n) counts from it: word(1) is words[2], so word(6) of a -pwr
// line is argv[7].
CommandRun runOf(std::vector<std::string> words) {
    CommandRun run;
    run.words = std::move(words);
    run.option = run.words.size() > 1 ? run.words[1] : "";
    return run;
}

TEST(CommandWordsLog, SecretWordsNeverReachTheLog) {
    TempDir dir;
    resetLogger();
    setLogPath(dir.file("run.html"));
    setLogDebug(true);
    logCommandWords(runOf({"krels3", "-pwr", "s3", "1", "label", "host", "ACCOUNTWORD", "PASSWORDWORD", "reg", "1",
                           "80", "81"}));
    // The option is in capitals here, so masking has to ignore case.
    logCommandWords(runOf({"krels3", "-DUMP", "MASTERWORD"}));
    logCommandWords(runOf({"krels3", "-comparekey", "file.key", "OTHERMASTER"}));
    logCommandWords(runOf({"krels3", "-enc", "src", ""}));
    std::string log = readFile(dir.file("run.html"));
    resetLogger();

    // The label and the key file name are withheld along with the passwords.
    for (const char* secret : {"ACCOUNTWORD", "PASSWORDWORD", "MASTERWORD", "OTHERMASTER", "file.key", "label"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // The count includes the program name and the option: 12 words in the -pwr line.
    EXPECT_NE(log.find("continuing with [-pwr] 12"), std::string::npos);
    EXPECT_NE(log.find("argv[1] == [-pwr]"), std::string::npos);
    EXPECT_NE(log.find("argv[7] == [********]"), std::string::npos);
    EXPECT_NE(log.find("argv[2] == [src]"), std::string::npos);
    EXPECT_NE(log.find("argv[3] == []"), std::string::npos);
}

// Feeds text to the standard input for the length of one call.
template <typename Fn>
void withInput(const std::string& text, Fn fn) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The whole text is written before anything reads, so it must fit the pipe's buffer or this
    // call blocks.
    ASSERT_EQ(write(fds[1], text.data(), text.size()), (ssize_t)text.size());
    // With the write end closed, the reader meets end of input after the text; otherwise input
    // without a newline would leave it waiting.
    close(fds[1]);
    int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    // The end-of-file mark stays on stdin across calls and would make the next read fail at once.
    clearerr(stdin);
    fn();
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
}

TEST(SecretInput, DashWordsAreReadFromInputInOrder) {
    CommandRun pwq = runOf({"krels3", "-pwq", "-", "-"});
    // The line ending goes, CR included, while inner spaces stay.
    withInput("sqluser\r\nsql pass word\n", [&] { readSecretWordsFromInput(&pwq); });
    EXPECT_EQ(pwq.word(1), "sqluser");
    EXPECT_EQ(pwq.word(2), "sql pass word");

    // Only secret positions read input; a lone "-" elsewhere is a plain word.
    CommandRun pwr = runOf({"krels3", "-pwr", "s3", "1", "-", "host", "acct", "-", "reg", "1", "80", "81"});
    withInput("s3secret", [&] { readSecretWordsFromInput(&pwr); });
    EXPECT_EQ(pwr.word(3), "-");
    EXPECT_EQ(pwr.word(6), "s3secret");

    CommandRun enc = runOf({"krels3", "-enc", "-", "-"});
    withInput("unused\n", [&] { readSecretWordsFromInput(&enc); });
    EXPECT_EQ(enc.word(1), "-");

    CommandRun empty = runOf({"krels3", "-pwe", "-"});
    // Exhausted input turns the "-" into an empty word.
    withInput("", [&] { readSecretWordsFromInput(&empty); });
    EXPECT_EQ(empty.word(1), "");
}

// The shut-down runs `shutdown` from PATH with an argument vector. PATH
// holds only the harmless stand-in, so nothing else can be found.
TEST(Shutdown, SpawnedWithArgumentVector) {
    TempDir dir;
    std::string fake = dir.file("shutdown");
    // Brackets and one line per argument show that the sentence arrives as a single argument.
    writeFile(fake, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"" + dir.file("args") + "\"\nexit 3\n");
    chmod(fake.c_str(), 0755);
    const char* old = getenv("PATH");
    // Copied because setenv may invalidate the pointer getenv gave.
    std::string saved = old ? old : "";
    setenv("PATH", dir.path().c_str(), 1);
    int status = runShutdownCommand();
    setenv("PATH", saved.c_str(), 1);

    EXPECT_EQ(status, 3);
    EXPECT_EQ(readFile(dir.file("args")),
              "[-h]\n[+2]\n[System shutting down in 2 minutes as backup has completed.]\n");
}

// acquire gives 1 when the lock is taken, 0 when another holder has that name and -1 when the
// folder does not exist.
TEST(InstanceLockTest, SecondHolderIsRefusedUntilReleased) {
    TempDir dir;
    InstanceLock first, second;
    EXPECT_EQ(first.acquire(dir.path(), "krels3"), 1);
    EXPECT_EQ(second.acquire(dir.path(), "krels3"), 0);
    EXPECT_EQ(second.acquire(dir.path(), "other"), 1);
    first.release();
    EXPECT_EQ(second.acquire(dir.path(), "krels3"), 1);
    EXPECT_EQ(first.acquire(dir.path() + "/missing", "krels3"), -1);
}

}  // namespace
