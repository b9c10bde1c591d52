#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "foundation/settings_keys_int.h"
#include "support/test_support.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetLogger();
        freeINI(&ctx);
        applyINIDefaults(&ctx);
        ctx.brand = "krels3";
        ctx.path = dir.path();
        logPath = dir.file("run.html");
        setLogPath(logPath);
        setLogFatalFlag(&ctx);
    }
    void TearDown() override { resetLogger(); }

    // Parses `text` as the settings file and returns parseINI's result.
    int parse(const std::string& text) {
        writeFile(iniPath(), text);
        return parseINI(&ctx, &ctx, iniPath().c_str());
    }
    std::string iniPath() const { return settingsFilePath(&ctx); }
    std::string log() const { return readFile(logPath); }

    TempDir dir;
    EngineContext ctx;
    std::string logPath;
};

// The numbers each numeric setting is tried with: 0, -1, the largest its
// range takes and one past it, the ends of an int, and an administrator's
// "for ever".
std::vector<long long> triedNumbers(const NumberRange& range) {
    std::vector<long long> numbers = {0, -1, range.max, INT_MAX, INT_MIN, 99999999};
    if (range.max < INT_MAX) numbers.push_back((long long)range.max + 1);
    return numbers;
}

// Whether a range takes the number, as the rows say it: a clamping range
// takes every number, a range by size the number's size, a range whose
// top holds every larger value those too.
bool rangeTakes(const NumberRange& range, long long number) {
    if (range.clamps) return true;
    long long size = range.bySize && number < 0 ? -number : number;
    return size >= range.min && (size <= range.max || range.pastTopIsTop);
}

// What a setting holds of a number its range takes.
long long storedOf(const NumberRange& range, long long number) {
    long long size = range.bySize && number < 0 ? -number : number;
    if (range.pastTopIsTop && size > range.max) return number < 0 ? -(long long)range.max : range.max;
    return range.clamps ? std::clamp<long long>(number, range.min, range.max) : number;
}

// What the settings hold of a numeric row (megabytes for a size).
long long heldNumber(const settingkeys::KeyDef& def, const EngineSettings& s) {
    return def.number ? s.*def.number : (long long)(s.*def.bytes / 1048576);
}

// The rows of the settings table whose value is a number.
std::vector<const settingkeys::KeyDef*> numericRows() {
    std::vector<const settingkeys::KeyDef*> rows;
    for (size_t i = 0; i < settingkeys::keyTableSize; i++)
        if (settingkeys::takesNumber(settingkeys::keyTable[i])) rows.push_back(&settingkeys::keyTable[i]);
    return rows;
}

struct ValueCase {
    std::string text;
    int result;
    std::function<bool(const EngineContext&)> check;
};

TEST_F(SettingsTest, KeysValuesRangesAndErrorCounts) {
    const ValueCase cases[] = {
        {"compression = 12", -101, [](auto& c) { return c.compression == 5; }},
        {"Compression = 3", 0, [](auto& c) { return c.compression == 3; }},
        {"compress = 3", 0, [](auto& c) { return c.compression == 3; }},
        {"retention = -7", 0, [](auto& c) { return c.retention == 7; }},
        {"retention = 0", -101, [](auto& c) { return c.retention == 30; }},
        {"inactivity = 1", 0, [](auto& c) { return c.inactivity == 4; }},
        {"inactivity = 500", 0, [](auto& c) { return c.inactivity == 168; }},
        {"logdays = 0", -101, [](auto& c) { return c.logdays == -1; }},
        {"logdays = -3", 0, [](auto& c) { return c.logdays == -3; }},
        {"nodata = -1", -101, [](auto& c) { return c.nodata == 0; }},
        {"noconnect=-2", -101, [](auto& c) { return c.noconnect == 0; }},
        {"quotamb = -5", -101, [](auto& c) { return c.quotamb == 0; }},
        {"fileage = 25", -101, [](auto& c) { return c.fileage == 4; }},
        {"versions = -1", -101, [](auto& c) { return c.versions == 0; }},
        {"monfri = 25.10", -101, [](auto& c) { return c.monfriHour == 25 && c.monfriMinute == 10; }},
        {"pausesatsun = 7.45", 0, [](auto& c) { return c.pausesatsunHour == 7 && c.pausesatsunMinute == 45; }},
        {"waituntil = 31/12/2020", 0,
         [](auto& c) { return c.waituntilDay == 31 && c.waituntilMonth == 12 && c.waituntilYear == 2020; }},
        {"waituntil = 32/13/2020", -101, [](auto& c) { return c.waituntilDay == 32 && c.waituntilMonth == 13; }},
        {"waituntil = 2020", -101, [](auto& c) { return c.waituntilYear == 2000; }},
        {"weekdays = 1,2", -101,
         [](auto& c) { return c.weekdays == std::array<uint8_t, 7>{0, 1, 1, 0, 0, 0, 0}; }},
        {"weekend = 0x6", -101, [](auto& c) { return c.weekend == std::array<uint8_t, 7>{1, 0, 0, 0, 0, 0, 1}; }},
        {"vault = 'C:\\backup'", 0, [](auto& c) { return c.vault == "\\\\?\\C:\\backup"; }},
        {"before = \"/bin/run it\" ", 0, [](auto& c) { return c.before == "/bin/run it"; }},
        {"log = /var/log/x", 0, [](auto& c) { return c.logs == "/var/log/x"; }},
        {"port = 0", 0, [](auto& c) { return c.portablekey == 0; }},
        {"restore = 1", 0, [](auto& c) { return c.restoreemptyfolders == 1; }},
        {"= Acme", 0, [](auto& c) { return c.organization == "Acme"; }},
        {"backupkeys = 0", 0, [](auto& c) { return c.hidekeys == 1; }},
        {"backupkeys = 5", 0, [](auto& c) { return c.hidekeys == 0; }},
        {"keepfreemb = 2", 0, [](auto& c) { return c.keepfreemb == 2097152ULL; }},
        {"powersoftwo = 0\nkeepfreemb = 2", 0, [](auto& c) { return c.keepfreemb == 2000000ULL; }},
        {"localfirstly = 0", 0, [](auto& c) { return c.localfirst == 0; }},
        {"threads 3", 0, [](auto& c) { return c.threads == 3; }},
        {"smtp_user = " + std::string(600, 'u'), 0, [](auto& c) { return c.smtp_user.size() == 512; }},
        {"masterkeychar = %", 0, [](auto& c) { return c.masterkeychar == '%'; }},
        {"masterkeychar = ab", -101, [](auto& c) { return c.masterkeychar == '#'; }},
    };
    for (const ValueCase& tc : cases) {
        SetUp();
        EXPECT_EQ(parse(tc.text + "\n"), tc.result) << tc.text;
        EXPECT_TRUE(tc.check(ctx)) << tc.text;
    }
}

