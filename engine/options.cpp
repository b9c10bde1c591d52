// The command table and the rules for reading command-line words.
#include "engine/options.h"

#include <strings.h>

#include <cstring>
#include <iterator>

#include "engine/handlers.h"
#include "foundation/phrases.h"
#include "foundation/platform.h"
#include "foundation/runvalues.h"
#include "foundation/text.h"

namespace {

// Single and double quotes count alike, so an opening quote of one kind may be closed by the
// other.
bool isQuote(char c) {
    return c == '\'' || c == '"';
}

// A text of exactly WORD_TEXT_LIMIT bytes stays whole; one byte more is dropped from the end.
std::string cutToLimit(std::string text) {
    if (text.size() > WORD_TEXT_LIMIT) text.resize(WORD_TEXT_LIMIT);
    return text;
}

// Removes one quote at most: a word that starts with two keeps the second. The empty test must
// come first, and a word that is just one quote becomes empty.
std::string skipLeadingQuote(const std::string& word) {
    return !word.empty() && isQuote(word[0]) ? word.substr(1) : word;
}

// How each engine command names its session.
constexpr SessionKind uploadSession = {false, "Upload", true, true, 5, "upload", STAGE_BEGINNING, true, true, false};
// Unlike an upload, this session starts at the scanning stage.
constexpr SessionKind selectionSession = {
    false, "Test Selections", true, false, 5, "test selections", STAGE_SCANNING, true, true, false};
// All the restore rows share this kind, including the handlerless -restore_s3.
constexpr SessionKind restoreSession = {true, "Download", true, false, 6, "download", STAGE_BEGINNING, true, true, false};
constexpr SessionKind connectSession = {
    false, "Test Connection", false, false, 0, "test connection", STAGE_BEGINNING, true, true, false};
// The sole kind whose stage is STAGE_COMPLETED from the start.
constexpr SessionKind storageSession = {
    false, "Recalculate Storage", false, false, 0, "initialize", STAGE_COMPLETED, false, true, false};
constexpr SessionKind syncSession = {
    false, "Synchronize Vaults", true, false, 0, "sync", STAGE_BEGINNING, true, true, false};
// Shown under the general name "Other"; the short word "checkDBs" is what sets it apart from the
// other kinds of that name.
constexpr SessionKind checkSession = {false, "Other", false, false, 0, "checkDBs", STAGE_BEGINNING, true, true, false};
constexpr SessionKind retrieveSession = {
    false, "Retrieve Backup History", true, false, 0, "retrievehistory", STAGE_BEGINNING, false, false, false};
constexpr SessionKind querySession = {
    false, "Query for Computers with Backup History", true, false, 0, "query", STAGE_BEGINNING, true, false, false};
constexpr SessionKind historySession = {false, "Other", true, false, 0, "history", STAGE_BEGINNING, true, false, true};
constexpr SessionKind flushSession = {false, "Other", false, false, 0, "flush", STAGE_BEGINNING, true, true, false};
// The fallback of sessionKindOf for rows without a session and for unknown words, so its texts
// must suit any command.
constexpr SessionKind otherSession = {false, "Other", false, false, 0, "other", STAGE_BEGINNING, true, true, false};

// Short names that keep each table row on one line; the values are the option flags themselves and
// can be combined with |.
constexpr unsigned CHECKS = OPT_CHECKS_DATABASES;
constexpr unsigned UNTIMED = OPT_UNTIMED;
constexpr unsigned HEAVY = OPT_HEAVY;
constexpr unsigned MAKES_GONE_VAULT = OPT_MAKES_GONE_VAULT;
constexpr unsigned TAKES_BACK = OPT_TAKES_BACK_ROWS;
constexpr SecretWords PLAIN = {false, {0, 0}};
// Positions count from 1 at the first word after the option: secretAt(5, 6) hides the fifth and
// sixth. A second value of 0 means there is no second secret word.
constexpr SecretWords secretAt(int first, int second = 0) {
    return {true, {first, second}};
}

// One row per command word, in no order that matters: a word has one row.
// The rows without a handler are words the engine knows and runs nothing
// for, which take the run of their class and print the usage text.
constexpr OptionRow commandRows[] = {
    // option, words min and max, class, handler, flags, trailer, session, secrets
    {"-enc", 2, 2, 'T', handleEnc, UNTIMED, 0, nullptr, PLAIN},
    {"-comparekey", 2, 2, 'T', handleCompareKey, 0, 0, nullptr, secretAt(2)},
    {"-dec", 2, 2, 'T', handleDec, UNTIMED, 0, nullptr, PLAIN},
    {"-genmb", 2, 2, 'T', handleGenmb, UNTIMED, 0, nullptr, PLAIN},
    {"-sha", 1, 1, 'T', handleSha, UNTIMED, 0, nullptr, PLAIN},
    {"-unzip", 1, 2, 'T', handleUnzip, UNTIMED, 0, nullptr, PLAIN},
    {"-support", 1, 1, 'T', handleSupport, 0, 0, nullptr, PLAIN},
    {"-email", 0, 1, 'T', handleEmail, 0, 0, nullptr, PLAIN},
    {"-contains", 1, 1, 'T', handleContains, CHECKS, 0, nullptr, PLAIN},
    {"-db", 1, 1, 'T', handleDb, 0, 0, nullptr, PLAIN},
    {"-dkey", 3, 3, 'T', handleDkey, 0, 0, nullptr, secretAt(3)},
    {"-ini", 7, 7, 'T', handleIni, 0, 0, nullptr, PLAIN},
    {"-drdb", 5, 5, 'T', handleDrdb, 0, 0, nullptr, secretAt(5)},
    {"-validateBlocks", 0, ANY_WORD_COUNT, 'E', handleValidateBlocks, 0, 0, nullptr, PLAIN},
    {"-servDB", 0, ANY_WORD_COUNT, 'E', handleServDB, 0, 0, nullptr, PLAIN},
    {"-r", 5, 5, 'E', handleRestoreLatest, CHECKS | HEAVY, 10, &restoreSession, PLAIN},
    {"-rall", 4, 4, 'E', handleRestoreAll, CHECKS | HEAVY, 9, &restoreSession, PLAIN},
    {"-rold", 6, 6, 'E', handleRestoreOlder, CHECKS | HEAVY, 11, &restoreSession, PLAIN},
    {"-rnew", 6, 6, 'E', handleRestoreNewer, CHECKS | HEAVY, 11, &restoreSession, PLAIN},
    {"-rbet", 7, 7, 'E', handleRestoreBetween, CHECKS | HEAVY, 12, &restoreSession, PLAIN},
    {"-date", 2, 2, 'E', handleDate, 0, 0, nullptr, PLAIN},
    {"-legal", 0, 0, 'T', handleLegal, 0, 0, nullptr, PLAIN},
    {"-GUI", 0, 0, 'T', handleGUI, 0, 0, nullptr, PLAIN},
    {"-perf", 0, 0, 'T', handlePerf, 0, 0, nullptr, PLAIN},
    {"-reform", 0, 0, 'T', handleReform, 0, 0, nullptr, PLAIN},
    {"-history", 0, 0, 'T', handleHistory, 0, 0, nullptr, PLAIN},
    {"-net", 0, 0, 'T', handleNet, 0, 0, nullptr, PLAIN},
    {"-plugins", 0, 0, 'E', handlePlugins, UNTIMED, 0, nullptr, PLAIN},
    {"-connect", 0, 0, 'E', handleConnect, CHECKS | HEAVY, 0, &connectSession, PLAIN},
    {"-storage", 0, 1, 'E', handleStorage, CHECKS, 0, &storageSession, PLAIN},
    {"-upload", 0, 1, 'E', handleUpload, CHECKS | HEAVY | TAKES_BACK, 0, &uploadSession, PLAIN},
    {"-test", 0, 0, 'E', handleTest, 0, 0, nullptr, PLAIN},
    {"-sel", 0, 0, 'E', handleSel, CHECKS, 0, &selectionSession, PLAIN},
    {"-testcommands", 0, 0, 'T', handleTestCommands, 0, 0, nullptr, PLAIN},
    {"-sqltest", 0, 0, 'T', handleSqlTest, 0, 0, nullptr, PLAIN},
    {"-vss", 0, 0, 'E', handleVss, UNTIMED, 0, nullptr, PLAIN},
    {"-pwe", 1, 1, 'T', handlePwe, 0, 0, nullptr, secretAt(1)},
    {"-pwk", 1, 1, 'T', handlePwk, 0, 0, nullptr, secretAt(1)},
    {"-pwq", 2, 2, 'T', handlePwq, 0, 0, nullptr, secretAt(1, 2)},
    {"-ident", 3, 3, 'T', handleIdent, 0, 0, nullptr, PLAIN},
    {"-pwp", 6, 6, 'T', handlePwp, 0, 0, nullptr, secretAt(0)},
    {"-pwr", 10, 11, 'T', handlePwr, 0, 0, nullptr, secretAt(5, 6)},
    {"-checkupgrade", 0, 1, 'T', handleCheckUpgrade, 0, 0, nullptr, PLAIN},
    {"-forceupgrade", 0, 0, 'T', handleForceUpgrade, 0, 0, nullptr, PLAIN},
    {"-upgrade", 0, 0, 'T', handleUpgrade, 0, 0, nullptr, PLAIN},
    {"-sync", 0, 1, 'E', handleSync, CHECKS | HEAVY | MAKES_GONE_VAULT | TAKES_BACK, 0, &syncSession, PLAIN},
    {"-cleanupvaults", 0, 0, 'E', handleCleanupVaults, CHECKS | TAKES_BACK, 0, &syncSession, PLAIN},
    {"-checkDBs", 0, 0, 'E', handleCheckDBs, CHECKS, 0, &checkSession, PLAIN},
    {"-synclocal", 0, 1, 'E', handleSyncLocal, CHECKS | MAKES_GONE_VAULT | TAKES_BACK, 0, &syncSession, PLAIN},
    {"-querymachines", 0, 0, 'E', handleQueryMachines, 0, 0, &querySession, PLAIN},
    {"-retrievehistory", 0, 0, 'E', handleRetrieveHistory, 0, 0, &retrieveSession, PLAIN},
    {"-resetall", 0, 0, 'E', handleResetAll, 0, 0, &historySession, PLAIN},
    {"-impersonate", 2, 2, 'E', handleImpersonate, UNTIMED, 0, &historySession, PLAIN},
    {"-pws", 1, 1, 'T', handlePws, 0, 0, nullptr, secretAt(1)},
    {"-pwz", 1, 1, 'T', handlePwz, 0, 0, nullptr, secretAt(1)},
    {"-register", 1, 1, 'T', handleRegister, 0, 0, nullptr, PLAIN},
    {"-firewall", 1, 1, 'T', handleFirewall, 0, 0, nullptr, PLAIN},
    {"-flush", 2, 2, 'E', handleFlush, 0, 0, &flushSession, PLAIN},
    {"-dump", 1, 1, 'T', handleDump, 0, 0, nullptr, secretAt(1)},
    {"-keys", 1, 1, 'T', handleKeys, 0, 0, nullptr, secretAt(1)},
    {"-settings", 2, 2, 'T', handleSettings, 0, 0, nullptr, PLAIN},
    // Known words that run nothing here: a tool word loads the settings
    // without the preamble, -restore_s3 runs the preamble of a restore.
    {"-querynet", 0, 0, 'T', nullptr, 0, 0, nullptr, PLAIN},
    {"-vhdx", 0, 0, 'T', nullptr, 0, 0, nullptr, PLAIN},
    {"-ostrel", 0, 0, 'T', nullptr, 0, 0, nullptr, PLAIN},
    {"-revavatest", 0, 0, 'T', nullptr, 0, 0, nullptr, PLAIN},
    {"-restore_image", 0, 0, 'T', nullptr, 0, 0, nullptr, PLAIN},
    {"-restore_s3_options", 0, 0, 'T', nullptr, 0, 0, nullptr, PLAIN},
    {"-restore_s3_buckets", 0, 0, 'T', nullptr, 0, 0, nullptr, PLAIN},
    {"-restore_s3_create_key", 0, 0, 'T', nullptr, 0, 0, nullptr, PLAIN},
    {"-restore_s3", 0, 0, 'E', nullptr, CHECKS | HEAVY, 6, &restoreSession, PLAIN},
};

// The row of an option, whatever its word count; null for an unknown word.
const OptionRow* rowOf(const std::string& option) {
    // The first match is the only one, because each word has a single row. Rows without a handler
    // are found too, unlike in findOptionRow.
    for (const OptionRow& row : commandRows)
        if (optionEquals(option, row.option)) return &row;
    return nullptr;
}

// An unknown word has no flags, so each flag test on it reads as not set.
unsigned flagsOf(const std::string& option) {
    const OptionRow* row = rowOf(option);
    return row ? row->flags : 0;
}

}  // namespace

