// The backup pass's per-file lines in the run log, written in batches, and
// the short size texts of the hash-table statistics.
#pragma once

#include <cstdint>
#include <string>

#include "catalogue/progress_texts.h"

struct EngineSettings;

// Queues the Backup line of one backed-up file, stamped with the time of
// queueing. The queue is written to the run log when more than 96 lines
// wait, when this file's new stored bytes (bytesTransferred) would bring the queued ones to
// 32 MiB, and with the final flag (which only flushes, and frees the
// queue). A file that stored 32 MiB or more is logged at once, after the
// lines before it. 0, or the error number when the queue could not grow
// (the line is then lost).
int queueBackedUpFileLine(const EngineSettings* ctx, int level, const BackedUpFileLine& line, int final);

// "999", "1K", "1.5M", "2.34G": steps of 1000, or of 1024 with powersoftwo.
std::string formatSizeShort(const EngineSettings* ctx, uint64_t value);