// Every numeric setting has a range, the values the engine can compute
// with: a number inside is stored (a clamping range keeps the nearest end,
// a range by size takes a negative number as its row reads it), one
// outside is an Error that names the key, and the setting then holds a
// value of its range.
TEST_F(SettingsTest, EveryNumberIsStoredOrRefusedAsItsRangeSays) {
    for (const settingkeys::KeyDef* def : numericRows()) {
        const NumberRange& range = def->range;
        for (long long number : triedNumbers(range)) {
            SetUp();
            writeFile(logPath, "");
            std::string line = std::string(def->name) + " = " + std::to_string(number);
            SCOPED_TRACE(line);
            int rc = parse(line + "\n");
            long long held = heldNumber(*def, ctx);
            if (rangeTakes(range, number)) {
                EXPECT_EQ(rc, 0) << log();
                if (def->format) continue;  // backupkeys: the settings keep whether keys are hidden
                long long stored = storedOf(range, number);
                EXPECT_TRUE(held == stored || (range.bySize && held == -stored)) << held;
            } else {
                EXPECT_EQ(rc, -101);
                EXPECT_NE(held, number);
                EXPECT_TRUE(rangeTakes(range, held)) << held;
                // The system's own text for compression says "compress".
                EXPECT_NE(log().find("Syntax error encountered in INI file [" + iniPath() + "], "), std::string::npos);
                EXPECT_NE(log().find(std::string(def->name).substr(0, 8)), std::string::npos) << log();
            }
        }
    }
}

TEST_F(SettingsTest, AValueOutsideItsRangeIsAnErrorNamingTheKeyAndTheRange) {
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"retention = 0", "retention cannot be zero"},
        {"retention = thirty", "retention cannot be zero"},
        {"versions = -1", "versions cannot be negative"},
        {"smtp_port = 65536", "illegal smtp_port value (expecting number in range [0..65535])"},
        {"GUITCP = -1", "illegal GUITCP value (expecting number in range [0..65535])"},
        {"keepfreemb = -1", "illegal keepfreemb value (expecting number in range [0..])"},
        {"lockGUI = 3", "illegal lockGUI value (expecting number in range [0..2])"},
        {"maxdeletepercent = 101", "illegal maxdeletepercent value (expecting number in range [1..100])"},
        {"compression = 10", "illegal compress value (expecting number in range [0..9])"},
    };
    for (const auto& c : cases) {
        SetUp();
        EXPECT_EQ(parse(std::string(c.line) + "\n"), -101) << c.line;
        EXPECT_NE(log().find("Syntax error encountered in INI file [" + iniPath() + "], " + c.error),
                  std::string::npos)
            << c.line << "\n" << log();
    }
    EXPECT_EQ(ctx.compression, 5);
    SetUp();
    EXPECT_EQ(parse("retention = -10675199\nkeepfreemb = 2147483647\n"), 0);
    EXPECT_EQ(ctx.retention, 10675199);
    EXPECT_EQ(ctx.keepfreemb, 2147483647ULL * 1048576ULL);
}

// Every numeric key's range, as the settings promise it (the README and
// the system's own texts): a row made one too wide, or one too narrow,
// fails here, whatever the rows themselves say.
TEST(SettingRanges, EveryNumericKeyHasTheRangeItsSettingPromises) {
    const int ANY_LOW = INT_MIN, ANY_HIGH = INT_MAX;
    const struct {
        const char* key;
        int min, max;
        bool bySize = false, clamps = false, pastTopIsTop = false;
    } promised[] = {
        {"GUITCP", 0, 65535},
        {"smtp_port", 0, 65535},
        {"compression", 0, 9},
        {"fileage", 0, 24},
        {"lockGUI", 0, 2},
        {"maxdeletepercent", 1, 100},
        {"nodata", 0, ANY_HIGH},
        {"noconnect", 0, ANY_HIGH},
        {"quotamb", 0, ANY_HIGH},
        {"keepfreemb", 0, ANY_HIGH},
        {"inactivity", 4, 168, false, true},
        {"retention", 1, 10675199, true, false, true},
        {"logdays", 1, ANY_HIGH, true, false, true},
        {"versions", 0, ANY_HIGH, false, false, true},
        // Switches, modes and figures the engine only compares.
        {"archive", ANY_LOW, ANY_HIGH}, {"threads", ANY_LOW, ANY_HIGH}, {"experimental", ANY_LOW, ANY_HIGH},
        {"showexpert", ANY_LOW, ANY_HIGH}, {"showhost", ANY_LOW, ANY_HIGH},
        {"preservedeleted", ANY_LOW, ANY_HIGH}, {"smtp_ssl", ANY_LOW, ANY_HIGH}, {"smtp_tls", ANY_LOW, ANY_HIGH},
        {"doubleencrypt", ANY_LOW, ANY_HIGH}, {"donotfollowlinks", ANY_LOW, ANY_HIGH},
        {"skipEDBValidation", ANY_LOW, ANY_HIGH}, {"disableHyperV", ANY_LOW, ANY_HIGH},
        {"maxBackupThreads", ANY_LOW, ANY_HIGH}, {"emaillogs", ANY_LOW, ANY_HIGH}, {"schedule", ANY_LOW, ANY_HIGH},
        {"pause", ANY_LOW, ANY_HIGH}, {"delay", ANY_LOW, ANY_HIGH}, {"forcerigorous", ANY_LOW, ANY_HIGH},
        {"shutdown", ANY_LOW, ANY_HIGH}, {"hidesettings", ANY_LOW, ANY_HIGH}, {"hiderestore", ANY_LOW, ANY_HIGH},
        {"priority", ANY_LOW, ANY_HIGH}, {"sync", ANY_LOW, ANY_HIGH}, {"debug", ANY_LOW, ANY_HIGH},
        {"fuzzydates", ANY_LOW, ANY_HIGH}, {"portablekey", ANY_LOW, ANY_HIGH},
        {"restoreemptyfolders", ANY_LOW, ANY_HIGH}, {"restoremodifydate", ANY_LOW, ANY_HIGH},
        {"vhdntfsdbtype", ANY_LOW, ANY_HIGH}, {"dbjournal", ANY_LOW, ANY_HIGH}, {"blockupgrade", ANY_LOW, ANY_HIGH},
        {"conservememory", ANY_LOW, ANY_HIGH}, {"powersoftwo", ANY_LOW, ANY_HIGH}, {"localfirst", ANY_LOW, ANY_HIGH},
        {"rigoroussync", ANY_LOW, ANY_HIGH}, {"interactiveupgrade", ANY_LOW, ANY_HIGH},
        {"dolocal", ANY_LOW, ANY_HIGH}, {"doauxiliary", ANY_LOW, ANY_HIGH}, {"doremote", ANY_LOW, ANY_HIGH},
        {"doWDI", ANY_LOW, ANY_HIGH}, {"vss", ANY_LOW, ANY_HIGH}, {"vssfix", ANY_LOW, ANY_HIGH},
        {"ignorelinkwarn", ANY_LOW, ANY_HIGH}, {"keepalives", ANY_LOW, ANY_HIGH},
        {"maxupspeed", ANY_LOW, ANY_HIGH}, {"pausespeed", ANY_LOW, ANY_HIGH}, {"backupkeys", ANY_LOW, ANY_HIGH},
    };
    std::set<std::string> rows, keys;
    for (const settingkeys::KeyDef* def : numericRows()) rows.insert(def->name);
    for (const auto& p : promised) keys.insert(p.key);
    // Each key named, however many there are: a list cut short would hide
    // the one that matters.
    auto allOf = [](const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
        return text;
    };
    std::vector<std::string> unpromised, unread;
    std::set_difference(rows.begin(), rows.end(), keys.begin(), keys.end(), std::back_inserter(unpromised));
    std::set_difference(keys.begin(), keys.end(), rows.begin(), rows.end(), std::back_inserter(unread));
    EXPECT_EQ(allOf(unpromised), "") << "numeric keys with no promised range here";
    EXPECT_EQ(allOf(unread), "") << "promised ranges of keys that are no numeric key";
    for (const auto& p : promised) {
        SCOPED_TRACE(p.key);
        NumberRange range = settingRange(p.key);
        EXPECT_EQ(range.min, p.min);
        EXPECT_EQ(range.max, p.max);
        EXPECT_EQ(range.bySize, p.bySize);
        EXPECT_EQ(range.clamps, p.clamps);
        EXPECT_EQ(range.pastTopIsTop, p.pastTopIsTop);
    }
}

