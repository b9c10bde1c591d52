// Symbolic links and Finder aliases met by the scan: telling them apart from
// plain entries and resolving their targets. The working folder is never
// changed: a relative target is resolved against the link's own folder.
// Finder aliases do not exist on Linux (see sysdeps/alias.h).
#pragma once

#include <string>

struct dirent;

enum LinkKind { LINK_NONE = 0, LINK_SYMBOLIC = 1, LINK_ALIAS = 8 };

// The longest link content read, as the system's text buffers hold.
constexpr size_t LINK_TARGET_LIMIT = 32767;

// 1 for a symbolic link, 8 for a Finder alias, 0 for anything else. The
// folder entry (may be null) saves a status call when it says "link". Both
// targets are cleared first; with resolve set, *resolved gets the absolute,
// canonical target (empty when it cannot be resolved: missing, or a loop),
// else the raw target. quiet logs alias failures at Info instead of Warning.
int resolveLinkOrAlias(int resolve, const struct dirent* entry, const char* path,
                       std::string* raw, std::string* resolved, int quiet);

// The same for the entry `name` of an open folder, read through the folder
// so that the link's path may be of any length. path names the entry in
// messages (and in the alias interface).
int resolveLinkOrAliasAt(int resolve, int folderFd, const char* name, const char* path, std::string* raw,
                         std::string* resolved, int quiet);

// 0 when the link's content was read, 1 when it was skipped (unreadable, or
// not valid UTF-8: *raw then holds the text cut at the first bad byte and a
// Warning names it).
int resolveSymbolicLink(int resolve, const char* path, std::string* raw, std::string* resolved);

// True when the file is a Finder alias (never on Linux).
bool isAliasFile(const char* path);

// Resolves a Finder alias; on Linux the target is the path itself. Returns 0.
int resolveAlias(int resolve, const char* path, std::string* target, std::string* resolved,
                 int quiet);

// Writes a Finder alias file at restorePath for aliasTarget. On Linux none
// can be written: logs a Warning naming both and returns 0.
int writeAliasFile(const char* aliasTarget, const char* restorePath);
