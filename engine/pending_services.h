// Calls of the entry and the dispatcher into subsystems that are being
// built beside the engine (storage destinations);
// engine/pending_services.cpp holds stand-ins until they land.
#pragma once

#include "storage/s3.h"
#include "storage/slots.h"

// Storage destinations (storage/); sftp_shutdown: storage/slots.h.
// Waits for and ends the storage-service status threads.
void close_winsvc_threads(bool freeRecords);
// s3ReleaseClients and clearS3BucketNameCache: storage/s3.h.