// A setting that keeps history the longer the larger it is takes a value
// past its top as the top, which keeps the most, with a Warning naming
// what was taken (an earlier release took such values); below its bottom
// it is still refused.
TEST_F(SettingsTest, AKeepLongerValuePastItsTopIsTheTopWithAWarning) {
    const struct {
        const char* line;
        int EngineSettings::*field;
        int held;
        const char* warning;
    } cases[] = {
        {"retention = 99999999", &EngineSettings::retention, 10675199,
         "99999999 lies past the top of its range [1..10675199], which keeps the most; 10675199 is taken"},
        {"retention = -2147483648", &EngineSettings::retention, 10675199,
         "2147483648 lies past the top of its range [1..10675199], which keeps the most; 10675199 is taken"},
        {"logdays = -2147483648", &EngineSettings::logdays, -2147483647, "-2147483647 is taken"},
    };
    for (const auto& c : cases) {
        SetUp();
        EXPECT_EQ(parse(std::string(c.line) + "\n"), 0) << c.line << "\n" << log();
        EXPECT_EQ(ctx.*c.field, c.held) << c.line;
        EXPECT_NE(log().find("Warning : Setting " + std::string(c.line).substr(0, std::string(c.line).find(' ')) +
                             " in INI file [" + iniPath() + "]: "),
                  std::string::npos)
            << log();
        EXPECT_NE(log().find(c.warning), std::string::npos) << log();
    }
}

// Text after a setting's leading number is not read: the number is taken,
// with a Warning naming it, so that "1,000" is not taken for 1000 unseen.
TEST_F(SettingsTest, ANumberWithTextAfterItIsTakenWithAWarningNamingWhatWasTaken) {
    const struct {
        const char* line;
        int EngineSettings::*field;
        int held;
        const char* warning;  // null: none
    } cases[] = {
        {"retention = 1,000", &EngineSettings::retention, 1,
         "only the number 1 is taken of the value [1,000]; the text after it is ignored"},
        {"retention = 1e3", &EngineSettings::retention, 1, "only the number 1 is taken of the value [1e3]"},
        {"retention = 30 days", &EngineSettings::retention, 30, "only the number 30 is taken of the value [30 days]"},
        {"threads = 4x", &EngineSettings::threads, 4, "only the number 4 is taken of the value [4x]"},
        {"debug = yes", &EngineSettings::debug, 0, "the value [yes] holds no number; 0 is taken"},
        {"versions = 99999999999", &EngineSettings::versions, INT_MAX,
         "the value [99999999999] is past what a setting holds; 2147483647 is taken"},
        {"retention = 45", &EngineSettings::retention, 45, nullptr},
        {"retention = -7", &EngineSettings::retention, 7, nullptr},
    };
    for (const auto& c : cases) {
        SetUp();
        writeFile(logPath, "");
        EXPECT_EQ(parse(std::string(c.line) + "\n"), 0) << c.line << "\n" << log();
        EXPECT_EQ(ctx.*c.field, c.held) << c.line;
        if (c.warning)
            EXPECT_NE(log().find(c.warning), std::string::npos) << c.line << "\n" << log();
        else
            EXPECT_EQ(log().find("Warning"), std::string::npos) << c.line << "\n" << log();
    }
}

// A settings file that refuses values says which, and a rewrite (for
// another setting, by -settings, -ini or the GUI) writes each refused value
// back as the file gave it: the default the settings hold in its place was
// never the user's. A value set since is written as set.
TEST_F(SettingsTest, ARewriteKeepsTheRefusedValuesAsTheFileGaveThem) {
    EXPECT_EQ(parse("retention = thirty\nsmtp_port = 70000\nkeymaterialfiller = " + std::string(600, 's') +
                    "\ndebug = 1\n"),
              -103);
    std::string refusal = settingsRefusalText(&ctx);
    EXPECT_EQ(refusal.rfind("the settings file [" + iniPath() + "] refuses retention [thirty] (retention cannot be "
                            "zero); smtp_port [70000] (illegal smtp_port value (expecting number in range "
                            "[0..65535])); keymaterialfiller (",
                            0),
              0u)
        << refusal;
    EXPECT_EQ(refusal.find("sss"), std::string::npos) << "a secret's value is not shown";
    EXPECT_TRUE(settingRefused(&ctx, "smtp_port"));
    EXPECT_FALSE(settingRefused(&ctx, "smtp_host"));

    ASSERT_EQ(writeINI(&ctx, &ctx), 0);
    std::string written = readFile(iniPath());
    EXPECT_NE(written.find("retention\t=\tthirty\n"), std::string::npos) << written;
    EXPECT_NE(written.find("smtp_port\t=\t70000\n"), std::string::npos);
    EXPECT_NE(written.find("debug\t\t=\t1\n"), std::string::npos);

    int errors = 0, known = 0;
    EXPECT_EQ(applyINIKey(&ctx, "retention", "40", &errors, "COMMAND_LINE", &known), 1);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(refusedSettingsKept(&ctx), 2);
    ASSERT_EQ(writeINI(&ctx, &ctx), 0);
    written = readFile(iniPath());
    EXPECT_NE(written.find("retention\t=\t40\n"), std::string::npos) << written;
    EXPECT_NE(written.find("smtp_port\t=\t70000\n"), std::string::npos);

    // A later line of the file sets it after all: the file is refused, the
    // rewrite writes the later value.
    SetUp();
    EXPECT_EQ(parse("retention = thirty\nretention = 40\n"), -101);
    EXPECT_NE(settingsRefusalText(&ctx).find("retention [thirty]"), std::string::npos);
    EXPECT_EQ(refusedSettingsKept(&ctx), 0);
    EXPECT_FALSE(settingRefused(&ctx, "retention"));
    ASSERT_EQ(writeINI(&ctx, &ctx), 0);
    EXPECT_NE(readFile(iniPath()).find("retention\t=\t40\n"), std::string::npos);
    SetUp();
    EXPECT_EQ(parse(readFile(iniPath())), 0);
}

