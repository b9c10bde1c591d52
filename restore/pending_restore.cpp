// Stand-in for the storage report until it lands: nothing is reported.
#include "restore/pending_restore.h"

int storageReport(EngineContext*, int, int, int, int, int, int) {
    return 0;
}
