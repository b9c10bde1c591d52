#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/entry.h"

namespace {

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
    Argv a({"krels3", "-sha", std::string(40000, 'a')});
    std::vector<std::string> copies = copyArguments(a.argc(), a.argv());
    EXPECT_EQ(copies[2].size(), 32766u);
}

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
