// What the two halves of the upgrade share.
#pragma once

#include <string>

// True when `signature` is a valid signature of `data` by the public key
// given as base64 of its DER form (Ed25519 and Ed448 sign the data itself,
// other keys its SHA-256 digest). *why says what failed.
bool verifyPackageSignature(const std::string& publicKeyBase64, const std::string& data,
                            const std::string& signature, std::string* why);

// Unpacks the (verified) zip `packagePath` into a fresh folder `stage`,
// named `package` in the messages. A package may hold files and folders
// only: an entry that climbs out, or any link, refuses it. 0; -2 when the
// folder cannot be made; -3 when the package is refused (*why says why).
int unpackPackage(const std::string& packagePath, const char* package, const std::string& stage, std::string* why);
