// A vault that comes back brings its history back. The step for a vault
// whose contents seem gone for good renames its database to a set-aside
// name beside it (catalogue/setaside.h); the next backup starts the vault
// afresh. A disk that was only away may come back all the same, with the
// objects of the versions then named lost: a run takes back the rows of the
// set-aside file whose objects the vault lists again, so that those
// versions restore again. Until every row is back the file stays where the
// clean-up reads it, and the objects it names are not deleted; then it is
// renamed to a dated ".taken-" name, never deleted.
#pragma once

struct EngineContext;

// For each vault of the run with a set-aside database: lists the vault,
// takes back what it holds again, says what came back (a Warning), and
// renames the file once nothing of it is left to take. A vault that cannot
// be listed keeps its file for a later run.
void takeBackSetAsideVaults(EngineContext* ctx);
