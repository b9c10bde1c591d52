// The usage text. Its lines are padded with blanks to 79 columns, as the
// text has always been printed; longer synopsis lines run past that, and
// the lines of -perf and -vss carry the tabs they were written with.
#include "engine/usage.h"

#include "engine/options.h"
#include "foundation/text.h"

namespace {

// Builds the text shown to a user whose command line no handler takes, and the line that says what
// was wrong with it. A constant table holds the text row by row; the first request pads the rows
// and joins them into one string, which later requests share. The line about the refused option is
// made afresh for each call and depends on the dispatcher's command table, not on this one, so a
// change to the commands does not change the usage text by itself.
struct UsageLine {
    const char* text;
    // A minimum, counted in characters: longer text is neither cut nor padded. A tab counts as one
    // here but fills up to eight columns, hence the smaller widths below: the -vss note has 19
    // characters ending at column 32, and 66 - 19 = 47 blanks bring it to column 79.
    size_t width;  // padded with blanks to this many characters
};

constexpr size_t LINE_WIDTH = 79;
// At 81 characters this is already wider than LINE_WIDTH, so it prints without padding.
#define SELECTION_FILE_NOTE "       (if selection prefix is @ then it's a file and recurse is # of sels in it)"

const UsageLine usageLines[] = {
    {"options:", LINE_WIDTH},
    {"    -connect", LINE_WIDTH},
    {"       (test remote connections and measure throughput)", LINE_WIDTH},
    {"    -dec src dst", LINE_WIDTH},
    {"       (to decrypt src file/dir to dst file/dir)", LINE_WIDTH},
    {"    -email {write_to_email_debug.txt}", LINE_WIDTH},
    {"       (test email credentials)", LINE_WIDTH},
    {"    -support email", LINE_WIDTH},
    {"       (email logs and meta data to email address specified)", LINE_WIDTH},
    {"    -enc src dst", LINE_WIDTH},
    {"       (to encrypt src file/dir to dst file/dir)", LINE_WIDTH},
    {"    -firewall 0|1", LINE_WIDTH},
    {"       (tests all FQDNs and ports used by app, if 1 add EXE to Windows Firewall", LINE_WIDTH},
    {"    -net", LINE_WIDTH},
    {"       (enumerate network resources for debugging)", LINE_WIDTH},
    {"    -perf\t", LINE_WIDTH},
    {"\t(serial performance test on auxiliary and local vault)", 72},
    {"    -r destination selection recurse M|B overwrite {dom com dbdir}", LINE_WIDTH},
    {"       (restore latest version of files by Modify|Backup date)", LINE_WIDTH},
    {SELECTION_FILE_NOTE, LINE_WIDTH},
    {"    -rall destination selection recurse overwrite  {dom com dbdir}", LINE_WIDTH},
    {"       (restore EVERY version of files)", LINE_WIDTH},
    {SELECTION_FILE_NOTE, LINE_WIDTH},
    {"    -rbet dest sel YYYY-MM-DD+HH:MM:SS YYYY-MM-DD+HH:MM:SS recurse M|B overwrte {dom com dbdir}", LINE_WIDTH},
    {"       (restore latest version of files between both Modify|Backup dates)", LINE_WIDTH},
    {SELECTION_FILE_NOTE, LINE_WIDTH},
    {"    -reform", LINE_WIDTH},
    {"       (rebuild all DBs -- be sure to check to see it worked)", LINE_WIDTH},
    {"    -retrievehistory", LINE_WIDTH},
    {"       (retrieve resore histories for every computer in this account into cache)", LINE_WIDTH},
    {"    -rnew dest sel YYYY-MM-DD+HH:MM::SS recurse M|B overwrite {dom com dbdir}", LINE_WIDTH},
    {"       (restore latest version of files newer than  Modify|Backup date)", LINE_WIDTH},
    {SELECTION_FILE_NOTE, LINE_WIDTH},
    {"    -rold dest sel YYYY-MM-DD+HH:MM:SS recurse M|B overwrite {dom com dbdir}", LINE_WIDTH},
    {"       (restore latest version of files older than Modify|Backup date)", LINE_WIDTH},
    {SELECTION_FILE_NOTE, LINE_WIDTH},
    {"    -sel", LINE_WIDTH},
    {"       (test selections)", LINE_WIDTH},
    {"    -sha src", LINE_WIDTH},
    {"       (display SHA checksum for a file)", LINE_WIDTH},
    {"    -sqltest", LINE_WIDTH},
    {"       (test SQL credentials)", LINE_WIDTH},
    {"    -synclocal {0|1}", LINE_WIDTH},
    {"       (sync all vaults and optionally validate for missing blocks in storage)", LINE_WIDTH},
    {"    -testcommands", LINE_WIDTH},
    {"       (test before and after commands)", LINE_WIDTH},
    {"    -unzip zipfile {directory}", LINE_WIDTH},
    {"       (unzip archive into directory or current directory)", LINE_WIDTH},
    {"    -upload {0|1}", LINE_WIDTH},
    {"       (upload backups/shares, if '1' then force checksums on all files)", LINE_WIDTH},
    {"    -vss", LINE_WIDTH},
    {"       (test VSS)\t\t", 66},
    {"", LINE_WIDTH},
};

std::string buildUsageText() {
    std::string text;
    for (const UsageLine& line : usageLines) {
        std::string one = line.text;
        // The test must come first: the subtraction is unsigned and would wrap to a huge count for
        // a row longer than its width. "options:" has 8 characters and gets 71 blanks.
        if (one.size() < line.width) one.append(line.width - one.size(), ' ');
        text += one;
        text += '\n';
    }
    return text;
}

// Whether any row with a handler has the word, at some word count.
bool someCommandTakes(const std::string& option) {
    // A row without a handler does not count, so a word found only in such rows is reported as
    // unknown.
    for (const OptionRow& row : commandTable())
        if (row.handler && optionEquals(option, row.option)) return true;
    return false;
}

}  // namespace

// Does not check the word count itself; the caller must already know that no handler takes this
// one.
std::string optionNotTakenLine(const std::string& option, int wordsAfterOption) {
    std::string word = quotedInput(option);
    // The lookup needs the raw option, as the quoted form is only for printing.
    if (!someCommandTakes(option)) return strFormat("Unknown option [%s]\n", word.c_str());
    return strFormat("The option %s does not take %d word%s\n", word.c_str(), wordsAfterOption,
                     wordsAfterOption == 1 ? "" : "s");
}

const std::string& usageText() {
    // Built on the first call, once even if threads race, and the reference stays valid until the
    // program's statics are destroyed.
    static const std::string text = buildUsageText();
    return text;
}
