// Internals of the remote-management client, open to its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr size_t RMGR_REPLY_LIMIT = 131068;  // a longer reply is cut
constexpr size_t RMGR_ARG_LIMIT = 16;
constexpr size_t RMGR_ARG_BYTES = 32766;
constexpr long RMGR_DEFAULT_SLEEP = 30;

enum RmgrCommand : int {
    RMGR_NOOP = 0,
    RMGR_ENGINESTOP,
    RMGR_SERVICERESTART,
    RMGR_CMDLINE,
    RMGR_FSDBTREE,
    RMGR_CPTRTREE,
    RMGR_SELTREE,
    RMGR_SELDATA,
    RMGR_FSDBSEARCH,
    RMGR_REFORMDBS,
    RMGR_RSTRDATA,
    RMGR_SELTREENODE,
};

// The code of a command text (exact, upper case); -1 for an unknown text.
int rmgr_command_code(const std::string& text);
// The tree and search commands, whose result file is uploaded.
bool rmgr_command_lists(RmgrCommand code);

// The check-in header (`rmgrHeaderData`).
struct RmgrHeader {
    int rmId = 0, engine = 0, mem = 0, cpu = 0;
    long sleep = RMGR_DEFAULT_SLEEP;
    std::string brand, account, actualCpu, date;
};
// The check-in form: APIversion, platform, rm_id, engine, mem, CPU, sleep,
// then brand, account and actual_cpu in hex, then date as it is.
std::string rmgr_checkin_form(const RmgrHeader& header);
// The opening of a result file: "{" and the header lines of the command.
std::string rmgr_result_header(const std::string& command, const RmgrHeader& header);

// An accepted reply's values; `has*` tells which keys were present.
struct RmgrReply {
    long argc = 0, callback = 0, limit = 0, id = 0, sleep = 0;
    bool hasCallback = false, hasCommand = false, hasSleep = false;
    std::string command;
    std::vector<std::string> argv;
};
// Parses and checks a reply. false when it is rejected; the rejection's log
// lines are written (`request` is named in them redacted; `fromFile` tells a
// result upload from a check-in).
bool rmgr_parse_reply(const std::string& text, bool fromFile, const std::string& request, RmgrReply* reply);

// The interval a reply's "sleep" sets: below 1 it is 30.
long rmgr_next_sleep(long sleep);

// The engine's words for CMDLINE: the arguments as they are. false when one
// holds a double quote, a CR or an LF (the portal's options text cannot
// carry them).
bool rmgr_cmdline_words(const std::vector<std::string>& argv, std::vector<std::string>* words);

// Why CMDLINE refuses the engine words `argv` (the first is the option):
// the portal runs only backups (-upload), restores (-r, -rall, -rold,
// -rnew, -rbet), syncs (-sync, -synclocal), the connection test
// (-connect), the vault clean-up (-cleanupvaults) and the history searches
// (-history, -contains), each with no more words than it takes and none
// naming a list file ("@<file>"). Every other option is refused, named
// (-settings by the setting it would change). Empty when the words may run.
std::string rmgr_cmdline_refusal(const std::vector<std::string>& argv);

// What a log line shows of a post body or of an engine argument: its size
// only, so that no secret reaches the log.
std::string rmgr_redacted(const std::string& text);

// REFORMDBS: rebuilds fs.db, the database of each configured and enabled
// remote vault, and status.db of the installation, each with its own
// rebuild, under the engine's single-instance lock. 0, or -1 when an engine
// holds the lock (nothing is rebuilt).
struct GuiSettings;
int rmgr_reform_dbs(const GuiSettings& settings);

// The bodies below follow the result's header, which ends in a comma: each
// ends in a member, so that header and body make one JSON object.

// FSDBSEARCH: the totals, the pattern and the list of the catalogue's
// entries whose name holds `text` (taken literally), at most `limit` (0:
// 1,500). With no fs.db, the empty search.
std::string rmgr_fsdb_search(const GuiSettings& settings, const std::string& text, long limit);
// The body of a search that found nothing to search: no matches, an empty
// list.
std::string rmgr_empty_search(const std::string& text);

// FSDBTREE: the default restore path, then, for the folder `dirIdText` (a
// signed decimal: catalogue ids are 64-bit hashes), its totals and entries
// with no folder expanded, or, with no dirID or 0, the catalogue's top with
// two levels expanded; at most `limit` entries (0: 1,500). A text that is
// not a dirID is logged and the body carries "error" and "error_message"
// and an empty tree; without a catalogue the tree is empty.
std::string rmgr_fsdb_tree(const GuiSettings& settings, const std::string& dirIdText, long limit);

// CPTRTREE, SELTREE and SELDATA: the computer's folders below `root` (two
// levels expanded) or below "/" with no root (one level); at most `limit`
// entries (0: no limit). A root that is not absolute or that holds a ".",
// ".." or empty component or a control character is refused: the body then
// carries "error" and "error_message" in place of the tree. `command` names
// the command in the log line.
std::string rmgr_cmptr_tree(const GuiSettings& settings, const char* command, const std::string& root, long limit);
bool rmgr_root_acceptable(const std::string& root);

// Before a catalogue command: deletes the file entries that no version
// backs, under the engine's single-instance lock (nothing when an engine
// holds it or there is no catalogue).
void rmgr_clean_catalogue(const GuiSettings& settings);
