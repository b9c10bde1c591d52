// The engine's global mutexes, one per purpose. They are constant-initialised,
// so they exist before main() and before any worker thread.
#pragma once

#include <mutex>

extern std::mutex portalTransferMutex;   // web-portal post transfers
extern std::mutex portalPoolMutex;       // portal post-thread pool
extern std::mutex portalRecordMutex;     // portal post-thread records
extern std::mutex winsvcPoolMutex;       // storage-service status-thread pool
extern std::mutex transportKeyMutex;     // storage-service transport keys
extern std::mutex tempNameMutex;         // temporary-name counter; folder rows of the scan
extern std::mutex curlGlobalMutex;       // libcurl global initialisation and clean-up
extern std::mutex s3CacheMutex;          // S3 client and bucket-name caches; sync workers
extern std::mutex restoreWorkerMutex;    // restore download workers
extern std::mutex blockHashMutex;        // backup block hash table
extern std::mutex blockListMutex;        // backup block lists and transfer threads
extern std::mutex backupPassMutex;       // backup pass and small-file threads
extern std::mutex portalStatusMutex;     // session status serialised into portal posts
extern std::mutex statusMutex;           // session status record
extern std::mutex s3CredentialsMutex;    // S3 credentials
extern std::mutex selectionWriteMutex;   // selection file writes
extern std::mutex selectionListMutex;    // today's selection lists