// Letter case is ignored, so "-gui" matches "-GUI". The size is compared as well because
// strcasecmp stops at a zero byte and would accept a word with more text behind one.
bool optionEquals(const std::string& word, const char* option) {
    return word.size() == strlen(option) && strcasecmp(word.c_str(), option) == 0;
}

// Looks at the class alone: "-vhdx" is a tool command although it has no handler, while an unknown
// word is not one.
bool isToolCommand(const std::string& option) {
    const OptionRow* row = rowOf(option);
    return row && row->commandClass == 'T';
}

// Drops one quote in front but every quote at the end, so 'data'" becomes data.
std::string unquoteArgument(const std::string& word) {
    std::string text = skipLeadingQuote(word);
    while (!text.empty() && isQuote(text.back())) text.pop_back();
    // Cut after the quotes are gone, so that they do not use up part of the limit.
    return cutToLimit(std::move(text));
}

// Differs from unquoteArgument at the end of the word: double quotes and spaces go, but a single
// quote stays, since a file name may end in one. The word "notes' " with its double quotes becomes
// notes'.
std::string unquoteRestoreSelection(const std::string& word) {
    std::string text = skipLeadingQuote(word);
    while (!text.empty() && (text.back() == '"' || text.back() == ' ')) text.pop_back();
    return cutToLimit(std::move(text));
}

