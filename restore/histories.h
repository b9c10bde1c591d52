// What the vaults' metadata archives tell about the account's other
// computers: the list of its computers, their catalogues fetched for a
// restore, the take-over of one computer's history (impersonation), and the
// removal of the dated day folders.
#pragma once

#include <string>

struct EngineContext;

// The vault that the retrievals read from: the remote slot in use and
// enabled with the highest measured download figure above 0 (the lower slot
// on a tie); without one the local vault (slot 0) when local backup is on
// and its folder is set. -1 when there is none.
int historyDownloadSlot(const EngineContext* ctx);

// "-querymachines": prints "0" and " <domain>/<computer>" for every
// computer with an archive in the download vault, or a line starting with
// the non-zero code, which it returns (1: no download vault).
int queryComputers(EngineContext* ctx);

// "-retrievehistory": fetches the catalogue and vault databases of every
// computer of the account into <cache>/restore/<account>/meta/<domain>/
// <computer>/ and its key chain into .../settings/<domain>/<computer>/, from
// where a restore for that computer reads them. 0, or the first code that
// ended it (a key chain that could not be fetched or deciphered).
int retrieveRestoreHistories(EngineContext* ctx);

// Deletes the day folders 01 to 31 of the layout kind (1-7) and what they
// hold, in every vault the run uses (on S3 the objects under those
// prefixes). -3 for a kind outside 1-7; else the local vault listing's
// result (0 when the local vault is off).
int deleteRemoteNode(EngineContext* ctx, int layoutKind);

// "-impersonate" and "-resetall": takes over the history of the computer
// `domain`/`computer` of the account from the download vault: of its key
// chain the identity (which must name the account, domain and computer
// asked for) and the encryption key (which must decipher that computer's
// block objects in the vaults), the installation keeping its own vault
// slots, portals, mail credentials, master key and lock; its settings as
// far as a vault may change them, its selection when it selects nothing
// more, its catalogue, vault databases, status database and logs. Each
// replaced file is kept as a ".before" copy; then the computer registers
// again with the backup servers (the run services' registration). Every
// downloaded database must pass a quick check before anything is replaced,
// and a failure at any step puts every replaced file back. Prints its
// outcome line, then a refusal's reason ("Error: ...") or the slots and
// portals the fetched key chain offered; 0 or the failure code.
int retrieveHistory(EngineContext* ctx, const char* domain, const char* computer, const char* targetFolder,
                    int takeOver);
