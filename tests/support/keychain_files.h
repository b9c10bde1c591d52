// The key chain file of an installation a test made (named krels3), read
// and changed in the test process, as a copied or hand-edited key chain
// would be; and a key chain as a vault's archive holds it.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>

#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/encfile.h"
#include "foundation/keychain.h"
#include "foundation/platform.h"

namespace testsupport {

// Reads the key chain of the installation in `folder`, lets `use` read or
// change the context, and writes the key chain back whole when asked.
inline void withKeyChain(const std::string& folder, bool writeBack, const std::function<void(EngineContext*)>& use) {
    EngineContext keys;
    freeINI(&keys);
    keys.brand = "krels3";
    keys.path = folder;
    std::string path = folder + "/krels3.key";
    EXPECT_EQ(readKeyChainFile(&keys, &keys, path.c_str()), 0) << path;
    use(&keys);
    if (writeBack) {
        EXPECT_EQ(writeKeyChainFile(&keys, &keys, path.c_str(), KEYCHAIN_NONE, 0), 0) << path;
    }
    freeINI(&keys);
}

// The decrypted encryption key of the installation's key chain.
inline std::string installedEncryptionKey(const std::string& folder) {
    std::string key;
    withKeyChain(folder, false, [&](EngineContext* keys) { key = DecryptProtectedField(keys, &keys->EKey); });
    return key;
}

// A key chain as an installation archives it into a vault (<name>.rkey:
// enciphered under the account's key material): `base`'s, with the
// encryption key `key` (base's own when null) and what `change` alters.
// The plain file is made in `scratch`, a folder of the test.
inline std::string archivedKeyChainOf(const EngineContext& base, const char* key, const std::string& scratch,
                                      const std::function<void(EngineContext*)>& change = nullptr) {
    EngineContext other = base;
    if (key) {
        EXPECT_EQ(setProtectedField(&other, &other.EKey, key), 0);
    }
    if (change) change(&other);
    std::string plain = scratch + "/archived-chain.key", made = scratch + "/archived-chain.rkey";
    EXPECT_EQ(writeKeyChainFile(&other, &other, plain.c_str(), KEYCHAIN_NONE, 0), 0);
    EXPECT_EQ(encryptFileWithAccountKey({.settings = &other, .identity = &other}, plain.c_str(), made.c_str(), 5), 0);
    std::string image;
    EXPECT_TRUE(readWholeFile(made.c_str(), &image));
    unlink(plain.c_str());
    unlink(made.c_str());
    return image;
}

}  // namespace testsupport