// Here a leading quote is taken as half of a pair: the last character is removed along with it,
// without a look at what it is. "WORK" in quotes gives WORK, and quotes still left at the end are
// then removed.
std::string unquoteTrailerDomain(const std::string& word) {
    std::string text = word;
    if (!text.empty() && isQuote(text[0])) {
        text.erase(0, 1);
        // A word of one lone quote is empty by now, and pop_back on an empty string is undefined.
        if (!text.empty()) text.pop_back();
    }
    while (!text.empty() && isQuote(text.back())) text.pop_back();
    return cutToLimit(std::move(text));
}

// The count covers the whole command line: program, option, the option's own words and the three
// trailer words. For -r that is 1 + 1 + 5 + 3 = 10. 0 means the option takes no trailer.
int restoreTrailerWordCount(const std::string& option) {
    const OptionRow* row = rowOf(option);
    return row ? row->trailerWords : 0;
}

// Returns 1 when a trailer was taken off the words, 0 when there is none and -1 when its domain or
// computer is refused. The trailer is reset first, so it never keeps values from an earlier call,
// and the words change only when 1 is returned.
int takeRestoreTrailer(std::vector<std::string>* words, RestoreTrailer* trailer) {
    *trailer = RestoreTrailer();
    // The option is word 1, after the program's name, so it can be read only when there are two
    // words.
    if (words->size() < 2) return 0;
    int count = restoreTrailerWordCount((*words)[1]);
    // Only the exact total counts as a trailer: -r with 10 words has one, while -r with 7 words
    // goes on unchanged as a plain restore.
    if (count == 0 || (int)words->size() != count) return 0;

    // The domain and computer become folder names under the cache; a word
    // that would climb out of it is not taken as a trailer.
    std::string domain = unquoteTrailerDomain((*words)[count - 3]);
    // For -r, with a count of 10, the domain is word 7, the computer word 8 and the database
    // folder word 9.
    std::string computer = unquoteArgument((*words)[count - 2]);
    // Tested after unquoting, on the very text that would be used as a folder name, and before
    // anything is stored in the trailer.
    if (!isPlainName(domain) || !isPlainName(computer)) return -1;

    trailer->given = true;
    trailer->domain = domain;
    trailer->computer = computer;
    trailer->databaseFolder = unquoteArgument((*words)[count - 1]);
    // Leaves the command as if no trailer had been given: -r goes from 10 words to 7, five of them
    // after the option, which is what its row requires in findOptionRow.
    words->resize(count - 3);
    return 1;
}

