// The engine operations of the GUI and the remote management, each judged
// by what the engine prints.
#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/launcher.h"
#include "daemon/servicelog.h"
#include "daemon/guisettings.h"
#include "foundation/phrases.h"
#include "foundation/settings_load.h"
#include "foundation/sysquery.h"
#include "foundation/text.h"

namespace {

bool contains(const std::string& text, std::string_view phrase) {
    return text.find(phrase) != std::string::npos;
}

// The leading code reader of most wrappers.
int codeOf(const std::string& output, std::string* text) {
    // The code must stand at the very first byte: output that starts with a space or a line break
    // gives -1 here, unlike in engine_cmd_sync, which skips leading blanks.
    return leading_code(output, false, text);
}

// How long a backup the GUI starts may take to say that it started.
constexpr int BACKUP_START_BOUND_MS = 60000;

// A run judged by a phrase: 0 and the output when the output holds it, else 1.
int phraseRun(const GuiSettings& s, const std::vector<std::string>& words, std::string_view phrase,
              std::string* text, std::string* notRun = nullptr) {
    std::string output;
    // The run's own result is dropped, since only the phrase decides. The first word must be the
    // option, because the not-run reason is looked up by it.
    run_engine_command(s, words, &output, false);
    if (notRun) *notRun = engine_not_run_reason(output, words.front());
    if (!contains(output, phrase)) {
        // On failure the caller gets no engine output, only the reason in notRun when it asked for
        // one.
        text->clear();
        return 1;
    }
    *text = output;
    return 0;
}

// "Cannot run <option>: " as the engine prints it.
std::string notRunPrefix(const std::string& option) {
    // Formatting the engine's own phrase with an empty reason keeps this prefix in step with its
    // wording. The cut at the line feed leaves a text that can match within one line.
    std::string prefix = strFormat(PHRASE_COMMAND_NOT_RUN, option.c_str(), "");
    return prefix.substr(0, prefix.find('\n'));
}

// A phrase without the line feed it is printed with (the output is trimmed).
std::string_view withoutLineFeed(std::string_view phrase) {
    if (!phrase.empty() && phrase.back() == '\n') phrase.remove_suffix(1);
    return phrase;
}

// One step of the identity: a result of 0 and nothing printed.
bool identityStep(const GuiSettings& s, const std::vector<std::string>& words, const std::string* input,
                  std::string* text) {
    int rc = run_engine_command(s, words, text, false, input);
    // Anything printed counts as failure even with a result of 0, so after a failed step the text
    // holds whatever the engine said.
    return rc == 0 && text->empty();
}

}  // namespace

// Splits output such as "12 Hello" into the code 12 and the text "Hello"; "7" alone gives 7 and an
// empty text. Without a leading digit the result is -1 and the text is the output itself, less any
// skipped blanks. A minus sign is no digit, so -1 can't be a code that the engine printed.
int leading_code(const std::string& output, bool skipLeadingSpace, std::string* text) {
    size_t i = 0;
    if (skipLeadingSpace) i = output.find_first_not_of(" \t\r\n");
    // Output of blanks only finds no start; moving to the end keeps substr in range and yields -1
    // with an empty text.
    if (i == std::string::npos) i = output.size();
    if (i >= output.size() || output[i] < '0' || output[i] > '9') {
        *text = output.substr(i);
        return -1;
    }
    size_t end = output.find_first_not_of("0123456789", i);
    if (end == std::string::npos) end = output.size();
    // Eighteen digits always fit a long long, so the conversion can't overflow however long the
    // number is. The return then caps it: 3000000000 becomes INT_MAX.
    long long code = strtoll(output.substr(i, std::min<size_t>(end - i, 18)).c_str(), nullptr, 10);
    size_t blank = output.find_first_of(" \t", end);
    size_t start = blank == std::string::npos ? std::string::npos : output.find_first_not_of(" \t", blank);
    *text = start == std::string::npos ? std::string() : output.substr(start);
    return code > INT_MAX ? INT_MAX : (int)code;
}

// Scans line by line and returns what follows the prefix on the first line that starts with it. An
// empty result means either no such line or a line without a reason.
std::string engine_not_run_reason(const std::string& output, const std::string& option) {
    std::string prefix = notRunPrefix(option);
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        // The prefix has to start the line, so the same words quoted in the middle of other output
        // don't count.
        if (output.compare(start, prefix.size(), prefix) == 0 && end - start >= prefix.size())
            return output.substr(start + prefix.size(), end - start - prefix.size());
        start = end + 1;
    }
    return std::string();
}

int engine_cmd_connect(const GuiSettings& s, std::string* text, std::string* notRun) {
    int rc = run_engine_command(s, {"-connect"}, text, false);
    if (notRun) *notRun = engine_not_run_reason(*text, "-connect");
    return rc;
}

int engine_cmd_email(const GuiSettings& s, std::string* text) {
    return phraseRun(s, {"-email"}, PHRASE_EMAIL_SENT, text);
}

int engine_cmd_support(const GuiSettings& s, const std::string& message, std::string* text) {
    return phraseRun(s, {"-support", message}, withoutLineFeed(PHRASE_SUPPORT_SENT), text);
}

int engine_cmd_sel(const GuiSettings& s, std::string* text, std::string* notRun) {
    // The formatted phrase is a temporary that phraseRun sees only through a view; it lives until
    // the call returns, so phraseRun must not keep the view.
    return phraseRun(s, {"-sel"}, strFormat(PHRASE_RETURN_CODE, 0), text, notRun);
}

int engine_cmd_restore(const GuiSettings& s, const std::vector<std::string>& words, size_t limit,
                       std::string* text) {
    // The result is ignored and 0 returned whatever happened, so callers have to judge the restore
    // by its text. The limit is in bytes and applies only once the output has been collected.
    run_engine_command(s, words, text, false);
    if (text->size() > limit) text->resize(limit);
    return 0;
}

