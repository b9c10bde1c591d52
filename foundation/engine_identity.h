// The identity record: who runs and for whom, the computer's facts and
// every credential, held protected.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "foundation/engine_limits.h"

// Every stored credential: a length byte (0 empty, 1 to 255) and 512 bytes
// of AES-256-CBC cipher text under the key material of mode 1.
struct ProtectedField {
    uint8_t length = 0;
    uint8_t data[512] = {};
};
static_assert(sizeof(ProtectedField) == 513, "a protected field is stored as 513 bytes");

// Who runs and for whom: the account, computer and domain, the facts gathered about the computer, the key material and
// every credential (held protected). Built by the settings load and the
// key chain read; changed after that only by the commands that set an
// identity or a credential (-impersonate, the GUI's sign-up and setters),
// which write it back through the key chain.
struct EngineIdentity {
    std::string account, computer, domain;
    std::string loginUser;  // the user the process runs as
    std::string IP, user;   // the public address, and the user the portal is told of

    // Facts about the computer.
    int arch = 0, platform = 0, major = 0, minor = 0;
    std::string OS, memory, CPU, rebooted;

    // Credentials, held protected.
    ProtectedField keypass, EAccount, EComputer, EDomain, EKey, ShareKey;
    ProtectedField smtp_password, sql_user, sql_pass;
    ProtectedField keyChainReserved;  // kept so a key chain rewrite preserves it

    std::array<ProtectedField, PORTAL_COUNT> portalHost{};
    std::array<ProtectedField, SLOT_COUNT> rhostfqdn{}, raccount{}, rpass{}, rregfqdn{};
};
