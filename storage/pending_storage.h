// Calls that the slot dispatch and the local back end need from work that
// lands separately: the platform layer's file copy and path test, and the S3
// back end. These are their own signatures; when they arrive, include
// "foundation/platform.h" and "storage/s3.h" in place of this header and
// remove storage/pending_storage.*.
#pragma once

struct EngineContext;
struct NameList;

#include "foundation/platform.h"

// ---- storage/s3.h ----
int s3_credentials(const EngineContext* ctx, int thread, int slot, int attempts);
int s3_upload(const EngineContext* ctx, int thread, const char* localPath,
              const char* remoteName, int slot, int attempts);
int s3_download(const EngineContext* ctx, int thread, const char* localPath,
                const char* remoteName, int slot, int attempts);
int s3_delete(const EngineContext* ctx, int thread, const char* remoteName, int slot,
              int attempts);
int s3_query(const EngineContext* ctx, int thread, NameList* list, const char* folder,
             int slot, int attempts);
int s3_bandwidth(const EngineContext* ctx, double* up, double* down, int slot);
