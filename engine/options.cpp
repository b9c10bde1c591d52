// The option table and the rules for reading command-line words.
#include "engine/options.h"

#include <strings.h>

#include <cstring>

#include "engine/handlers.h"
#include "foundation/platform.h"
#include "foundation/runvalues.h"
#include "foundation/text.h"

namespace {

bool isQuote(char c) {
    return c == '\'' || c == '"';
}

std::string cutToLimit(std::string text) {
    if (text.size() > WORD_TEXT_LIMIT) text.resize(WORD_TEXT_LIMIT);
    return text;
}

std::string skipLeadingQuote(const std::string& word) {
    return !word.empty() && isQuote(word[0]) ? word.substr(1) : word;
}

bool isOneOf(const std::string& option, const char* const* list) {
    for (; *list; list++)
        if (optionEquals(option, *list)) return true;
    return false;
}

const char* const toolCommands[] = {
    "-pwe", "-pwp", "-pwr", "-pwq", "-dec", "-unzip", "-dkey", "-sha", "-comparekey", "-drdb",
    "-dump", "-keys", "-enc", "-email", "-support", "-firewall", "-db", "-contains", "-sqltest",
    "-testcommands", "-legal", "-GUI", "-perf", "-reform", "-net", "-history", "-querynet",
    "-vhdx", "-pws", "-pwz", "-pwk", "-register", "-ident", "-upgrade", "-checkupgrade",
    "-forceupgrade", "-ini", "-genmb", "-ostrel", "-settings", "-revavatest", "-restore_image",
    "-restore_s3_options", "-restore_s3_buckets", "-restore_s3_create_key", nullptr,
};

// Options whose catalogue databases are opened with a consistency check.
const char* const verifyingCommands[] = {
    "-upload", "-sel", "-r", "-contains", "-rall", "-rold", "-rnew", "-rbet", "-restore_s3",
    "-connect", "-storage", "-sync", "-cleanupvaults", "-checkDBs", "-synclocal", nullptr,
};

// Engine commands that skip the throughput tests.
const char* const untimedCommands[] = {
    "-impersonate", "-dec", "-enc", "-vss", "-sha", "-genmb", "-unzip", "-plugins", nullptr,
};

// Commands that measure throughput with a larger test file.
const char* const heavyCommands[] = {
    "-upload", "-r", "-rall", "-rold", "-rnew", "-rbet", "-restore_s3", "-sync", "-connect", nullptr,
};

struct TrailerCount {
    const char* option;
    int words;
};
const TrailerCount trailerCounts[] = {
    {"-restore_s3", 6}, {"-rall", 9}, {"-r", 10}, {"-rold", 11}, {"-rnew", 11}, {"-rbet", 12},
};

// Rows are tried in this order; the first whose option and word count
// match runs.
const OptionRow optionRows[] = {
    {"-enc", 2, 2, 'T', handleEnc},
    {"-comparekey", 2, 2, 'T', handleCompareKey},
    {"-dec", 2, 2, 'T', handleDec},
    {"-genmb", 2, 2, 'T', handleGenmb},
    {"-sha", 1, 1, 'T', handleSha},
    {"-unzip", 1, 2, 'T', handleUnzip},
    {"-support", 1, 1, 'T', handleSupport},
    {"-email", 0, 1, 'T', handleEmail},
    {"-contains", 1, 1, 'T', handleContains},
    {"-db", 1, 1, 'T', handleDb},
    {"-dkey", 3, 3, 'T', handleDkey},
    {"-ini", 7, 7, 'T', handleIni},
    {"-drdb", 5, 5, 'T', handleDrdb},
    {"-validateBlocks", 0, ANY_WORD_COUNT, 'E', handleValidateBlocks},
    {"-servDB", 0, ANY_WORD_COUNT, 'E', handleServDB},
    {"-r", 5, 5, 'E', handleRestoreLatest},
    {"-rall", 4, 4, 'E', handleRestoreAll},
    {"-rold", 6, 6, 'E', handleRestoreOlder},
    {"-rnew", 6, 6, 'E', handleRestoreNewer},
    {"-rbet", 7, 7, 'E', handleRestoreBetween},
    {"-date", 2, 2, 'E', handleDate},
    {"-legal", 0, 0, 'T', handleLegal},
    {"-GUI", 0, 0, 'T', handleGUI},
    {"-perf", 0, 0, 'T', handlePerf},
    {"-reform", 0, 0, 'T', handleReform},
    {"-history", 0, 0, 'T', handleHistory},
    {"-net", 0, 0, 'T', handleNet},
    {"-plugins", 0, 0, 'E', handlePlugins},
    {"-connect", 0, 0, 'E', handleConnect},
    {"-storage", 0, 1, 'E', handleStorage},
    {"-upload", 0, 1, 'E', handleUpload},
    {"-test", 0, 0, 'E', handleTest},
    {"-sel", 0, 0, 'E', handleSel},
    {"-testcommands", 0, 0, 'T', handleTestCommands},
    {"-sqltest", 0, 0, 'T', handleSqlTest},
    {"-vss", 0, 0, 'E', handleVss},
    {"-pwe", 1, 1, 'T', handlePwe},
    {"-pwk", 1, 1, 'T', handlePwk},
    {"-pwq", 2, 2, 'T', handlePwq},
    {"-ident", 3, 3, 'T', handleIdent},
    {"-pwp", 6, 6, 'T', handlePwp},
    {"-pwr", 10, 11, 'T', handlePwr},
    {"-checkupgrade", 0, 1, 'T', handleCheckUpgrade},
    {"-forceupgrade", 0, 0, 'T', handleForceUpgrade},
    {"-upgrade", 0, 0, 'T', handleUpgrade},
    {"-sync", 0, 1, 'E', handleSync},
    {"-cleanupvaults", 0, 0, 'E', handleCleanupVaults},
    {"-checkDBs", 0, 0, 'E', handleCheckDBs},
    {"-synclocal", 0, 1, 'E', handleSyncLocal},
    {"-querymachines", 0, 0, 'E', handleQueryMachines},
    {"-retrievehistory", 0, 0, 'E', handleRetrieveHistory},
    {"-resetall", 0, 0, 'E', handleResetAll},
    {"-impersonate", 2, 2, 'E', handleImpersonate},
    {"-pws", 1, 1, 'T', handlePws},
    {"-pwz", 1, 1, 'T', handlePwz},
    {"-register", 1, 1, 'T', handleRegister},
    {"-firewall", 1, 1, 'T', handleFirewall},
    {"-flush", 2, 2, 'E', handleFlush},
    {"-dump", 1, 1, 'T', handleDump},
    {"-keys", 1, 1, 'T', handleKeys},
    {"-settings", 2, 2, 'T', handleSettings},
};

// Secret words by option: the positions (from 1) that may be read from
// the standard input. Every word of these options is kept out of the log.
struct SecretWords {
    const char* option;
    int positions[2];  // 0: unused
};
const SecretWords secretWords[] = {
    {"-pwe", {1, 0}},  {"-pwk", {1, 0}}, {"-pws", {1, 0}},  {"-pwz", {1, 0}},
    {"-pwq", {1, 2}},  {"-pwr", {5, 6}}, {"-pwp", {0, 0}},  {"-dump", {1, 0}},
    {"-keys", {1, 0}}, {"-dkey", {3, 0}}, {"-drdb", {5, 0}}, {"-comparekey", {2, 0}},
};

const SecretWords* findSecretWords(const std::string& option) {
    for (const SecretWords& s : secretWords)
        if (optionEquals(option, s.option)) return &s;
    return nullptr;
}

}  // namespace

