// Calls of the restore into work that is being built beside it: the storage
// report of the catalogue. restore/pending_restore.cpp holds a small
// stand-in with the same signature until it lands; the group names the
// header it will come from.
#pragma once

struct EngineContext;

// catalogue/storage_report.h
// The storage report lines and the Storage row.
int storageReport(EngineContext* ctx, int brief, int stageAndRow, int final, int update, int full, int lastScan);
