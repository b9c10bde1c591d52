// What the GUI's dispatcher gives every handler: the request record, the
// handler type, the two tokens and the reply texts that many handlers share.
// Handlers answer in one of three ways: a text left in the request's reply
// (sent by the server with status 200), a chunked reply they send
// themselves, or a file reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "daemon/guisettings.h"

struct BeneathFolder;  // foundation/beneath.h
struct HttpConnection;

struct GuiRequest {
    HttpConnection* conn = nullptr;
    const char* method = "";
    std::string name;         // the URI without its leading "/"
    const char* body = "";    // never null; terminated
    size_t bodyLength = 0;    // 0 when the request carried none
    char* reply = nullptr;    // the reply text, empty on entry
    size_t replySize = 0;
    std::string clientAddress;
    // The request's private copy of the settings and identity
    // (settings_snapshot): what getters read, every setting as loaded (the
    // selection lists excepted). Setters change the global record under the
    // settings mutex, which the dispatcher holds for them.
    std::unique_ptr<GuiSettings> snapshot;
    // The request presented the host token (whatever the endpoint needs):
    // handlers that change the before/after commands or lockGUI ask for it.
    bool hostToken = false;
    // Set by a failed password or key check: the dispatcher answers only
    // after a pause, outside the settings mutex.
    bool failedSecretCheck = false;
};

// A handler: the HTTP status (200 unless its endpoint says otherwise).
using GuiHandler = int (*)(GuiRequest* request);

// ---- Tokens -------------------------------------------------------------------
// One authToken and one hostAuthToken for the whole daemon, 32 characters of
// [0-9A-Za-z] each, empty until issued. Issuing replaces the token, so a
// client holding the old one is refused from then on. The issuers hold the
// settings mutex. An empty text (token never issued, or the generator
// failed) is returned on failure and never matches.
std::string issue_auth_token();
std::string issue_host_token();
// Whether `presented` (letter case ignored) is the token; compared in
// constant time, and an empty token matches nothing.
bool matches_auth_token(const std::string& presented);
bool matches_host_token(const std::string& presented);

// The daily URL key: 32 upper-case hex digits, made anew by the first
// request of each new day of the month.
void rotate_url_key();
std::string current_url_key();

// The static-file step for names that match no endpoint: a few special
// names from the install folder, everything else from <install>/WWW/ (its
// index page for a name that is missing or would leave the folder). A file
// reached through a link is refused with 404 and an Error in the log.
int serve_static_file(GuiRequest* request);

// Opens `page` of <install>/WWW for reading, beneath the install folder
// held open (`install`) without following any link: neither WWW itself, a
// folder on the way nor the file (foundation/beneath.h). Empty and "."
// components are left out. The descriptor, or -1 with errno: ELOOP for a
// link, EXDEV for a way out (".."), EISDIR for a folder, EINVAL for
// another kind of entry.
int open_gui_page(const BeneathFolder& install, const std::string& page);

// ---- Fixed replies --------------------------------------------------------------
extern const char REPLY_OK_JSON[];    // {"response":\t"OK"}
extern const char REPLY_FAIL_JSON[];  // {"response":\t"FAIL"}
