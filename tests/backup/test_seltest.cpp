// The selection test: entries of fs.db that the backup could not read are
// reported and counted.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "backup/backup.h"
#include "backup_test_util.h"

namespace {

using backuptest::BackupEnv;

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

TEST(SelectionTest, ReportsVanishedAndUnreadableEntriesOnly) {
    BackupEnv env;
    uint64_t failed = 99;
    EXPECT_EQ(checkFile(&env.ctx, &failed), 0);  // nothing selected
    EXPECT_EQ(failed, 0u);

    env.addFile("plain", "readable");
    env.addFile("gone", "soon gone");
    unlink((env.data + "/gone").c_str());
    // A named pipe whose owner may not read it (root or not: the check
    // reads the mode bits of entries that are no regular files).
    std::string fifo = env.data + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(chmod(fifo.c_str(), 0200), 0);
    env.markFile(fifo, 0);
    // A socket the owner may read counts as accessible.
    std::string socketPath = env.data + "/sock";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    chmod(socketPath.c_str(), 0600);
    env.markFile(socketPath, 0);

    EXPECT_EQ(checkFile(&env.ctx, &failed), 0);
    EXPECT_EQ(failed, 2u);
    close(fd);
    std::string log = env.log();
    EXPECT_EQ(count(log, "file no longer exists; unable to open file " + env.data + "/gone for backup."), 1u) << log;
    EXPECT_EQ(count(log, "access is denied (insufficient privileges), unable to open file " + fifo + " for backup."), 1u);
    EXPECT_EQ(count(log, "unable to open file"), 2u);
    EXPECT_NE(log.find("2 selected files cannot be accessed for backup or sharing"), std::string::npos);
}

}  // namespace
