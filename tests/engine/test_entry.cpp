/*
 * Checks what happens to the command line at program start, using writable argument arrays like
 * those main receives. The words are first copied, with limits on number and length, then the
 * secret ones are overwritten in place, so the order matters: copies taken later would hold only
 * the stars. A last test checks how a storage run is recognised from the first word after the
 * program name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/entry.h"

namespace {

// Owns the words and a null-terminated pointer array into them. The pointers are taken once the
// store is complete; changing the store or copying the object would leave them pointing at the
// wrong strings.
struct Argv {
    std::vector<std::string> store;
    std::vector<char*> pointers;
    explicit Argv(std::vector<std::string> words) : store(std::move(words)) {
        for (std::string& w : store) pointers.push_back(w.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return (int)store.size(); }
    char** argv() { return pointers.data(); }
};

TEST(ArgumentCopies, AtMost32WordsAndEmptyStaysEmpty) {
    std::vector<std::string> words = {"krels3", "-x", ""};
    // Makes 40 words, w3 to w39; the cut at 32 leaves w31 last.
    for (int i = 3; i < 40; i++) words.push_back("w" + std::to_string(i));
    Argv a(words);
    std::vector<std::string> copies = copyArguments(a.argc(), a.argv());
    ASSERT_EQ(copies.size(), 32u);
    EXPECT_EQ(copies[0], "krels3");
    EXPECT_EQ(copies[1], "-x");
    EXPECT_EQ(copies[2], "");
    EXPECT_EQ(copies[31], "w31");

    Argv small({"krels3"});
    EXPECT_EQ(copyArguments(small.argc(), small.argv()).size(), 1u);
    EXPECT_TRUE(copyArguments(0, nullptr).empty());
}

TEST(ArgumentCopies, LongWordIsCut) {
    // A word of 40000 characters is cut to 32766, not refused.
    Argv a({"krels3", "-sha", std::string(40000, 'a')});
    std::vector<std::string> copies = copyArguments(a.argc(), a.argv());
    EXPECT_EQ(copies[2].size(), 32766u);
}

// A "-" stays visible because it is no secret, just the request to read one from input, and an
// empty word has nothing to hide. Unlike in the log, the label and the key file name stay readable
// here.
TEST(ArgumentCopies, SecretWordsAreOverwrittenInTheArgumentArea) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> shown;  // what the argument area holds after
    } cases[] = {
        {{"krels3", "-pwe", "Secret1"}, {"krels3", "-pwe", "*"}},
        {{"krels3", "-PWK", "Secret1"}, {"krels3", "-PWK", "*"}},
        {{"krels3", "-pwe", "-"}, {"krels3", "-pwe", "-"}},
        {{"krels3", "-pwq", "User", "Pass"}, {"krels3", "-pwq", "*", "*"}},
        {{"krels3", "-pwr", "s3", "1", "label", "host", "AKIA", "Secret", "reg", "1", "0", "0"},
         {"krels3", "-pwr", "s3", "1", "label", "host", "*", "*", "reg", "1", "0", "0"}},
        {{"krels3", "-dkey", "in", "out", "MasterKey"}, {"krels3", "-dkey", "in", "out", "*"}},
        {{"krels3", "-comparekey", "other.key", "MasterKey"}, {"krels3", "-comparekey", "other.key", "*"}},
        {{"krels3", "-sha", "file"}, {"krels3", "-sha", "file"}},
        {{"krels3", "-pwe", ""}, {"krels3", "-pwe", ""}},
        {{"krels3"}, {"krels3"}},
    };
    for (Case& c : cases) {
        Argv a(c.words);
        std::vector<std::string> copies = copyArguments(a.argc(), a.argv());
        hideSecretArguments(a.argc(), a.argv());
        for (size_t i = 0; i < c.words.size(); i++) {
            EXPECT_EQ(std::string(a.argv()[i]), c.shown[i]) << c.words[1] << " word " << i;
            // Every byte of a hidden word is gone, not only the first.
            if (c.shown[i] == "*" && c.words[i].size() > 1) {
                // The string keeps its length as the overwrite goes through the raw pointer:
                // "Secret1" becomes a star and six NULs.
                EXPECT_EQ(a.store[i], std::string("*") + std::string(c.words[i].size() - 1, '\0'));
            }
        }
        EXPECT_EQ(copies, c.words) << "the copies keep the words";
    }
}

// Just argv[1] counts, so "-storage" after "-upload" does not match, nor does a longer or shorter
// word, and a lone program name gives false.
TEST(StorageRun, WholeWordAnyCase) {
    struct Case {
        std::vector<std::string> words;
        bool storage;
    } cases[] = {
        {{"krels3", "-storage"}, true},         {{"krels3", "-STORAGE", "1"}, true},
        {{"krels3", "-StOrAgE"}, true},         {{"krels3", "-storages"}, false},
        {{"krels3", "-stor"}, false},           {{"krels3"}, false},
        {{"krels3", "-upload", "-storage"}, false},
    };
    for (Case& c : cases) {
        Argv a(c.words);
        EXPECT_EQ(isStorageRun(a.argc(), a.argv()), c.storage) << c.words.back();
    }
}

}  // namespace
