// Archives of the computer's own files in every vault the run visits (the
// local vault when local backup is on, each remote slot whose enabled flag
// is set), so that another installation can take over the computer's
// history and the provider can read its logs.
//
// Each returns the number of listings, copies and deletions that failed;
// the callers go on whatever it says.
#pragma once

struct EngineContext;

// Mirrors the logs folder into each vault's logs folder: the daemon's log
// goes along as "service.log"; run logs older than `logdays` days are
// deleted locally (never the run's own, never anything but a regular file
// named like a run log). A log of a vault's logs folder with no local
// counterpart is deleted from the vault only when this installation
// archived it (ARCHIVED_LOGS_RECORD names it), or it is a run log older
// than `logdays` days by the start its name gives, or it is the running
// log "sync.html": the logs another installation of this computer archived
// stay for their time. With checkUpgrade the upgrade check runs first
// (upgrade.checkForUpgrade of the run's services).
int archiveLogs(EngineContext* ctx, int checkUpgrade);

// The hidden file of the logs folder (mode 0600, replaced whole) that
// names, one a line, the logs this installation put into its vaults and
// may still delete from them. It never leaves the computer: the archive
// and the mail pass it by, and a take-over fetches no file of that name.
extern const char ARCHIVED_LOGS_RECORD[];

// With `backupkeys` set (hidekeys 0): every *.key file of the install folder
// (the key chain and its dated copies), enciphered under the account's key
// material, into each vault's keys folder as <stem>.rkey. The current key
// chain is always sent; a dated copy only when the vault lacks it at its
// size. Plain key chains never leave the computer.
int archiveKeys(EngineContext* ctx);

// The selection file, the settings file and the enciphered key chain into
// each vault's settings folder, once in today's day folder and, when that
// worked, once at the top. Before the first selection file exists, only the
// settings and the key chain go, as <name>.installed_<YYYY>-<MM>-<DD>.ini
// and .rkey.
int archiveSettings(EngineContext* ctx);

// The Error of failed archive copies. Each copy of the settings, the key
// chain or the metadata that a vault does not take notes the vault and the
// cause from the last beginArchiveCopies on; reportFailedArchiveCopies
// writes the Error for `failures` copies (the count the archives returned)
// with the cause of the last failure in each vault that had one, after the
// count ("; vault Local: the copy failed: system error 28 (No space left on
// device)"). Nothing for 0.
void beginArchiveCopies();
void reportFailedArchiveCopies(int failures);
