/*
 * Checks how the engine reads its command line, without running any command. An option word and
 * the number of words after it choose a row of the command table, while lookups by the word alone
 * give its class, session kind, run values and secret positions. A restore may carry three
 * trailing words, which takeRestoreTrailer removes first so that the row lookup sees the usual
 * count. Run values are process-wide variables, so the tests that set them reset them before each
 * case and again at the end. The exact usage text is pinned as well.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "engine/options.h"
#include "engine/usage.h"
#include "foundation/runvalues.h"

namespace {

// Neither a longer word ("-uploads") nor a shorter one ("-uploa") matches, so one option can be
// the beginning of another without being taken for it.
TEST(OptionMatching, WholeWordWithoutRegardToCase) {
    struct Case {
        const char* word;
        const char* option;
        bool equal;
    } cases[] = {
        {"-upload", "-upload", true},   {"-UPLOAD", "-upload", true},  {"-UpLoAd", "-upload", true},
        {"-uploads", "-upload", false}, {"-uploa", "-upload", false},  {"upload", "-upload", false},
        {"-gui", "-GUI", true},         {"-checkdbs", "-checkDBs", true}, {"", "-r", false},
    };
    for (const Case& c : cases) EXPECT_EQ(optionEquals(c.word, c.option), c.equal) << c.word << " vs " << c.option;
}

TEST(OptionMatching, RowsAreChosenByWordAndCount) {
    struct Case {
        const char* option;
        // Words after the option, without the program name and the option itself: -unzip is found
        // with 1 or 2 and refused with 0 or 3.
        int words;
        const char* row;  // null: usage text
    } cases[] = {
        {"-upload", 0, "-upload"}, {"-UPLOAD", 1, "-upload"}, {"-upload", 2, nullptr},
        {"-uploads", 0, nullptr},  {"-unzip", 1, "-unzip"},   {"-unzip", 2, "-unzip"},
        {"-unzip", 0, nullptr},    {"-unzip", 3, nullptr},    {"-pwr", 10, "-pwr"},
        {"-pwr", 11, "-pwr"},      {"-pwr", 9, nullptr},      {"-validateBlocks", 0, "-validateBlocks"},
        {"-servdb", 30, "-servDB"}, {"-r", 5, "-r"},          {"-r", 8, nullptr},
        {"-rbet", 7, "-rbet"},     {"-ini", 6, nullptr},      {"-ostrel_pmon", 1, nullptr},
        {"-querynet", 0, nullptr}, {"-restore_image", 0, nullptr}, {"-gui", 0, "-GUI"},
        {"", 0, nullptr},
    };
    for (const Case& c : cases) {
        const OptionRow* row = findOptionRow(c.option, c.words);
        if (!c.row) {
            EXPECT_EQ(row, nullptr) << c.option << " with " << c.words;
        } else {
            ASSERT_NE(row, nullptr) << c.option << " with " << c.words;
            // The row carries the table's spelling, not the typed one: "-servdb" finds "-servDB".
            EXPECT_STREQ(row->option, c.row);
        }
    }
    // Tries every count from 0 to 30, so no number of words can bring up a row for this option.
    for (int words = 0; words < 31; words++) EXPECT_EQ(findOptionRow("-restore_s3", words), nullptr);
}

// The table's class column and the classification of the option agree.
TEST(OptionMatching, TableClassesMatchTheToolList) {
    for (const OptionRow& row : commandTable())
        EXPECT_EQ(isToolCommand(row.option), row.commandClass == 'T') << row.option;
    // These go beyond the table: -restore_s3_create_key has no row yet is classed as a tool, while
    // -restore_s3, an unknown word and the empty word are not.
    EXPECT_TRUE(isToolCommand("-SETTINGS"));
    EXPECT_TRUE(isToolCommand("-restore_s3_create_key"));
    EXPECT_FALSE(isToolCommand("-restore_s3"));
    EXPECT_FALSE(isToolCommand("-nonsense"));
    EXPECT_FALSE(isToolCommand(""));
}

// One row per command word: a lookup by word alone (class, run values,
// session, secrets) finds the row that a lookup by word count finds.
TEST(CommandTable, OneRowPerWord) {
    std::span<const OptionRow> rows = commandTable();
    // Compares each pair once, and through optionEquals, so two rows that differ only in case
    // count as duplicates too.
    for (size_t i = 0; i < rows.size(); i++)
        for (size_t j = i + 1; j < rows.size(); j++)
            EXPECT_FALSE(optionEquals(rows[i].option, rows[j].option)) << rows[i].option;
    for (const OptionRow& row : rows) {
        EXPECT_TRUE(row.commandClass == 'T' || row.commandClass == 'E') << row.option;
        // Only a row of class 'E' may name a session; a tool row has to leave it null.
        EXPECT_TRUE(row.commandClass == 'E' || row.session == nullptr) << row.option;
    }
}

// Only a synchronisation the user starts makes a gone local vault's folders
// (-test and -storage among those that do not); the runs that take back a
// set-aside vault database's rows are the backup, the synchronisations and
// the clean-up.
TEST(CommandTable, OnlyAUserSynchronisationMakesAGoneVaultsFolders) {
    // Compares without regard to case, so the lists below need not follow the table's spelling.
    auto oneOf = [](const char* option, std::initializer_list<const char*> words) {
        for (const char* w : words)
            if (optionEquals(option, w)) return true;
        return false;
    };
    // Every row is checked in both directions. A new command that makes a gone vault's folders or
    // takes back set-aside rows fails here until it is added to the matching list.
    for (const OptionRow& row : commandTable()) {
        EXPECT_EQ(leavesGoneLocalVault(row.option), !oneOf(row.option, {"-sync", "-synclocal"})) << row.option;
        EXPECT_EQ(takesBackSetAsideRows(row.option),
                  oneOf(row.option, {"-upload", "-sync", "-synclocal", "-cleanupvaults"}))
            << row.option;
    }
    // An unknown word gets the cautious answer: the gone vault is left alone.
    EXPECT_TRUE(leavesGoneLocalVault("-nonsense"));
}

// Words the engine knows and runs nothing for: the usage text at any word
// count, with the run of their class.
TEST(CommandTable, KnownWordsWithoutAHandler) {
    struct Case {
        const char* option;
        bool tool;
        // Expected database check (0 or 1), throughput test size in MB, and the total word count
        // at which a restore trailer is recognised; 0 means that the option takes no trailer.
        int verify, throughput, trailer;
    } cases[] = {
        {"-querynet", true, 0, 0, 0},           {"-vhdx", true, 0, 0, 0},
        {"-ostrel", true, 0, 0, 0},             {"-revavatest", true, 0, 0, 0},
        {"-restore_image", true, 0, 0, 0},      {"-restore_s3_options", true, 0, 0, 0},
        {"-restore_s3_buckets", true, 0, 0, 0}, {"-RESTORE_S3_CREATE_KEY", true, 0, 0, 0},
        {"-restore_s3", false, 1, 8, 6},
    };
    for (const Case& c : cases) {
        for (int words = 0; words < 8; words++) EXPECT_EQ(findOptionRow(c.option, words), nullptr) << c.option;
        EXPECT_EQ(isToolCommand(c.option), c.tool) << c.option;
        // Clears what the previous case set, so that a leftover value cannot pass for this one's.
        resetRunValues();
        setOptionRunValues(c.option, isToolCommand(c.option));
        EXPECT_EQ(verifyDatabases, c.verify) << c.option;
        EXPECT_EQ(throughputTestMB, c.throughput) << c.option;
        EXPECT_EQ(restoreTrailerWordCount(c.option), c.trailer) << c.option;
    }
    resetRunValues();
    // Even without a row, -restore_s3 counts as a download session.
    EXPECT_STREQ(sessionKindOf("-restore_s3").tranType, "Download");
}

// The lookup takes the typed word in any case ("-RBET") and answers for unknown words as well:
// "-nonsense" gets the same "Other" session as -vss.
TEST(CommandTable, SessionKinds) {
    struct Case {
        const char* option;
        const char* tranType;
        const char* operation;
        bool upgradesClient, checksVaultUpgrade, ownLog;
    } cases[] = {
        {"-upload", "Upload", "upload", true, true, false},
        {"-RBET", "Download", "download", true, true, false},
        {"-synclocal", "Synchronize Vaults", "sync", true, true, false},
        {"-storage", "Recalculate Storage", "initialize", false, true, false},
        {"-retrievehistory", "Retrieve Backup History", "retrievehistory", false, false, false},
        {"-querymachines", "Query for Computers with Backup History", "query", true, false, false},
        {"-impersonate", "Other", "history", true, false, true},
        {"-checkDBs", "Other", "checkDBs", true, true, false},
        {"-vss", "Other", "other", true, true, false},
        {"-nonsense", "Other", "other", true, true, false},
    };
    for (const Case& c : cases) {
        const SessionKind& kind = sessionKindOf(c.option);
        EXPECT_STREQ(kind.tranType, c.tranType) << c.option;
        EXPECT_STREQ(kind.operation, c.operation) << c.option;
        EXPECT_EQ(kind.upgradesClient, c.upgradesClient) << c.option;
        EXPECT_EQ(kind.checksVaultUpgrade, c.checksVaultUpgrade) << c.option;
        EXPECT_EQ(kind.ownLog, c.ownLog) << c.option;
    }
}

// The rules part on what follows an opening quote. For "a b""' the argument rule strips the whole
// run of closing quotes and gives a b; the selection rule keeps the rest because the word ends in
// a single quote; the domain rule cuts at the next quote. With no closing quote the domain rule
// drops the last character, so "open becomes ope. The selection rule also trims trailing spaces,
// which the other two keep.
TEST(Unquoting, ThreeRules) {
    struct Case {
        const char* word;
        const char* argument;
        const char* selection;
        const char* domain;
    } cases[] = {
        {"plain", "plain", "plain", "plain"},
        {"\"quoted\"", "quoted", "quoted", "quoted"},
        {"'single'", "single", "single'", "single"},
        {"\"a b\"\"'", "a b", "a b\"\"'", "a b"},
        {"\"\"x", "\"x", "\"x", ""},
        {"tail ", "tail ", "tail", "tail "},
        {"\"sel \" ", "sel \" ", "sel", "sel "},
        {"\"open", "open", "open", "ope"},
        {"\"", "", "", ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unquoteArgument(c.word), c.argument) << c.word;
        EXPECT_EQ(unquoteRestoreSelection(c.word), c.selection) << c.word;
        EXPECT_EQ(unquoteTrailerDomain(c.word), c.domain) << c.word;
    }
    // A word longer than the limit is cut to it, not refused: 40000 characters come back as
    // WORD_TEXT_LIMIT.
    EXPECT_EQ(unquoteArgument(std::string(40000, 'x')).size(), WORD_TEXT_LIMIT);
}

// Numbered words let a test tell which positions were taken: commandLine("-r", 2) is krels3 -r w1
// w2, a total of wordsAfter + 2.
std::vector<std::string> commandLine(const char* option, int wordsAfter) {
    std::vector<std::string> words = {"krels3", option};
    for (int i = 1; i <= wordsAfter; i++) words.push_back("w" + std::to_string(i));
    return words;
}

TEST(RestoreTrailer, RecognisedOnlyByTotalCount) {
    struct Case {
        const char* option;
        // Counts every word, the program name and the option included, unlike the counts given to
        // findOptionRow.
        int total;
    } cases[] = {{"-restore_s3", 6}, {"-rall", 9}, {"-r", 10}, {"-rold", 11}, {"-RNEW", 11}, {"-rbet", 12}};
    for (const Case& c : cases) {
        // Starts at 2, the program name and the option alone, and goes two past the largest count
        // that is recognised.
        for (int total = 2; total <= 14; total++) {
            std::vector<std::string> words = commandLine(c.option, total - 2);
            RestoreTrailer trailer;
            int taken = takeRestoreTrailer(&words, &trailer);
            if (total == c.total) {
                EXPECT_EQ(taken, 1) << c.option;
                EXPECT_TRUE(trailer.given);
                // For -r at 10 words, w6, w7 and w8 become domain, computer and database folder,
                // and the 7 words up to w5 stay.
                EXPECT_EQ((int)words.size(), total - 3);
                EXPECT_EQ(trailer.domain, "w" + std::to_string(total - 4));
                EXPECT_EQ(trailer.computer, "w" + std::to_string(total - 3));
                EXPECT_EQ(trailer.databaseFolder, "w" + std::to_string(total - 2));
            } else {
                // At any other count the words are left as they are, so an ordinary command is not
                // shortened by mistake.
                EXPECT_EQ(taken, 0) << c.option << " " << total;
                EXPECT_FALSE(trailer.given);
                EXPECT_EQ((int)words.size(), total);
            }
        }
    }
    // The restore rows then see their usual counts.
    std::vector<std::string> words = commandLine("-r", 8);
    // Ten words less the trailer leave seven, less program and option five, a count at which -r
    // has a row. Left in place, the eight words would find none.
    RestoreTrailer trailer;
    takeRestoreTrailer(&words, &trailer);
    EXPECT_NE(findOptionRow(words[1], (int)words.size() - 2), nullptr);
}

TEST(RestoreTrailer, WordsAreUnquotedAndNamesMustBePlain) {
    // Ten words in all, the count at which -r takes a trailer; each of the last three is quoted in
    // its own way.
    std::vector<std::string> words = {"krels3", "-r", "t", "s", "1", "M", "1", "\"dom1\"", "'pc1'", "\"/db folder/\""};
    RestoreTrailer trailer;
    ASSERT_EQ(takeRestoreTrailer(&words, &trailer), 1);
    EXPECT_EQ(trailer.domain, "dom1");
    EXPECT_EQ(trailer.computer, "pc1");
    EXPECT_EQ(trailer.databaseFolder, "/db folder/");

    // The quoted empty name is refused like the empty one, so the check comes after unquoting. The
    // folder word is under no such rule: it may hold slashes and spaces, as above.
    for (const char* bad : {"..", "a/b", "", "\"\""}) {
        std::vector<std::string> w = {"krels3", "-r", "t", "s", "1", "M", "1", bad, "pc1", "/db"};
        // -1 means that the count fits but a name is refused, as opposed to 0 for no trailer at
        // all. The trailer object still holds the earlier success, so this also shows that a
        // refusal clears given and leaves all ten words in place.
        EXPECT_EQ(takeRestoreTrailer(&w, &trailer), -1) << bad;
        EXPECT_FALSE(trailer.given);
        EXPECT_EQ(w.size(), 10u);
        std::vector<std::string> v = {"krels3", "-r", "t", "s", "1", "M", "1", "dom", bad, "/db"};
        EXPECT_EQ(takeRestoreTrailer(&v, &trailer), -1) << bad;
    }
}

// An unknown word still gets a throughput test of 1, like -test, whereas -vss, -impersonate and
// -settings set nothing.
TEST(RunValues, SetByOption) {
    struct Case {
        const char* option;
        int ini, verify, throughput;
    } cases[] = {
        {"-ini", 1, 0, 0},     {"-upload", 0, 1, 8},  {"-connect", 0, 1, 8}, {"-contains", 0, 1, 0},
        {"-storage", 0, 1, 1}, {"-checkdbs", 0, 1, 1}, {"-vss", 0, 0, 0},    {"-impersonate", 0, 0, 0},
        {"-test", 0, 0, 1},    {"-nonsense", 0, 0, 1}, {"-r", 0, 1, 8},      {"-settings", 0, 0, 0},
    };
    for (const Case& c : cases) {
        resetRunValues();
        // The class is passed in by the caller, so it has to come from the same option word.
        setOptionRunValues(c.option, isToolCommand(c.option));
        EXPECT_EQ(iniFromCommandLine, c.ini) << c.option;
        EXPECT_EQ(verifyDatabases, c.verify) << c.option;
        EXPECT_EQ(throughputTestMB, c.throughput) << c.option;
    }
    resetRunValues();
}

// Secrecy belongs to a position and not to the whole command: word 6 of -pwr is secret, word 3 is
// not. hasSecretWords answers for the option as a whole.
TEST(SecretWords, PositionsThatMayComeFromInput) {
    EXPECT_TRUE(isSecretWord("-pwe", 1));
    EXPECT_TRUE(isSecretWord("-PWR", 6));
    EXPECT_FALSE(isSecretWord("-pwr", 3));
    EXPECT_TRUE(isSecretWord("-comparekey", 2));
    EXPECT_FALSE(isSecretWord("-comparekey", 1));
    EXPECT_TRUE(isSecretWord("-drdb", 5));
    EXPECT_TRUE(isSecretWord("-dkey", 3));
    EXPECT_FALSE(isSecretWord("-enc", 1));
    EXPECT_TRUE(hasSecretWords("-pwp"));
    EXPECT_FALSE(hasSecretWords("-settings"));
}

TEST(UsageText, ExactShape) {
    const std::string& text = usageText();
    // Size, line count and line shapes are pinned, so any change to the usage text has to be
    // matched by new numbers here.
    EXPECT_EQ(text.size(), 4247u);
    std::vector<std::string> lines;
    size_t start = 0;
    // Cuts at each line feed and leaves start just past the last one; text after it would not
    // become a line, which is why start is compared with the full size next.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "every line ends in a line feed";
    ASSERT_EQ(lines.size(), 53u);
    EXPECT_EQ(lines.front().substr(0, 9), "options: ");
    // The closing line is 79 spaces, so it is also one of the padded lines counted below.
    EXPECT_EQ(lines.back(), std::string(79, ' '));

    int padded = 0, tabbed = 0;
    size_t longest = 0;
    for (const std::string& line : lines) {
        if (line.size() == 79) padded++;
        if (line.find('\t') != std::string::npos) tabbed++;
        longest = std::max(longest, line.size());
    }
    EXPECT_EQ(padded, 44);
    EXPECT_EQ(tabbed, 3);
    // Padding fills short lines up to 79 but does not limit them; the longest runs to 95.
    EXPECT_EQ(longest, 95u);
    EXPECT_NE(text.find("    -rbet dest sel YYYY-MM-DD+HH:MM:SS YYYY-MM-DD+HH:MM:SS recurse M|B overwrte {dom com dbdir}\n"),
              std::string::npos);
    EXPECT_NE(text.find("       (retrieve resore histories for every computer in this account into cache)\n"),
              std::string::npos);
}

}  // namespace
