// The key chain file of an installation a test made (named krels3), read
// and changed in the test process, as a copied or hand-edited key chain
// would be.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/keychain.h"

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

}  // namespace testsupport
