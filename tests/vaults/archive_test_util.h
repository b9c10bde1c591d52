// A temporary installation with a local vault, for the archive tests: the
// install, logs and cache folders, a run context filled as the settings
// load fills it, local time in UTC and a clock that stands still.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/context.h"
#include "foundation/platform.h"
#include "foundation/testseam.h"
#include "foundation/timeutil.h"
#include "vaults/layout.h"
#include "support/test_support.h"

namespace archivetest {

constexpr int64_t SECOND = 1000000;
// 2026-05-05 12:00:00 UTC.
constexpr int64_t NOW_SECONDS = 1777982400LL;

class ArchiveFixture : public ::testing::Test {
protected:
    testsupport::TempDir dir{"krels3archive"};
    EngineContext ctx;
    std::string install, logs, cache, vault;
    std::string savedTZ;
    bool hadTZ = false;

    void SetUp() override {
        const char* tz = getenv("TZ");
        hadTZ = tz != nullptr;
        if (tz) savedTZ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
        setFixedClock(NOW_SECONDS * SECOND);

        install = dir.file("install");
        logs = install + "/logs";
        cache = install + "/cache";
        vault = dir.file("vault");
        createDirectories(logs.c_str());
        createDirectories(cache.c_str());
        createDirectories(vault.c_str());

        ctx.brand = "krels3";
        ctx.account = "acme";
        ctx.domain = "workgroup";
        ctx.computer = "studio-mac";
        ctx.path = install;
        ctx.logs = logs;
        ctx.cache = cache;
        ctx.vault = vault;
        ctx.dolocal = 1;
        ctx.logdays = 90;
        ctx.log = logs + "/20260505-115900.html";
        setLayout("krels3/acme");
    }

    void TearDown() override {
        setClockSource(nullptr);
        if (hadTZ)
            setenv("TZ", savedTZ.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // The eight layout texts under the given root, as the settings load
    // builds them.
    void setLayout(const std::string& root) {
        for (int k = 0; k < LAYOUT_KIND_COUNT; k++)
            ctx.layoutPath[k] = root + "/" + layoutKindName(k) + "/workgroup/studio-mac";
    }

    std::string local(int kind) const { return vaultKindFolder(&ctx, 0, kind); }
};

// Sets the file's modification time to `days` days before the test's now.
inline void ageFile(const std::string& path, int days) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = NOW_SECONDS - (int64_t)days * 86400 - 60;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline bool exists(const std::string& path) {
    return fileExists(path.c_str());
}

}  // namespace archivetest