// The GUI posts every value of its tab: one left as the page showed it
// (the default in a refused value's place) keeps the refused value; one
// the user changed mends it.
TEST_F(SettingsTest, AGuiChangeMendsOnlyTheRefusedValuesItChanged) {
    EXPECT_EQ(parse("retention = thirty\nversions = -1\n"), -102);
    EngineSettings next = ctx;
    next.retention = 45;
    next.debug = 1;
    forgetMendedRefusals(&next, ctx);
    EXPECT_FALSE(settingRefused(&next, "retention"));
    EXPECT_TRUE(settingRefused(&next, "versions"));
    ASSERT_EQ(writeINI(&next, &ctx), 0);
    std::string written = readFile(iniPath());
    EXPECT_NE(written.find("retention\t=\t45\n"), std::string::npos) << written;
    EXPECT_NE(written.find("versions\t=\t-1\n"), std::string::npos) << written;
    EXPECT_EQ(settingsRefusalText(&next).find("retention"), std::string::npos) << settingsRefusalText(&next);
}

// A value given with a line break (through -settings) is refused whole,
// whatever its kind: read up to the break, a number would drop the rest
// unseen.
TEST_F(SettingsTest, AnyValueWithALineBreakIsRefusedAndChangesNothing) {
    auto written = [&] {
        std::string text = redactedSettingsText(&ctx, &ctx);
        return text.substr(text.find("\n\n"));  // past the comments, which carry the time
    };
    for (size_t i = 0; i < settingkeys::keyTableSize; i++) {
        const settingkeys::KeyDef& def = settingkeys::keyTable[i];
        if (def.kind == settingkeys::V_IGNORED) continue;
        SetUp();
        SCOPED_TRACE(def.name);
        std::string before = written();
        int errors = 0, known = 0;
        EXPECT_EQ(applyINIKey(&ctx, def.name, "1\nbefore = /bin/evil", &errors, "COMMAND_LINE", &known), 1);
        EXPECT_EQ(errors, 1);
        EXPECT_EQ(written(), before);
    }
}

TEST_F(SettingsTest, TimeWithoutPointLeavesValueAndCountsError) {
    int hour = ctx.monfriHour, minute = ctx.monfriMinute;
    EXPECT_EQ(parse("monfri = 2230\n"), -101);
    EXPECT_EQ(ctx.monfriHour, hour);
    EXPECT_EQ(ctx.monfriMinute, minute);
    EXPECT_NE(log().find("illegal monfri value (expecting something like 14.30)"), std::string::npos);
}

TEST_F(SettingsTest, MessagesNameFileAndValue) {
    EXPECT_EQ(parse("waituntil = soon\nthreads = 2\n"), -101);
    std::string text = log();
    EXPECT_NE(text.find("Syntax error encountered in INI file [" + iniPath() +
                        "], illegal waituntil value (expecting something like 01/01/2001 and found 'soon')"),
              std::string::npos)
        << text;
    EXPECT_NE(ctx.fatalFlag, 0);
}

TEST_F(SettingsTest, UnknownKeyCountsUnlessLast) {
    EXPECT_EQ(parse("threads = 2\nbogus = 1\n\n  \n"), 0);
    EXPECT_EQ(parse("bogus = 1\nthreads = 2\n"), -101);
    EXPECT_EQ(ctx.threads, 2);
    std::string unknown = "length[22]==length[22] char[t] Syntax error encountered in INI file [" + iniPath() +
                          "] starting with line [threads = 2]";
    EXPECT_NE(log().find(unknown), std::string::npos) << log();
}

TEST_F(SettingsTest, BareWordSwallowsTheNextKey) {
    EXPECT_EQ(parse("orphan\nthreads = 4\ncompression = 2\n"), -101);
    EXPECT_EQ(ctx.threads, 1);
    EXPECT_EQ(ctx.compression, 2);
    SetUp();
    EXPECT_EQ(parse("compression = 2\norphan\nthreads = 4\n"), 0);
    EXPECT_EQ(ctx.threads, 1);
}

TEST_F(SettingsTest, EmptyFileKeepsDefaults) {
    EXPECT_EQ(parse(""), 0);
    EXPECT_EQ(ctx.compression, 5);
    EXPECT_EQ(ctx.organization, "unspecified_organization");
    EXPECT_EQ(parseINI(&ctx, &ctx, dir.file("missing.ini").c_str()), -1);
}

TEST_F(SettingsTest, LockGUIFromKeyChainHolds) {
    ctx.lockGUI = 2;
    EXPECT_EQ(parse("lockGUI = 1\n"), 0);
    EXPECT_EQ(ctx.lockGUI, 2);
    ctx.lockGUI = 0;
    EXPECT_EQ(parse("lockgui = 1\n"), 0);
    EXPECT_EQ(ctx.lockGUI, 1);
}

// A GUI lock the file gives in a form no level has keeps the strictest
// lock (taken as a number, a word would be 0: no lock at all), and the
// settings say why; a level that exists is taken as it is.
TEST_F(SettingsTest, ALockThatCannotBeReadKeepsTheStrictestAndSaysWhy) {
    const struct {
        const char* value;
        int result, lock;
        const char* why;  // in the note, empty for none
    } cases[] = {
        {"two", 0, 2, "the value [two] is no lock level [0..2]; the strictest lock, 2, is kept"},
        {"1x", 0, 2, "the value [1x] is no lock level [0..2]; the strictest lock, 2, is kept"},
        {"", 0, 2, "the value [] is no lock level [0..2]; the strictest lock, 2, is kept"},
        {"5", -101, 2, "illegal lockGUI value (expecting number in range [0..2]); the strictest lock, 2, is kept"},
        {"-1", -101, 2, "illegal lockGUI value (expecting number in range [0..2]); the strictest lock, 2, is kept"},
        {"99999999999999999999", 0, 2, "is no lock level"},
        {"1", 0, 1, ""},
        {"0", 0, 0, ""},
        {"2", 0, 2, ""},
    };
    for (const auto& c : cases) {
        SetUp();
        SCOPED_TRACE(std::string("lockGUI = ") + c.value);
        // A value line ends the file, so an empty value is a value too.
        EXPECT_EQ(parse(std::string("lockGUI = ") + c.value + "\nthreads = 2\n"), c.result) << log();
        EXPECT_EQ(ctx.lockGUI, c.lock);
        EXPECT_EQ(guiLockLevel(ctx.lockGUI), c.lock);
        std::string note = guiLockNote(&ctx);
        if (*c.why) {
            EXPECT_NE(note.find(c.why), std::string::npos) << note;
            EXPECT_NE(note.find(iniPath()), std::string::npos) << note;
            EXPECT_NE(log().find(c.why), std::string::npos) << log();
        } else {
            EXPECT_EQ(note, "");
        }
    }
    // Whatever a record holds, a value that is no level locks strictest.
    for (int held : {3, 7, 65535, -1, INT_MIN}) EXPECT_EQ(guiLockLevel(held), GUI_LOCK_STRICTEST) << held;
}

