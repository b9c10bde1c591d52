// The engine's start-up wiring: the one place that fills the run's services
// (foundation/services.h), through which the lower folders reach the work
// above them.
#pragma once

// Fills the record of the run's services and registers the pools the stop
// sequence waits for. engineMain calls it once, before the dispatch.
void installRunServices();

// For a backup run (set before the settings load): the opening of the
// databases lists the local vault for the run's first check meanwhile
// (startEarlyLocalListing of vaults/maintenance.h).
void listLocalVaultWhileOpening(bool backupRun);
// For a command that must not make the local vault folder again (set
// before the settings load: every command without OPT_MAKES_GONE_VAULT): the
// load makes no missing local vault folder whose database lists blocks,
// and leaves the local vault out of the run.
void leaveGoneLocalVaultOut(bool leave);