// The flag is turned round here: -sync and -synclocal give false, every other word gives true,
// unknown ones included.
bool leavesGoneLocalVault(const std::string& option) {
    return (flagsOf(option) & OPT_MAKES_GONE_VAULT) == 0;
}

// True for -upload, -sync, -cleanupvaults and -synclocal, whose rows carry the flag.
bool takesBackSetAsideRows(const std::string& option) {
    return (flagsOf(option) & OPT_TAKES_BACK_ROWS) != 0;
}

// Sets three run-wide values from the option. Each call writes all three, so nothing is left over
// from an earlier option; code that reads them has to run after this.
void setOptionRunValues(const std::string& option, bool toolCommand) {
    iniFromCommandLine = optionEquals(option, "-ini") ? 1 : 0;
    unsigned flags = flagsOf(option);
    verifyDatabases = (flags & OPT_CHECKS_DATABASES) ? 1 : 0;
    // The order decides: a tool command gets 0 whatever its flags, and untimed wins over heavy. So
    // -contains gets 0 although it checks the databases, -plugins 0, -upload 8 and -sel 1.
    if (toolCommand || (flags & OPT_UNTIMED))
        throughputTestMB = 0;
    else if (flags & OPT_HEAVY)
        throughputTestMB = 8;
    else
        throughputTestMB = 1;
}

