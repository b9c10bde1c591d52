// What a settings or selection file from a vault may change of the
// installation: the files the provider puts into a vault's upgrade folder,
// and those of a computer's archive that a take-over of its history
// fetches. Whoever can write a vault can write these files, and the engine
// runs as root, so neither is installed as it came: a settings file
// changes only what the settings table lets a vault change, and a
// selection file may select nothing that the installed one does not.
#pragma once

#include <string>
#include <vector>

struct EngineSettings;

enum VaultFileKind { VAULT_FILE_SETTINGS, VAULT_FILE_SELECTION };

struct VaultFileOffer {
    VaultFileKind kind = VAULT_FILE_SETTINGS;
    const char* name = nullptr;           // the file's name, for the messages ("krels3.sel")
    const char* offeredPath = nullptr;    // the file as it came from the vault
    const char* installedPath = nullptr;  // the installation's own (may be missing)
    const char* source = nullptr;         // where it came from, for the messages: "a vault"
    // The settings the installation runs with (may be null): see
    // SettingsOffer, foundation/settings.h.
    const EngineSettings* installedLoaded = nullptr;
};

struct VaultFileDecision {
    // The reader's code when the offered file, or the installed one it is
    // compared with, cannot be read or does not load: nothing of it is
    // taken. Its messages are logged.
    int unusable = 0;
    // What it may not change, each an Error naming it: the settings kept at
    // their installed value, or 1 for a selection file that is refused.
    int refused = 0;
    std::vector<std::string> refusals;  // the text of each of those Errors, as logged
    bool install = false;  // the installed file is to hold `text`
    std::string text;
};

// Decides what of the offered file the installation takes. A settings
// file: the installed file's text with the values the file may change
// (mergeOfferedSettings); nothing to install when it changes none of them.
// A selection file: its own text, whole, when everything it selects the
// installed one selects already and it keeps every installed exclusion
// (checkOfferedSelection); otherwise nothing of it, and an Error names the
// first folder it would add or the exclusion it would drop.
VaultFileDecision decideVaultFile(const VaultFileOffer& offer);
