// A row of the table of storage methods for a test's fakes: the method's
// own flags and debug lines, and operations that each fail (-1) with an
// Error naming the slot. A test replaces the operations it fakes and puts
// the row in place (setStorageMethodOpsForTests of foundation/testseam.h),
// so that no operation it left alone reaches a server.
#pragma once

#include "foundation/engine_settings.h"
#include "foundation/logger.h"
#include "foundation/testseam.h"
#include "storage/slots.h"

namespace testsupport {

inline int unfakedStorageOperation(const SlotCall& c) {
    const EngineSettings* settings = c.ctx.settings;
    unsigned method = settings && c.slot >= 0 && c.slot < SLOT_COUNT ? settings->rmethod[(size_t)c.slot] : 0;
    logMessage(nullptr, LOG_ERROR, "%s: storage method %u has no fake in this test", slotLabel(settings, c.slot),
               method);
    return STORAGE_FAILED;
}

// The method's row in force with every operation failing as above.
inline StorageMethodOps unfakedStorageMethodRow(unsigned method) {
    StorageMethodOps row = *storageMethod(method);
    row.upload = [](const SlotCall& c, const char*, const char*) { return unfakedStorageOperation(c); };
    row.download = [](const SlotCall& c, const char*, const char*) { return unfakedStorageOperation(c); };
    row.remove = [](const SlotCall& c, const char*) { return unfakedStorageOperation(c); };
    row.list = [](const SlotCall& c, NameList*, const char*) { return unfakedStorageOperation(c); };
    if (row.listWithProgress)
        row.listWithProgress = [](const SlotCall& c, NameList*, const char*, uint64_t, uint64_t) {
            return unfakedStorageOperation(c);
        };
    row.credentials = [](const SlotCall& c) { return unfakedStorageOperation(c); };
    row.bandwidth = [](const SlotCall& c, double*, double*) { return unfakedStorageOperation(c); };
    if (row.listObjects)
        row.listObjects = [](const SlotCall& c, NameList*, const char*) { return unfakedStorageOperation(c); };
    if (row.sendBlock)
        row.sendBlock = [](const SlotCall& c, const char*, const char*) { return unfakedStorageOperation(c); };
    return row;
}

}  // namespace testsupport