int engine_cmd_upload(const GuiSettings& s, bool full, std::string* text) {
    const std::string option = "-upload";
    std::string started(withoutLineFeed(PHRASE_BACKUP_STARTED));
    // Waits for whichever comes first: the not-run prefix, the started phrase, the engine's end or
    // the time bound.
    EarlyVerdict verdict =
        run_engine_until_verdict(s, full ? std::vector<std::string>{option, "1"} : std::vector<std::string>{option},
                                 {notRunPrefix(option), started}, BACKUP_START_BOUND_MS);
    text->clear();
    switch (verdict.kind) {
        case VERDICT_LINE:
            if (verdict.line == started) return 0;
            *text = engine_not_run_reason(verdict.line, option);
            return 1;
        case VERDICT_ENDED:
            // What an engine that ended without starting said, if anything.
            *text = verdict.output;
            // An engine that ended without a word counts as success; any output makes it a failure
            // with that output as the text.
            return verdict.output.empty() ? 0 : 1;
        case VERDICT_STILL_RUNNING:
            // Passing the bound without a verdict is reported as success with an empty text.
            return 0;
        case VERDICT_NOT_STARTED:
            *text = "the engine could not be started";
            return 1;
    }
    return 1;
}

int engine_cmd_testcommands(const GuiSettings& s, std::string* text) {
    return run_engine_command(s, {"-testcommands"}, text, false);
}

int engine_cmd_plugins(const GuiSettings& s, std::string* text, std::string* notRun) {
    int rc = run_engine_command(s, {"-plugins"}, text, false);
    if (notRun) *notRun = engine_not_run_reason(*text, "-plugins");
    return rc;
}

int engine_cmd_firewall(const GuiSettings& s, std::string* text) {
    static std::atomic<bool> firstCall{true};
    // The exchange is atomic, so even with concurrent calls just one per process passes "1"; later
    // ones pass "0".
    bool first = firstCall.exchange(false);
    run_engine_command(s, {"-firewall", first ? "1" : "0"}, text, false);
    // The verdict is a line of its own, the last one the test prints (the
    // output's trailing line breaks are already cut).
    std::string passed = PHRASE_FIREWALL_PASSED;
    // The phrase ends in a line feed that the trimmed output lacks, and the comparison below needs
    // the whole last line to be equal.
    passed.pop_back();
    size_t lineStart = text->rfind('\n');
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    // Here 1 means passed and 0 means not passed, the reverse of the wrappers that return 0 for
    // success.
    return text->compare(lineStart, std::string::npos, passed) == 0 ? 1 : 0;
}

int engine_cmd_sync(const GuiSettings& s, std::string* text, std::string* notRun) {
    std::string output;
    run_engine_command(s, s.rigoroussync ? std::vector<std::string>{"-sync", "1"} : std::vector<std::string>{"-sync"},
                       &output, false);
    // Read from the untouched output, because leading_code hands on only the part after the code.
    if (notRun) *notRun = engine_not_run_reason(output, "-sync");
    return leading_code(output, true, text);
}

int engine_cmd_impersonate(const GuiSettings& s, const std::string& domain, const std::string& computer,
                           std::string* text) {
    std::string output;
    run_engine_command(s, {"-impersonate", domain, computer}, &output, false);
    return codeOf(output, text);
}

int engine_cmd_retrievehistory(const GuiSettings& s, std::string* text) {
    std::string output, after;
    run_engine_command(s, {"-retrievehistory"}, &output, false);
    int code = codeOf(output, &after);
    // The text stays empty unless debug is set; the code is returned either way.
    text->clear();
    if (s.debug) {
        *text = after;
        // This level is not SLOG_DEBUG, so log_printf writes the line whatever the service's own
        // debug switch says.
        log_printf(nullptr, SLOG_DIAGNOSTIC, "FINALE retval %d text[%s]\n", code, after.c_str());
    }
    return code;
}

int engine_cmd_querymachines(const GuiSettings& s, std::string* text) {
    std::string output;
    run_engine_command(s, {"-querymachines"}, &output, false);
    return codeOf(output, text);
}

int engine_cmd_register(const GuiSettings& s, int slot, std::string* text) {
    std::string output;
    run_engine_command(s, {"-register", std::to_string(slot)}, &output, false);
    int code = codeOf(output, text);
    // The storage step runs only after a registration with code 0. Its output is discarded, so the
    // text remains the registration's while the result is that of the storage step.
    if (code != 0) return code;
    return run_engine_command(s, {"-storage", "1"}, nullptr, false);
}

int engine_cmd_set_identity(GuiSettings* s, const std::string& password, std::string* text) {
    // If either name is missing both are replaced, so a computer name that was set is lost when
    // only the domain is empty.
    if (s->computer.empty() || s->domain.empty()) {
        getComputerName(&s->computer);
        GetWorkgroup(&s->domain);
    }
    // Lowers the names in the caller's settings, not in a copy, so they stay changed even when a
    // step below fails.
    lowerCaseText(&s->computer);
    lowerCaseText(&s->domain);
    // The chain stops at the first failed step, leaving that step's output in the text and earlier
    // steps in effect. The password goes last and as the engine's input, which keeps it out of the
    // argument list.
    bool done = identityStep(*s, {"-ident", s->account, s->computer, s->domain}, nullptr, text) &&
                identityStep(*s,
                             {"-ini", s->userfirstname, s->userlastname, s->userphone, s->useremail, s->organization,
                              s->billcode, std::to_string(s->hidekeys)},
                             nullptr, text) &&
                identityStep(*s, {"-pwe", "-"}, &password, text);
    return done ? 0 : 1;
}