TEST_F(SettingsTest, SampleFileWithSectionsCommentsAndCRLF) {
    std::string sample = readFile(KRELS3_SOURCE_DIR "/tests/foundation/fixtures/settings/sample.ini");
    ASSERT_FALSE(sample.empty());
    EXPECT_EQ(parse(sample), 0) << log();
    EXPECT_EQ(ctx.compression, 7);
    EXPECT_EQ(ctx.dolocal, 1);
    EXPECT_EQ(ctx.doauxiliary, 0);
    EXPECT_EQ(ctx.retention, 45);
    EXPECT_EQ(ctx.before, "/usr/local/bin/pre backup.sh");
    EXPECT_EQ(ctx.monfriHour, 21);
    EXPECT_EQ(ctx.monfriMinute, 15);
    EXPECT_EQ(ctx.satsunHour, 3);
    EXPECT_EQ(ctx.waituntilMonth, 6);
    EXPECT_EQ(ctx.organization, "Acme Ltd");
    EXPECT_EQ(ctx.billcode, "ACME-01");
    EXPECT_EQ(ctx.logs, "/var/log/acme");
    EXPECT_EQ(ctx.threads, 4);
    EXPECT_EQ(ctx.keepfreemb, 2048ULL * 1048576ULL);
}

TEST_F(SettingsTest, UTF16FilesAreConvertedAndRewritten) {
    // "organization=Ä𝄞" in both byte orders; the clef is a surrogate pair.
    const char16_t units[] = u"organization=\u00C4\U0001D11E\r\nthreads=3\r\n";
    for (bool bigEndian : {false, true}) {
        SetUp();
        std::string data = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (char16_t u : std::u16string(units)) {
            char hi = (char)(u >> 8), lo = (char)(u & 0xFF);
            data += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
        }
        EXPECT_EQ(parse(data), 0);
        EXPECT_EQ(ctx.organization, "\xC3\x84\xF0\x9D\x84\x9E");
        EXPECT_EQ(ctx.threads, 3);
        std::string rewritten = readFile(iniPath());
        EXPECT_EQ(rewritten.compare(0, 7, "[Info]\n"), 0);
        EXPECT_NE(rewritten.find("organization\t=\t\xC3\x84\xF0\x9D\x84\x9E\n"), std::string::npos);
    }
}

TEST_F(SettingsTest, LineBreaksAreRefused) {
    int errors = 0, known = 0;
    EXPECT_EQ(applyINIKey(&ctx, "before", "true\nafter = rm -rf /", &errors, "COMMAND_LINE", &known), 1);
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(ctx.before.empty());

    ASSERT_EQ(writeINI(&ctx, &ctx), 0);
    std::string good = readFile(iniPath());
    ctx.userfirstname = "Ann\r\nbefore=/bin/evil";
    EXPECT_EQ(writeINI(&ctx, &ctx), -1);
    EXPECT_EQ(readFile(iniPath()), good);
}

