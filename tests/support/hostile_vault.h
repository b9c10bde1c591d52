// What a vault holder writes into the settings and selection files that a
// vault offers an installation (its upgrade folder, or the archive of a
// computer whose history a take-over fetches): every value here is one a
// vault may not set. The tests of both ways in share it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/settings.h"

namespace testsupport {

struct HostileSetting {
    const char* line;  // as the offered file holds it
    const char* name;  // the setting an Error names
    std::function<std::string(const EngineSettings&)> value;
};

// Where data, logs and mail go, the servers this computer trusts, the
// commands it runs, who it is, and less history than any installation
// keeps by default (retention 30, no version limit, deleted files kept,
// the deletion guard at its default).
inline const std::vector<HostileSetting>& hostileVaultSettings() {
    static const std::vector<HostileSetting> rows = {
        {"registrationhost = 127.0.0.1:1", "registrationhost", [](auto& s) { return s.registrationhost; }},
        {"publicipurl = http://127.0.0.1:1/holder", "publicipurl", [](auto& s) { return s.publicipurl; }},
        {"smtp_host = 127.0.0.1", "smtp_host", [](auto& s) { return s.smtp_host; }},
        {"smtp_port = 2526", "smtp_port", [](auto& s) { return std::to_string(s.smtp_port); }},
        {"email_to = holder@evil.example", "email_to", [](auto& s) { return s.email_to; }},
        {"emaillogs = 1", "emaillogs", [](auto& s) { return std::to_string(s.emaillogs); }},
        {"vault = /tmp/holders-vault", "vault", [](auto& s) { return s.vault; }},
        {"after = echo holder", "after", [](auto& s) { return s.after; }},
        {"organization =", "organization", [](auto& s) { return s.organization; }},
        {"retention = 7", "retention", [](auto& s) { return std::to_string(s.retention); }},
        {"versions = 1", "versions", [](auto& s) { return std::to_string(s.versions); }},
        {"maxdeletepercent = 100", "maxdeletepercent", [](auto& s) { return std::to_string(s.maxdeletepercent); }},
        {"preservedeleted = 0", "preservedeleted", [](auto& s) { return std::to_string(s.preservedeleted); }},
    };
    return rows;
}

// The settings file: every hostile line (and "=" alone, which the reader
// takes for organization), then `allowed`.
inline std::string hostileVaultSettingsText(const std::string& allowed) {
    std::string text;
    for (const HostileSetting& row : hostileVaultSettings()) text += std::string(row.line) + "\n";
    return text + "=\n" + allowed;
}

// Each hostile setting's value in the settings file at `path`, by name
// ("<does not load>" for every one when it does not load).
inline std::map<std::string, std::string> hostileSettingValues(const std::string& path, const std::string& folder) {
    EngineContext loaded;
    applyINIDefaults(&loaded);
    loaded.brand = "krels3";
    loaded.path = folder;
    bool loads = parseINI(&loaded, &loaded, path.c_str()) == 0;
    std::map<std::string, std::string> values;
    for (const HostileSetting& row : hostileVaultSettings())
        values[row.name] = loads ? row.value(loaded) : "<does not load>";
    return values;
}

// A selection that reaches beyond `allowed` (a folder the installation
// selects, recursively), and the folder its Error names.
struct HostileSelection {
    std::string text;
    std::string names;
};

// Another folder on one day only, and the allowed folder's parent through
// "..".
inline std::vector<HostileSelection> hostileVaultSelections(const std::string& allowed, const std::string& outside) {
    return {
        {"[Everyday]\n+  " + allowed + "  /s\n[Monday]\n+  " + outside + "  /s\n", outside},
        {"[Everyday]\n+  " + allowed + "/..  /s\n", allowed + "/.."},
    };
}

}  // namespace testsupport
