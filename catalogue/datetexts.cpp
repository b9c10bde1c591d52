/*
 * Turns catalogue times into fixed-width text, one function taking the date's fields as they
 * stand, the other first picking a version's time and shifting it to local time; 0 gives empty
 * text.
 */
#include "catalogue/datetexts.h"

#include "foundation/text.h"

std::string formatCatalogueDate(FileTime date) {
    if (date == 0) return std::string();
    SystemTime t;
    FileTimeToSystemTime(&date, &t);
    return strFormat("%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string formatVersionDate(int64_t stored, FileTime exact) {
    FileTime ticks = catalogueTimeOf(stored, exact);
    if (ticks == 0) return std::string();
    SystemTime t;
    FileTimeToLocalSystemTime(&ticks, &t);
    return strFormat("%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}
