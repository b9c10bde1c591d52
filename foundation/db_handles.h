// The engine run's open databases.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "foundation/engine_limits.h"

struct sqlite3;

// One engine database: its file, its connection, and how the file is held.
enum DbMode : uint16_t { DB_CLOSED = 0, DB_ON_DISK = 1, DB_IN_MEMORY = 2 };
struct DbHandle {
    std::string path;
    sqlite3* connection = nullptr;
    uint16_t mode = DB_CLOSED;
    // Free pages that the scan's dropped lists left in this run: the next
    // scan fills them again, so compacting them away gains nothing.
    int64_t scanListPages = 0;
};

// The run's open databases. Opened and closed by the run's database
// services (databases.openAll / closeAll) and nothing else; a copy of the
// settings for a GUI request carries none.
struct DbHandles {
    DbHandle fsDb, statusDb;
    std::array<DbHandle, SLOT_COUNT> vaultDb{};
};
