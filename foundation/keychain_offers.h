// What a key chain that came from elsewhere (a vault's archive of another
// computer's, or one put into a vault's upgrade folder) names beyond the
// installation's own destinations. Whoever can write a vault can write such
// a key chain, so the installation never takes a vault slot or portal from
// it: each one it lacks is listed, with the command that adds it, for the
// user to decide.
#pragma once

#include <string>
#include <vector>

struct EngineContext;

// Whether slot `i` of `a` and slot `j` of `b` lead to one destination: the
// same storage method, host (without regard to case), data port and
// account. Read under the key material of `keys`.
bool keyChainSameSlot(const EngineContext* keys, const EngineContext& a, int i, const EngineContext& b, int j);
// Whether a key chain names slot `slot` or portal `portal`: in use, or
// with a host.
bool keyChainNamesSlot(const EngineContext& c, int slot);
bool keyChainNamesPortal(const EngineContext& c, int portal);

// One line for each vault slot and portal that `offered` names and `ctx`
// (the installation) has in none of its own: "The key chain <source> also
// names vault slot N, [label] (method at [host]), which this installation
// does not have: it was not taken." and the -pwr or -pwp command that adds
// it, on a free slot or portal of the installation. Hosts and labels are
// quoted as outside text; no account or password is ever shown.
std::vector<std::string> keyChainOffersBeyondOwn(const EngineContext* ctx, const EngineContext& offered,
                                                 const std::string& source);
