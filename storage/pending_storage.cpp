// Stand-ins for the S3 back end until it lands (see pending_storage.h).
#include "storage/pending_storage.h"

// The S3 back end is not in this build yet: every call fails.
int s3_credentials(const EngineContext*, int, int, int) { return -1; }
int s3_upload(const EngineContext*, int, const char*, const char*, int, int) { return -1; }
int s3_download(const EngineContext*, int, const char*, const char*, int, int) { return -1; }
int s3_delete(const EngineContext*, int, const char*, int, int) { return -1; }
int s3_query(const EngineContext*, int, NameList*, const char*, int, int) { return -1; }
int s3_bandwidth(const EngineContext*, double*, double*, int) { return -1; }
