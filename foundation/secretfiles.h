// The installation's files that others must not read: the key chain
// (every stored credential) and the earlier key chains each write of it
// leaves (<name>YYYYMMDD-HHMMSS.key), the settings file and the pending
// settings file (key material and the portals' credentials among the
// settings) and the selection file (no secret, but it names what is
// backed up, and where). Each is written 0600; one left readable by others
// (copied in place under umask 022, say, or left so by an earlier release)
// is narrowed when the settings are loaded.
#pragma once

#include <sys/types.h>

struct EngineSettings;

// As root, takes from each of the files of the installation that
// `settings` names (path and brand) the bits that let group or others at
// it, on the file as opened (never through a link, nothing but a regular
// file), and names each narrowed file in a Warning: the engine's run log,
// or the daemon's service log. The number of files narrowed.
int narrowSecretFiles(const EngineSettings* settings, uid_t runningAs);
