// The catalogue's dates as the listings, the checks and retention print
// them.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/timeutil.h"

// "YYYY/MM/DD hh:mm:ss" of a time in ticks, its fields as they stand (the
// catalogue's local-time dates: cut-offs, deletion dates); empty for 0.
std::string formatCatalogueDate(FileTime date);

// "YYYY/MM/DD hh:mm:ss" of a version's modification or backup date: the
// exact time where the row records one (mtime, btime), else its stored
// date decoded (catalogueDateTicks), in local time, the time the restore's
// date words are read in; empty when neither is set.
std::string formatVersionDate(int64_t stored, FileTime exact);
