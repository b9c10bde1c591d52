// Stand-ins for services of subsystems that are being built beside the
// engine (the storage service); engine/services.cpp puts them into the
// run's services (storageService.closeThreads), through which every caller
// reaches them, until they land.
#pragma once

#include "storage/s3.h"
#include "storage/slots.h"

// Storage destinations (storage/); sftp_shutdown: storage/slots.h.
// Waits for and ends the storage-service status threads.
void close_winsvc_threads(bool freeRecords);
// s3ReleaseClients and clearS3BucketNameCache: storage/s3.h.