bool optionEquals(const std::string& word, const char* option) {
    return word.size() == strlen(option) && strcasecmp(word.c_str(), option) == 0;
}

bool isToolCommand(const std::string& option) {
    return isOneOf(option, toolCommands);
}

std::string unquoteArgument(const std::string& word) {
    std::string text = skipLeadingQuote(word);
    while (!text.empty() && isQuote(text.back())) text.pop_back();
    return cutToLimit(std::move(text));
}

std::string unquoteRestoreSelection(const std::string& word) {
    std::string text = skipLeadingQuote(word);
    while (!text.empty() && (text.back() == '"' || text.back() == ' ')) text.pop_back();
    return cutToLimit(std::move(text));
}

std::string unquoteTrailerDomain(const std::string& word) {
    std::string text = word;
    if (!text.empty() && isQuote(text[0])) {
        text.erase(0, 1);
        if (!text.empty()) text.pop_back();
    }
    while (!text.empty() && isQuote(text.back())) text.pop_back();
    return cutToLimit(std::move(text));
}

int restoreTrailerWordCount(const std::string& option) {
    for (const TrailerCount& t : trailerCounts)
        if (optionEquals(option, t.option)) return t.words;
    return 0;
}

int takeRestoreTrailer(std::vector<std::string>* words, RestoreTrailer* trailer) {
    *trailer = RestoreTrailer();
    if (words->size() < 2) return 0;
    int count = restoreTrailerWordCount((*words)[1]);
    if (count == 0 || (int)words->size() != count) return 0;

    // The domain and computer become folder names under the cache; a word
    // that would climb out of it is not taken as a trailer.
    std::string domain = unquoteTrailerDomain((*words)[count - 3]);
    std::string computer = unquoteArgument((*words)[count - 2]);
    if (!isPlainName(domain) || !isPlainName(computer)) return -1;

    trailer->given = true;
    trailer->domain = domain;
    trailer->computer = computer;
    trailer->databaseFolder = unquoteArgument((*words)[count - 1]);
    words->resize(count - 3);
    return 1;
}

void setOptionRunValues(const std::string& option, bool toolCommand) {
    iniFromCommandLine = optionEquals(option, "-ini") ? 1 : 0;
    verifyDatabases = isOneOf(option, verifyingCommands) ? 1 : 0;
    if (toolCommand || isOneOf(option, untimedCommands))
        throughputTestMB = 0;
    else if (isOneOf(option, heavyCommands))
        throughputTestMB = 8;
    else
        throughputTestMB = 1;
}

std::span<const OptionRow> optionTable() {
    return optionRows;
}

const OptionRow* findOptionRow(const std::string& option, int wordsAfterOption) {
    for (const OptionRow& row : optionRows) {
        if (!optionEquals(option, row.option)) continue;
        if (wordsAfterOption < row.minWords) continue;
        if (row.maxWords != ANY_WORD_COUNT && wordsAfterOption > row.maxWords) continue;
        return &row;
    }
    return nullptr;
}

bool hasSecretWords(const std::string& option) {
    return findSecretWords(option) != nullptr;
}

bool isSecretWord(const std::string& option, int position) {
    const SecretWords* s = findSecretWords(option);
    if (!s || position <= 0) return false;
    return s->positions[0] == position || s->positions[1] == position;
}
