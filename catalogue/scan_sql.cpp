// The local clock shared by the scan, the merge, the filters and the storage
// report.
#include "catalogue/scan_int.h"

FileTime localNowFileTime() {
    SystemTime now;
    GetLocalTime(&now);
    FileTime ft = 0;
    SystemTimeToFileTime(&now, &ft);
    return ft;
}
