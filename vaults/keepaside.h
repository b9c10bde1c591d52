// Keeping objects aside in any vault, and the vaults' records of it
// (foundation/keepaside.h says why and how far). A local object is moved
// beside its name (storage/blockobject.h); a remote one is stored again
// under its kept-aside name from the bytes that were read, and that copy
// is read back and compared before anything else happens to the object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/blockobject.h"
#include "storage/slots.h"

struct EngineContext;

// Reads the slot's record of the objects this installation kept aside
// there into the run's account, once per run. A record whose object is
// gone (the user removed it) is forgotten: the local vault's are looked
// at one by one, a remote vault's by a listing of its block folder when the
// record has reached its bound.
void prepareKeepingAside(EngineContext* ctx, int slot);

// Keeps aside the slot's object named `hex` (its 64 hex digits), whose
// bytes as stored were read (`stored`; for the local vault the object is
// moved as it lies, and they are not needed). Nothing is kept aside on the
// word of one read: a local object is read again from the disk and moved
// only while it still is not sound; a remote one as keepRemoteObjectAside
// says (outcome.unconfirmed where the second read disagrees: the object
// stays under its name). What it keeps aside is
// recorded in the vault's database at once; the first time in a run it
// also records the kept copies it finds in the block folder without a
// record (a run killed before it recorded one). Logs nothing: the caller's
// Error says where it went, or why not.
KeptAside keepVaultObjectAside(EngineContext* ctx, int slot, const std::string& hex,
                               const std::vector<uint8_t>& stored);
// The same in a remote slot, from a worker of its own (`thread`: its
// client number) with the run's account as it stands. First the object is
// read again on a request of its own: only when that gives the bytes of
// `stored` is anything kept aside (else the outcome is unconfirmed, and
// nothing changes in the vault). Once the copy under the kept-aside name
// is read back whole, the object's own name is freed (deleted), as the
// local vault's move frees it. Once a request of it
// failed in the slot (the copy's store or read, the deletion), the run
// asks that store nothing more to keep aside: each later object fails at
// once, with that failure as its cause.
KeptAside keepRemoteObjectAside(VaultAccess access, int thread, int slot, const std::string& hex,
                                const std::vector<uint8_t>& stored);

// The bytes of the remote slot's object at `remotePath`, downloaded now
// through the cache folder by the worker `thread`, read as a block object
// is read to be judged (no larger than any block object), also where the
// store refused them as not matching their name (lastStorageStatus says
// so). false when they could not be had (the back end logged why).
bool readRemoteObject(VaultAccess access, int thread, int slot, const char* remotePath, const char* label,
                      std::vector<uint8_t>* bytes);

// Records in each vault's database what the run kept aside there and has
// not yet recorded, and saves it.
void recordKeptAside(EngineContext* ctx);
