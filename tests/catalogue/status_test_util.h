// The fixture of the status tests: a fresh status.db, a run context, a
// standing clock, and the post and send hooks recording what reached them.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/sqldb.h"
#include "catalogue/status.h"
#include "catalogue/status_rows.h"
#include "catalogue/statusdb.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/runvalues.h"
#include "foundation/services.h"
#include "foundation/testseam.h"
#include "foundation/timeutil.h"
#include "support/test_support.h"

namespace statustest {

// 2026-01-01 00:00:00 UTC: a whole minute in every time zone of whole
// quarter hours.
constexpr int64_t T0 = 1767225600LL * 1000000;

inline std::vector<std::string>& sent() {
    static std::vector<std::string> v;
    return v;
}
inline std::vector<StatusRecord>& posted() {
    static std::vector<StatusRecord> v;
    return v;
}
inline int& sendResult() {
    static int v = 0;
    return v;
}
// Called inside the send hook, with statusMutex held.
inline void (*&insideSend())() {
    static void (*v)() = nullptr;
    return v;
}

inline int recordSend(EngineContext*, const char* statement, int, int) {
    sent().push_back(statement);
    if (insideSend()) insideSend()();
    return sendResult();
}
inline int recordPost(EngineContext*, const StatusRecord* record, int, int) {
    posted().push_back(*record);
    return 0;
}

// A new status.db, made once per test program (creating the schema takes
// a while on a slow disk) and copied for each test.
inline const std::string& emptyStatusDB() {
    static testsupport::TempDir folder{"krels3statusdb"};
    static std::string path = [] {
        std::string p = folder.file("status.db");
        DbHandle handle;
        openStatusDB(p.c_str(), &handle);
        closeDbHandle(&handle);
        return p;
    }();
    return path;
}

// An action on a thread of its own. A hang ends the test program (a
// deadlocked status mutex would stall every later test).
struct Background {
    std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    explicit Background(std::function<void()> action) {
        std::thread([d = done, a = std::move(action)] {
            a();
            d->set_value();
        }).detach();
    }
    void mustFinish() {
        if (future.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return;
        fprintf(stderr, "status operation deadlocked\n");
        std::_Exit(1);
    }
};

class StatusTest : public ::testing::Test {
protected:
    testsupport::TempDir dir{"krels3status"};
    EngineContext ctx;
    std::string dbPath;
    std::string logPath;

    void SetUp() override {
        resetRunValues();
        resetStatusForTests();
        resetLogger();
        sent().clear();
        posted().clear();
        sendResult() = 0;
        insideSend() = nullptr;
        at(0);
        logPath = dir.file("run.html");
        setLogPath(logPath);
        setLogDebug(true);
        RunServices s;
        s.status.logLine = status_log_line;
        s.status.backupStage = [](const char* stage, int percent) { status_backup_stage(stage, percent); };
        s.status.restoreStage = [](const char* stage, int percent) { status_restore_stage(stage, percent); };
        s.status.touch = [] { status_session_touch(); };
        s.storageService.sendStatus = recordSend;
        s.portals.post = recordPost;
        setRunServices(s);

        dbPath = dir.file("status.db");
        std::filesystem::copy_file(emptyStatusDB(), dbPath);
        ASSERT_EQ(openStatusDB(dbPath.c_str(), &ctx.statusDb), 0);
        ctx.brand = "krels3";
        ctx.account = "acct";
        ctx.organization = "org";
        ctx.domain = "dom";
        ctx.computer = "pc";
        ctx.OS = "Linux_6_1 : Linux_12";
        ctx.log = dir.file("20260101-000000.html");
        ctx.logs = dir.path();
        ctx.dolocal = 1;
        // One storage-service slot: its sends show what was written, and it
        // makes the session follow the portals.
        ctx.rmethod[3] = METHOD_WINSVC;
    }

    void TearDown() override {
        resetStatusForTests();
        resetRunServices();
        registerLogContext(nullptr);
        resetLogger();
        closeDbHandle(&ctx.statusDb);
        setClockSource(nullptr);
        resetRunValues();
    }

    static void at(int64_t seconds) { setFixedClock(T0 + seconds * 1000000); }

    void start(const char* operation = "Backup", const char* stage = "beginning") {
        ASSERT_EQ(status_session_start(&ctx, operation, stage), 0);
        sent().clear();
        posted().clear();
    }

    // The rows of a query, "|" between columns and "\n" between rows.
    std::string query(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(ctx.statusDb.connection, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            return "error: " + std::string(sqlite3_errmsg(ctx.statusDb.connection));
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            if (!out.empty()) out += "\n";
            for (int i = 0; i < sqlite3_column_count(stmt); i++) {
                if (i) out += "|";
                const unsigned char* t = sqlite3_column_text(stmt, i);
                out += t ? (const char*)t : "";
            }
        }
        sqlite3_finalize(stmt);
        return out;
    }

    long long count(const std::string& sql) { return std::stoll(query(sql)); }
};

}  // namespace statustest
