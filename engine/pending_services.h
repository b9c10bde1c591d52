// The services of the lower folders that the engine's entry, signals,
// sequences and finisher close at the end of a run; engine/services.cpp puts
// them into the run's services, through which every caller reaches them.
#pragma once

#include "storage/s3.h"
#include "storage/slots.h"
#include "storage/winsvc_status.h"

// Storage destinations (storage/); sftp_shutdown: storage/slots.h;
// close_winsvc_threads: storage/winsvc_status.h.
// s3ReleaseClients and clearS3BucketNameCache: storage/s3.h.