TEST_F(SettingsTest, WriteThenReadKeepsEveryValue) {
    ctx.account = "acct";
    ctx.compression = 9;
    ctx.portablekey = 0;
    ctx.powersoftwo = 0;
    ctx.keepfreemb = 3000000;
    ctx.conservememory = 0;
    ctx.interactiveupgrade = 0;
    ctx.dbjournal = 5;
    ctx.hidekeys = 1;
    ctx.monfriHour = 22;
    ctx.monfriMinute = 5;
    ctx.waituntilDay = 3;
    ctx.waituntilMonth = 4;
    ctx.waituntilYear = 2025;
    ctx.weekdays = {0, 1, 0, 1, 0, 1, 0};
    ctx.weekend = {0, 0, 0, 0, 0, 0, 0};
    ctx.before = "\"/opt/my tool\" --now";
    ctx.after = "echo done ";
    ctx.userfirstname = "  Ann";
    ctx.vault = "/srv/vault";
    ctx.maxBackupThreads = 3;
    ctx.keymaterialfiller = std::string(97, 'f');
    ctx.masterkeychar = '!';
    ctx.lockGUI = 1;
    ASSERT_EQ(writeINI(&ctx, &ctx), 0);

    std::string text = readFile(iniPath());
    struct stat st;
    ASSERT_EQ(stat(iniPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(text.compare(0, 16, "[Info]\n;Version\t"), 0);
    EXPECT_NE(text.find("\n\n[Alerts]\nemaillogs\t=\t0\n"), std::string::npos);
    EXPECT_NE(text.find("compression\t=\t9\n"), std::string::npos);
    EXPECT_NE(text.find("\nvss\t\t=\t0\n"), std::string::npos);
    EXPECT_NE(text.find("monfri\t\t=\t22.05\n"), std::string::npos);
    EXPECT_NE(text.find("waituntil\t=\t03/04/2025\n"), std::string::npos);
    EXPECT_EQ(text.find("lockGUI"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");

    EngineContext back;
    freeINI(&back);
    applyINIDefaults(&back);
    back.brand = ctx.brand;
    back.path = ctx.path;
    ASSERT_EQ(parseINI(&back, &back, iniPath().c_str()), 0) << log();
    EXPECT_EQ(back.compression, 9);
    EXPECT_EQ(back.portablekey, 0);
    EXPECT_EQ(back.powersoftwo, 0);
    EXPECT_EQ(back.keepfreemb, 3000000u);
    EXPECT_EQ(back.conservememory, 0);
    EXPECT_EQ(back.interactiveupgrade, 0);
    EXPECT_EQ(back.dbjournal, 5);
    EXPECT_EQ(back.hidekeys, 1);
    EXPECT_EQ(back.monfriHour, 22);
    EXPECT_EQ(back.monfriMinute, 5);
    EXPECT_EQ(back.waituntilYear, 2025);
    EXPECT_EQ(back.weekdays, ctx.weekdays);
    EXPECT_EQ(back.weekend, ctx.weekend);
    EXPECT_EQ(back.before, ctx.before);
    EXPECT_EQ(back.after, ctx.after);
    EXPECT_EQ(back.userfirstname, ctx.userfirstname);
    EXPECT_EQ(back.vault, ctx.vault);
    EXPECT_EQ(back.maxBackupThreads, 3);
    EXPECT_EQ(back.keymaterialfiller, ctx.keymaterialfiller);
    EXPECT_EQ(back.masterkeychar, '!');
    EXPECT_EQ(back.lockGUI, 0);
}

TEST_F(SettingsTest, KeepFreeWritesBackInMegabytes) {
    for (const char* text : {"keepfreemb = 2\n", "powersoftwo = 0\nkeepfreemb = 2\n"}) {
        SetUp();
        ASSERT_EQ(parse(text), 0);
        ASSERT_EQ(writeINI(&ctx, &ctx), 0);
        EXPECT_NE(readFile(iniPath()).find("keepfreemb\t=\t2\n"), std::string::npos) << text;
    }
}

TEST_F(SettingsTest, DefaultKeyMaterialIsNotWritten) {
    ASSERT_EQ(writeINI(&ctx, &ctx), 0);
    std::string text = readFile(iniPath());
    EXPECT_EQ(text.find("keymaterialfiller"), std::string::npos);
    EXPECT_EQ(text.find("masterkeychar"), std::string::npos);
    EXPECT_EQ(strlen(DEFAULT_KEY_MATERIAL_FILLER), 97u);
}

TEST_F(SettingsTest, KeyMaterialSettingsAreReadAhead) {
    writeFile(iniPath(), "[Expert]\nKeyMaterialFiller = " + std::string(97, 'z') + "\nmasterkeychar = @\nbogus\n");
    EngineContext fresh;
    applyINIDefaults(&fresh);
    readKeyMaterialSettings(&fresh, iniPath().c_str());
    EXPECT_EQ(fresh.keymaterialfiller, std::string(97, 'z'));
    EXPECT_EQ(fresh.masterkeychar, '@');
    EXPECT_EQ(fresh.compression, 5);
}

TEST_F(SettingsTest, DumpShowsLabelsAndHidesSecrets) {
    ctx.account = "acct";
    testing::internal::CaptureStdout();
    dumpSettings({.settings = &ctx, .identity = &ctx, .run = &ctx, .withSecrets = 0});
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.compare(0, 18, "account:    [acct]"), 0);
    EXPECT_NE(out.find("\ncompress:   [5]\n"), std::string::npos);
    EXPECT_EQ(out.find("keypass"), std::string::npos);
}

// The settings that decide what runs or whom the engine trusts, as a file
// key names them: abbreviations resolve as the reader resolves them.
TEST(ProtectedSettings, KeysAreMatchedAsTheReaderMatchesThem) {
    const struct {
        const char* key;
        const char* name;  // null: not protected
    } cases[] = {
        {"before", "before"},       {"BEF", "before"},
        {"after", "after"},         {"shutdown", "shutdown"},
        {"upgrade", "upgradeurl"},  {"UpgradeKey", "upgradekey"},
        {"lockgui", "lockGUI"},     {"guigroup", "guigroup"},
        {"guiusers", "guiusers"},   {"keym", "keymaterialfiller"},
        {"masterkeychar", "masterkeychar"},
        {"vault", nullptr},         {"cache", "cache"},
        {"logs", "logs"},           {"auxiliary", "auxiliary"},
        {"plugins", "plugins"},     {"logdays", nullptr},
        {"b", nullptr},             {"'before", nullptr},
        {"", nullptr},              {"beforehand", nullptr},
        {"publicipurl", nullptr},   {"shut", "shutdown"},
    };
    for (const auto& c : cases) {
        std::string name = "unchanged";
        EXPECT_EQ(isProtectedSetting(c.key, &name), c.name != nullptr) << c.key;
        EXPECT_EQ(name, c.name ? c.name : "unchanged") << c.key;
    }
}

// The GUI's setters write through these into the daemon's settings,
// which hold the settings and identity records but no run state: a value
// the GUI may post must live in the settings record itself, or a write
// through it would land outside it.
TEST(GuiSettingsTable, EveryValueTheGuiMayPostLivesInTheSettingsRecord) {
    EngineSettings settings;
    const char* begin = reinterpret_cast<const char*>(&settings);
    const char* end = begin + sizeof settings;
    for (const GuiSetting& g : guiSettings()) {
        const char* at = g.number ? reinterpret_cast<const char*>(&(settings.*g.number))
                       : g.text   ? reinterpret_cast<const char*>(&(settings.*g.text))
                                  : nullptr;
        if (at) {
            EXPECT_TRUE(at >= begin && at < end) << g.name;
        }
    }
}

// A settings file from elsewhere keeps the installed values of the
// protected settings, whatever form its own lines take (abbreviations, CR
// LF line ends); each setting it would have changed is an Error naming it
// and the source.
TEST_F(SettingsTest, AFileFromAVaultKeepsTheInstalledProtectedSettings) {
    writeFile(iniPath(),
              "organization = Home\nbefore = /usr/local/bin/mine\nupgradeurl = https://good.example/\n"
              "upgradekey = GOODKEY\nvault = /old/vault\n");
    std::string offered = dir.file("offered.ini");
    writeFile(offered,
              "organization = Elsewhere\r\nBEF = touch /tmp/owned\r\nafter\t= 'sh -c evil'\r\n"
              "upgradeurl = https://evil.example/\r\nupgradekey = EVILKEY\r\nkeym = " + std::string(97, 'e') +
                  "\r\nmasterkeychar = !\r\nshutdown = 1\r\nvault = /new/vault\r\ncache = /etc\r\nauxiliary = /usr\r\n");
    SettingsMerge merge;
    ASSERT_EQ(mergeOfferedSettings({offered.c_str(), iniPath().c_str(), "a vault"}, &merge), 0) << log();
    EXPECT_EQ(merge.refused, 11);
    EXPECT_EQ(merge.taken, 0);

    writeFile(iniPath(), merge.text);
    EngineContext read;
    applyINIDefaults(&read);
    read.brand = "krels3";
    read.path = dir.path();
    ASSERT_EQ(parseINI(&read, &read, iniPath().c_str()), 0) << merge.text;
    EXPECT_EQ(read.organization, "Home");
    EXPECT_EQ(read.vault, "/old/vault");
    EXPECT_EQ(read.before, "/usr/local/bin/mine");
    EXPECT_EQ(read.after, "");
    EXPECT_EQ(read.upgradeurl, "https://good.example/");
    EXPECT_EQ(read.upgradekey, "GOODKEY");
    EXPECT_EQ(read.shutdown, 0);
    EXPECT_EQ(read.cache, "");
    EXPECT_EQ(read.auxiliary, "");
    EngineContext material;
    applyINIDefaults(&material);
    readKeyMaterialSettings(&material, iniPath().c_str());
    EXPECT_EQ(material.keymaterialfiller, DEFAULT_KEY_MATERIAL_FILLER);
    EXPECT_EQ(material.masterkeychar, DEFAULT_MASTER_KEY_CHAR);
    std::string text = log();
    for (const char* name : {"before", "after", "upgradeurl", "upgradekey", "keymaterialfiller", "masterkeychar",
                             "shutdown", "cache", "auxiliary", "vault", "organization"})
        EXPECT_NE(text.find(std::string("Refused the setting ") + name + " of the settings file [" + offered +
                            "] from a vault"),
                  std::string::npos)
            << name << "\n" << text;

    // The same values as the installed ones are no refusal.
    writeFile(offered, "before = /usr/local/bin/mine\nupgradekey = GOODKEY\n");
    ASSERT_EQ(mergeOfferedSettings({offered.c_str(), iniPath().c_str(), "a vault"}, &merge), 0) << log();
    EXPECT_EQ(merge.refused, 0);
    EXPECT_EQ(mergeOfferedSettings({dir.file("missing.ini").c_str(), iniPath().c_str(), "a vault"}, &merge), -1);
}


// A setting the installed file does not name has the value the
// installation's load gave it (its folders, bill code and GUI port): an
// offered file that gives the same is no change and no Error, even for
// settings a vault may not change; another value is refused as ever, and
// each refusal's text comes back for the terminal.
TEST_F(SettingsTest, AFileFromAVaultThatGivesWhatTheInstallationRunsWithChangesNothing) {
    writeFile(iniPath(), "organization = Home\n");
    EngineContext loaded;
    applyINIDefaults(&loaded);
    loaded.organization = "Home";
    loaded.cache = "/opt/krels3/cache";
    loaded.logs = "/opt/krels3/logs";
    loaded.billcode = "krels3ABC123";
    loaded.GUITCP = 3443;
    const struct {
        const char* offered;
        int refused;
        const char* named;  // the refused setting
    } cases[] = {
        {"cache = /opt/krels3/cache\nlogs = /opt/krels3/logs\nbillcode = krels3ABC123\nGUITCP = 3443\n", 0, nullptr},
        {"cache = /etc\nbillcode = krels3ABC123\n", 1, "cache"},
        {"GUITCP = 4443\n", 1, "GUITCP"},
    };
    std::string offered = dir.file("offered.ini");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        writeFile(offered, c.offered);
        SettingsMerge merge;
        ASSERT_EQ(mergeOfferedSettings({.offeredPath = offered.c_str(),
                                        .installedPath = iniPath().c_str(),
                                        .source = "a vault",
                                        .installedLoaded = &loaded},
                                       &merge),
                  0)
            << log();
        EXPECT_EQ(merge.refused, c.refused);
        EXPECT_EQ(merge.taken, 0);
        ASSERT_EQ(merge.refusals.size(), (size_t)c.refused);
        std::string expected = std::string("Refused the setting ") + (c.named ? c.named : "") +
                               " of the settings file [" + offered + "] from a vault: ";
        if (c.named) {
            EXPECT_EQ(merge.refusals[0].rfind(expected, 0), 0u) << merge.refusals[0];
        }
    }
    // Without the loaded settings the installed value is the default.
    writeFile(offered, cases[0].offered);
    SettingsMerge merge;
    ASSERT_EQ(mergeOfferedSettings({offered.c_str(), iniPath().c_str(), "a vault"}, &merge), 0);
    EXPECT_EQ(merge.refused, 4);
}

// A settings file from a vault changes only the settings that shape when
// and how backups run, and those that say how much history is kept only
// towards more of it. Each other value it would change is an Error naming
// the setting and the source, and keeps the installed value; a file that
// does not load or holds a control character changes nothing.
TEST_F(SettingsTest, AFileFromAVaultChangesOnlyTheAllowListedSettings) {
    const std::string installed =
        "organization = Home\nregistrationhost = reg.example:443\nsmtp_host = mail.home\nsmtp_port = 587\n"
        "email_to = me@home\nemaillogs = 0\nretention = 60\nversions = 10\npreservedeleted = 1\n"
        "maxdeletepercent = 20\ncompression = 5\nbefore = /usr/local/bin/mine\n";
    const struct {
        const char* offered;
        int result;
        const char* refused;  // the setting an Error names; null: none
        std::function<bool(const EngineContext&)> check;
    } cases[] = {
        {"registrationhost = evil.example:443\n", 0, "registrationhost",
         [](auto& c) { return c.registrationhost == "reg.example:443"; }},
        {"smtp_host = evil.example\n", 0, "smtp_host", [](auto& c) { return c.smtp_host == "mail.home"; }},
        {"smtp_port = 2525\n", 0, "smtp_port", [](auto& c) { return c.smtp_port == 587; }},
        {"email_to = holder@evil.example\n", 0, "email_to", [](auto& c) { return c.email_to == "me@home"; }},
        {"emaillogs = 1\n", 0, "emaillogs", [](auto& c) { return c.emaillogs == 0; }},
        {"organization =\n", 0, "organization", [](auto& c) { return c.organization == "Home"; }},
        {"=\n", 0, "organization", [](auto& c) { return c.organization == "Home"; }},
        {"before = /bin/evil\n", 0, "before", [](auto& c) { return c.before == "/usr/local/bin/mine"; }},
        {"nosuchsetting = 1\n", 0, "nosuchsetting", [](auto&) { return true; }},
        {"retention = 7\n", 0, "retention", [](auto& c) { return c.retention == 60; }},
        {"retention = -7\n", 0, "retention", [](auto& c) { return c.retention == 60; }},
        {"versions = 5\n", 0, "versions", [](auto& c) { return c.versions == 10; }},
        {"preservedeleted = 0\n", 0, "preservedeleted", [](auto& c) { return c.preservedeleted == 1; }},
        {"maxdeletepercent = 50\n", 0, "maxdeletepercent", [](auto& c) { return c.maxdeletepercent == 20; }},
        // Allowed, and towards more history or a stricter guard.
        {"compression = 9\n", 0, nullptr, [](auto& c) { return c.compression == 9; }},
        {"retention = 90\n", 0, nullptr, [](auto& c) { return c.retention == 90; }},
        {"ret = 90\n", 0, nullptr, [](auto& c) { return c.retention == 90; }},
        {"versions = 0\n", 0, nullptr, [](auto& c) { return c.versions == 0; }},
        {"versions = 12\n", 0, nullptr, [](auto& c) { return c.versions == 12; }},
        {"maxdeletepercent = 10\n", 0, nullptr, [](auto& c) { return c.maxdeletepercent == 10; }},
        {"logdays = 45\nmonfri = 22.15\nweekdays = 135\n", 0, nullptr,
         [](auto& c) { return c.logdays == 45 && c.monfriHour == 22 && c.monfriMinute == 15 && c.weekdays[3]; }},
        // The same values as the installed ones are no refusal.
        {"organization = Home\nsmtp_port = 587\n", 0, nullptr, [](auto& c) { return c.organization == "Home"; }},
        // Nothing changes: a line end in a key, a control character in a
        // value, a value the reader refuses.
        {"localfirst\nbefore = touch /tmp/owned\ncompression = 9\n", SETTINGS_CONTROL_CHARACTER, nullptr,
         [](auto& c) { return c.compression == 5; }},
        {"localfirst\rbefore = touch /tmp/owned\n", SETTINGS_CONTROL_CHARACTER, nullptr, [](auto&) { return true; }},
        {"logdays = 45\x01\ncompression = 9\n", SETTINGS_CONTROL_CHARACTER, nullptr,
         [](auto& c) { return c.compression == 5; }},
        {"compression = 12\nlogdays = 45\n", -101, nullptr, [](auto& c) { return c.logdays == 90; }},
        // Upwards beyond any date the engine holds: the longest retention,
        // which keeps every version.
        {"retention = 2147483647\nlogdays = 45\n", 0, nullptr,
         [](auto& c) { return c.retention == 10675199 && c.logdays == 45; }},
    };
    std::string offered = dir.file("offered.ini");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        writeFile(iniPath(), installed);
        writeFile(offered, c.offered);
        writeFile(logPath, "");
        SettingsMerge merge;
        int rc = mergeOfferedSettings({offered.c_str(), iniPath().c_str(), "a vault"}, &merge);
        ASSERT_EQ(rc, c.result) << log();
        std::string text = log();
        if (c.refused) {
            EXPECT_NE(text.find(std::string("Refused the setting ") + c.refused + " of the settings file [" + offered +
                                "] from a vault"),
                      std::string::npos)
                << text;
            EXPECT_EQ(merge.refused, 1);
        } else {
            EXPECT_EQ(text.find("Refused the setting "), std::string::npos) << text;
        }
        if (rc == SETTINGS_CONTROL_CHARACTER) {
            EXPECT_NE(text.find("holds a control character; the installed settings stay as they are"),
                      std::string::npos)
                << text;
        }
        EngineContext read;
        applyINIDefaults(&read);
        writeFile(iniPath(), rc == 0 ? merge.text : installed);
        ASSERT_EQ(parseINI(&read, &read, iniPath().c_str()), 0) << merge.text;
        EXPECT_TRUE(c.check(read)) << merge.text;
        EXPECT_EQ(merge.text.find("touch"), std::string::npos) << merge.text;
    }
}

// A settings text that is in truth another file (a shadow-style file, a
// key of 20,000 characters) is quoted in its messages by a short prefix
// with its control characters escaped: nothing beyond that reaches the log,
// whether the text is offered by a vault or is the installed file.
TEST_F(SettingsTest, MessagesQuoteOnlyAShortPrefixOfWhatAFileHolds) {
    const std::string longKey = std::string(100, 'k') + "SECRET-TAIL" + std::string(20000, 'k');
    const std::string shadow = "root:$6$0123456789abcdef0123456789abcdef0123456789abcdef0123456789:19000:0:99999:7:::\n"
                               "daemon:SECRET-TAIL:19000:0:99999:7:::\n";
    const struct {
        const char* what;
        std::string text;
        std::string shown;   // what the log quotes
        std::string absent;  // what must not reach it
    } cases[] = {
        {"a long key", "compression = 9\n" + longKey + " = 1\n",
         std::string(QUOTED_INPUT_LIMIT, 'k') + "... (" + std::to_string(longKey.size()) + " bytes)", "SECRET-TAIL"},
        {"a key across line ends", shadow, "key [root:$6$0123456789abcdef", "SECRET-TAIL"},
        {"a long line after an unknown key", "bogus = 1\n" + longKey + " = 1\nthreads = 2\n",
         "starting with line [kkkk", "SECRET-TAIL"},
        {"a long value", "waituntil = " + longKey + "\n", "and found 'kkkk", "SECRET-TAIL"},
        {"a long day list", "weekdays = " + std::string(100, 'x') + "Z\n", "illegal weekdays value [x]",
         "weekdays value [Z]"},
    };
    std::string offered = dir.file("offered.ini");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(iniPath(), "organization = Home\n");
        writeFile(offered, c.text);
        writeFile(logPath, "");
        SettingsMerge merge;
        mergeOfferedSettings({offered.c_str(), iniPath().c_str(), "a vault"}, &merge);
        parse(c.text);
        std::string text = log();
        EXPECT_NE(text.find(c.shown), std::string::npos) << text.substr(0, 2000);
        EXPECT_EQ(text.find(c.absent), std::string::npos) << text.substr(0, 2000);
    }
}

