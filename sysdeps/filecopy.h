// A full copy of one open file onto another (stands in for fcopyfile with
// COPYFILE_ALL): the data by copy_file_range (read/write where the kernel
// or file system cannot), then extended attributes (POSIX ACLs travel as
// attributes here), the owner when running as root, the mode and the
// access and modification times.
#pragma once

// 0 on success, else the error number of the step that failed. The target
// descriptor must be open for writing and empty. Attributes that the target's
// file system does not support are skipped, not failures.
int copyFileData(int sourceFd, int targetFd);
int copyFileMetadata(int sourceFd, int targetFd);