// A view of the static table, valid for the whole run. It includes the rows without a handler, so
// a caller must test the handler before calling it.
std::span<const OptionRow> commandTable() {
    return commandRows;
}

// Finds the row to run, with both word limits inclusive: -pwr takes 10 or 11 words, and with 9 or
// 12 the answer is null.
const OptionRow* findOptionRow(const std::string& option, int wordsAfterOption) {
    for (const OptionRow& row : commandRows) {
        // Words known but not run are passed over here, so they end in the same null as an unknown
        // word.
        if (!row.handler || !optionEquals(option, row.option)) continue;
        if (wordsAfterOption < row.minWords) continue;
        // ANY_WORD_COUNT is a marker and not a size, so it has to be ruled out before the count is
        // compared with it.
        if (row.maxWords != ANY_WORD_COUNT && wordsAfterOption > row.maxWords) continue;
        return &row;
    }
    // Null does not tell an unknown word from a wrong word count or a row without a handler.
    return nullptr;
}

// The reference is to a constant with static lifetime, so callers may keep it. A known word
// without a session, such as -date, gets otherSession.
const SessionKind& sessionKindOf(const std::string& option) {
    const OptionRow* row = rowOf(option);
    return row && row->session ? *row->session : otherSession;
}

// Goes by the word alone and not by the word count, so a command typed with too many or too few
// words is still known to hold secrets.
bool hasSecretWords(const std::string& option) {
    const OptionRow* row = rowOf(option);
    return row && row->secrets.hidden;
}

// The position counts from 1 after the option. For -pwq, 1 and 2 are secret and 3 is not.
// Positions of 0 or less are turned away first, because 0 also fills the unused second slot and
// would match it.
bool isSecretWord(const std::string& option, int position) {
    const OptionRow* row = rowOf(option);
    if (!row || !row->secrets.hidden || position <= 0) return false;
    return row->secrets.positions[0] == position || row->secrets.positions[1] == position;
}
