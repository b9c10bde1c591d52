// Keeping the client up to date: the self-upgrade from the provider's
// download server, and the files a vault's upgrade folder holds for this
// computer.
//
// A package is installed only when its detached signature verifies against
// the public key of the setting `upgradekey`; without that setting nothing
// is ever installed. Each package carries its version in a version file of
// its own, under its signature: a package that is not newer than this
// build is refused unless the upgrade is forced. Every executable is
// replaced by a rename, so a failure at any step leaves the installed
// programs as they were.
#pragma once

struct EngineContext;
struct CommandRun;

// The version this build counts as; the server's must be higher.
constexpr int CLIENT_VERSION_NUMBER = 20596;

// Results of upgradeClient.
enum UpgradeResult {
    UPGRADE_INSTALLED = 1,
    UPGRADE_NOTHING = 0,   // no newer version, blocked, or upgrades off
    UPGRADE_NO_MEMORY = -1,
    UPGRADE_FAILED = -2,   // logged; nothing installed
};

// The self-upgrade. Unless `force`, nothing happens when `blockupgrade` is
// set, and the server's version text decides whether there is anything to
// install.
int upgradeClient(EngineContext* ctx, int force);
int forceUpgradeClient(EngineContext* ctx, int force);
// upgradeClient(ctx, 0): "-upgrade" and the log archive.
int upgradeUnlessBlocked(EngineContext* ctx);

// True once this process replaced the daemon's executable.
bool upgradeInstalledDaemon();

// Installs what the vaults' upgrade folders hold for this computer: only
// the names <name>.sel, <name>.ini, <name>.key and <name>.rkey. A settings
// file keeps the installation's values of the settings that decide what
// runs or whom the engine trusts; of a key chain that is this computer's
// (it decrypts with this installation's key material and names the same
// account, computer and domain) only new passwords of the installation's
// own vault slots and the mail password are taken, and the slots and
// portals it names beyond the installation's own are listed. Each taken
// file is removed from the vault.
// The number of files taken (it has no failure of its own: a vault that
// cannot be listed is passed over).
int checkForUpgrade(EngineContext* ctx);

// The exit status of "-upgrade" and "-forceupgrade" when an upgrade failed.
constexpr int ENGINE_UPGRADE_FAILED = 40;

// "-upgrade" (force 0) and "-forceupgrade" (force 1): the run's carried
// result, or ENGINE_UPGRADE_FAILED after a line on standard output.
int toolUpgrade(EngineContext* ctx, CommandRun* run, int force);