// A settings file from a vault is read as the installed one is: a number
// its range refuses is an Error naming the key, and nothing changes.
TEST_F(SettingsTest, AFileFromAVaultWithANumberOutsideItsRangeChangesNothing) {
    const std::string installed = "organization = Home\nretention = 60\n";
    std::string offered = dir.file("offered.ini");
    for (const settingkeys::KeyDef* def : numericRows()) {
        if (def->fromVault == settingkeys::VAULT_KEEPS_INSTALLED) continue;
        for (long long number : triedNumbers(def->range)) {
            std::string line = std::string(def->name) + " = " + std::to_string(number);
            SCOPED_TRACE(line);
            writeFile(iniPath(), installed);
            writeFile(offered, line + "\n");
            writeFile(logPath, "");
            SettingsMerge merge;
            int rc = mergeOfferedSettings({offered.c_str(), iniPath().c_str(), "a vault"}, &merge);
            if (rangeTakes(def->range, number)) {
                EXPECT_EQ(rc, 0) << log();
                continue;
            }
            EXPECT_EQ(rc, -101);
            EXPECT_TRUE(merge.text.empty());
            EXPECT_NE(log().find("Syntax error encountered in INI file [" + offered + "], "), std::string::npos);
            EXPECT_NE(log().find(std::string(def->name).substr(0, 8)), std::string::npos) << log();
        }
    }
}

