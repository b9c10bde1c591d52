// The fixed counts and numbers that the engine's records and their users
// share: slots, portals, vault layout kinds, text limits (and the storage
// methods' numbers, from their own table).
#pragma once

#include <cstddef>
#include <cstdint>

// The storage methods' numbers, with the facts each one's row holds.
#include "foundation/storage_methods.h"

// Kinds of folder inside a vault, in the order of layoutPath.
enum LayoutKind {
    LAYOUT_VAULT = 0,
    LAYOUT_LOGS = 1,
    LAYOUT_UPGRADE = 2,
    LAYOUT_META = 3,
    LAYOUT_SETTINGS = 4,
    LAYOUT_REGISTRATION = 5,
    LAYOUT_STORAGE = 6,
    LAYOUT_KEYS = 7,
    LAYOUT_KIND_COUNT = 8,
};

constexpr int SLOT_COUNT = 8;
constexpr uint16_t REMOTE_SLOTS_ALL = 0xffff;  // every bit of rindices
constexpr int DEFAULT_MAX_DELETE_PERCENT = 50;
constexpr int PORTAL_COUNT = 8;
constexpr size_t TEXT_LIMIT = 32767;  // the system's text buffers hold this many bytes
