// A run in a temporary installation with its status.db, its run log and a
// local vault folder, as the settings load leaves them, for the tests of
// the sequences and the finisher.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>

#include "engine/services.h"
#include "catalogue/sqldb_int.h"
#include "catalogue/status.h"
#include "catalogue/statusdb.h"
#include "foundation/context.h"
#include "foundation/keychain.h"
#include "foundation/logger.h"
#include "foundation/platform.h"
#include "foundation/runvalues.h"
#include "foundation/services.h"
#include "foundation/testseam.h"
#include "vaults/layout.h"
#include "support/test_support.h"

class RunSession : public ::testing::Test {
protected:
    void SetUp() override { begin(); }
    void TearDown() override { end(); }

    // A fresh run (a new log, the same status.db); with a session started
    // unless the test lets the preamble start it.
    void begin(bool startSession = true) {
        writeKeyChain();  // first: a context reset also resets the logger
        resetRunValues();
        resetStatusForTests();
        resetLogger();
        // The engine's services: a run that ends itself resets the context
        // and its databases are closed then, as in the engine.
        installRunServices();
        logPath = dir.file("run" + std::to_string(++runs) + ".html");
        setLogPath(logPath);
        setLogDebug(true);

        ctx = EngineContext();
        ctx.brand = "krels3";
        ctx.account = "acct";
        ctx.domain = "dom";
        ctx.computer = "pc";
        ctx.path = dir.path();
        ctx.cache = dir.file("cache");
        ctx.logs = dir.file("logs");
        ctx.vault = dir.file("vault");
        ctx.log = logPath;
        for (int k = 0; k < LAYOUT_KIND_COUNT; k++)
            ctx.layoutPath[k] = std::string("krels3/acct/") + layoutKindName(k) + "/dom/pc";
        createDirectories(ctx.cache.c_str());
        createDirectories(ctx.logs.c_str());
        createDirectories(ctx.vault.c_str());
        ASSERT_EQ(openStatusDB(dir.file("status.db").c_str(), &ctx.statusDb), 0);
        ASSERT_EQ(openDbOnDisk(&ctx.fsDb, dir.file("fs.db").c_str()), 0);
        setLogFatalFlag(&ctx);
        registerLogContext(&ctx);
        if (startSession) {
            ASSERT_EQ(status_session_start(&ctx, "upload", "beginning"), 0);
        }
    }

    // The installation's key chain, which the settings archive enciphers.
    void writeKeyChain() {
        if (fileExists(dir.file("krels3.key").c_str())) return;
        EngineContext keys;
        freeINI(&keys);
        keys.brand = "krels3";
        keys.path = dir.path();
        ASSERT_EQ(setKeyChainValue(&keys, &keys, KEYCHAIN_IDENTITY, KEYCHAIN_IDENTITY,
                                   {.host = "pc", .account = "acct", .value = "dom"}),
                  0);
        freeINI(&keys);
    }

    void end() {
        status_session_detach();
        closeContextDBs(&ctx);
        resetRunServices();
        resetLogger();
        resetStatusForTests();
    }

    // The last session's columns, "|"-separated.
    std::string session(const std::string& columns) { return sessionIn(dir.file("status.db"), columns); }

    static std::string sessionIn(const std::string& path, const std::string& columns) {
        DbHandle handle;
        if (openDbOnDisk(&handle, path.c_str()) != 0) return "(no database)";
        std::string out;
        sqlite3_stmt* stmt = nullptr;
        std::string sql = "SELECT " + columns + " FROM Session ORDER BY rowid DESC LIMIT 1;";
        if (prepareWithRetry(handle.connection, sql.c_str(), -1, &stmt, nullptr) == 0 && stepWithRetry(stmt) == 100) {
            int n = sqlite3_column_count(stmt);
            for (int i = 0; i < n; i++) out += (i ? "|" : "") + columnText(stmt, i);
        }
        finalizeStatement(stmt);
        closeDbHandle(&handle);
        return out;
    }

    std::string log() const { return testsupport::readFile(logPath); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

    testsupport::TempDir dir{"krels3run"};
    std::string logPath;
    int runs = 0;
    EngineContext ctx;
};
