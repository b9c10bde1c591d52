// The progress report's date texts and time-left estimate, apart so that
// they can be tested on their own.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/timeutil.h"

// The inputs of one estimate.
struct ProgressEstimate {
    std::string date;         // the progress row's date, "YYYY-MM-DD hh:mm:ss" UTC
    uint64_t percent = 0;     // done, 0 to 100
    uint64_t totalFiles = 0;  // the backup family's totals (not for sync)
    uint64_t totalBytes = 0;
    bool sync = false;        // the estimate of a synchronisation
    bool fresh = false;       // the first report of this kind of work
};

// The time left as "mm:ss", "hh:mm:ss" or "dd:hh:mm:ss"; empty for no
// estimate (an unreadable date, under 1 %, more than six days). Moves the
// process-wide start point of the estimate on a fresh report or under 1 %.
std::string progress_time_left(const ProgressEstimate& estimate, FileTime now);
// "<Month> <day>, <year>    hh:mm:ss" of a session's start date (UTC),
// in local time.
std::string progress_start_date_text(const std::string& startdate);
