// Helpers the history modules share.
#pragma once

#include <string>
#include <vector>

struct EngineContext;

// The first components of what the slot lists under `folder`, each once,
// sorted; names starting with "/" are left out. The listing's code.
int listChildNames(const EngineContext* ctx, int slot, const std::string& folder, std::vector<std::string>* names);

// Deletes any file at `local` and downloads the slot's object `remote`
// into it, logging "<what>, downloading [remote] to [local]" first: the
// download's code.
int downloadInto(const EngineContext* ctx, int slot, const std::string& remote, const std::string& local,
                 const char* what);
