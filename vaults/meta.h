// The metadata archive: the file catalogue (enciphered as "fs.rdb"), the
// vault databases, status.db and the brand's logo and help address in the
// meta folder of every vault the run visits, at the top and in today's day
// folder. With these a vault holds what another installation needs to
// browse and restore the computer's files.
//
// A database is copied as one consistent state even while another
// connection writes: fs.db is enciphered straight from its file while the
// catalogue holds the file still (DatabaseFileHold of catalogue/sqldb.h),
// else, and for the other databases, through the catalogue's snapshot
// (snapshotDatabase) into a working file. A database is compacted before
// it is archived only when a tenth of its pages or more are free.
#pragma once

struct EngineContext;

// final 0 with full set: compacts fs.db and the vault databases in use,
// then archives "fs.rdb", status.db, "logo.jpg", "helpurl.txt" and the vault
// databases in use. Otherwise (the final pass, or a run without the
// database upload): status.db, the logo and the help address only. The
// catalogue is enciphered once per call. The local vault gets the logo and
// the help address in the day folder only. Returns the number of failed
// copies and encipherings.
int archiveMeta(EngineContext* ctx, int final, int full = 1);

// Copies fs.db as it stands and enciphers the copy on a thread of its own,
// so that the encipherment runs beside the steps that follow (the backup's
// retention, which reads fs.db). prepareCatalogueArchive waits for it and
// takes it when fs.db has not changed since the copy. Says nothing, and
// leaves nothing, when the copy cannot be made.
void startCatalogueArchive(EngineContext* ctx);

// Enciphers fs.db for the next archive while the run has nothing else to
// do (the backup's last pause): the archive takes that copy when fs.db has
// not changed since, and makes its own otherwise. The copy started early is
// taken instead when fs.db is still what it holds. Says nothing, and leaves
// nothing, when the copy cannot be made.
void prepareCatalogueArchive(EngineContext* ctx);

// The end-of-run copy of status.db into the meta folder of the local vault
// (when local backup is on) and of every slot of the remote-slot mask.
// Returns the number of failed copies.
int copyStatusDbToVaults(EngineContext* ctx);

// Once per installation, when status.db holds sessions that started before
// 2021-11-23: every database of the install folder into the keys folder of
// every visited vault as <stem>_<YYYYMMDD-HHMMSS>.db. Returns 1 when it
// archived (the settings load then loads again), 0 when there was nothing
// to do, the count could not be read, or the archive was already made (the
// prefs key "LegacyDatabasesArchived" records it). The settings load calls
// it through its hook.
int archiveLegacyDatabasesToVaults(EngineContext* ctx);
