// The pattern passes that end a scan: exclusion patterns de-select the
// waiting versions whose full path they match, no-compress patterns set the
// versions they match to be stored uncompressed. Patterns are POSIX extended
// regular expressions matched anywhere in the path; one that does not
// compile is reported and never used.
#pragma once

#include <cstdint>

struct ScanRecords;  // catalogue/scan.h

// Applies today's exclusion patterns (kind 4). selectionNumber numbers their
// Selections rows; fileCount stands in for the total when it cannot be read.
void doFilters(const ScanRecords& scan, uint64_t* filterErrors, uint32_t selectionNumber, uint64_t fileCount);

// Applies today's no-compress patterns (kind 8) to every compressed version.
void doNoCompress(const ScanRecords& scan);