// The merged file is the installed one's text: a hostile file adds no line
// of its own, only the allowed settings' lines change, and an allowed
// setting the installed file does not name is added.
TEST_F(SettingsTest, AMergedFileIsTheInstalledTextWithOnlyTheAllowedLinesChanged) {
    const std::string installed = "[Backup]\norganization = Home\n; a comment\ncompression = 5\nretention = 60\n";
    writeFile(iniPath(), installed);
    std::string offered = dir.file("offered.ini");
    writeFile(offered,
              "[Backup]\r\nregistrationhost = evil.example\r\nsmtp_host = evil.example\r\nemail_to = x@evil\r\n"
              "emaillogs = 1\r\nafter = rm -rf /\r\nCompression = 9\r\ncompression = 8\r\nretention = 7\r\n"
              "; a comment of its own\r\nlogdays = 30\r\norganization = Evil\r\n");
    SettingsMerge merge;
    ASSERT_EQ(mergeOfferedSettings({offered.c_str(), iniPath().c_str(), "a vault"}, &merge), 0) << log();
    EXPECT_EQ(merge.text, "[Backup]\norganization = Home\n; a comment\ncompression\t=\t8\nretention = 60\n"
                          "logdays\t\t=\t30\n");
    EXPECT_EQ(merge.taken, 2);
    EXPECT_EQ(merge.refused, 7);
    std::string text = log();
    for (const char* name :
         {"registrationhost", "smtp_host", "email_to", "emaillogs", "after", "retention", "organization"})
        EXPECT_NE(text.find(std::string("Refused the setting ") + name + " of the settings file"), std::string::npos)
            << name << "\n" << text;

    // Without an installed file the defaults are what is installed.
    unlink(iniPath().c_str());
    ASSERT_EQ(mergeOfferedSettings({offered.c_str(), iniPath().c_str(), "a vault"}, &merge), 0) << log();
    EXPECT_EQ(merge.text, "compression\t=\t8\nlogdays\t\t=\t30\n");
}

}  // namespace
