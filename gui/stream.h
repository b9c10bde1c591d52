// What the monitoring, browsing and selection handlers share: a chunked
// reply sent one piece per entry, the GUI's date texts, the parse of a
// session or folder id, and the check of a text that names a computer or
// domain folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/timeutil.h"

struct HttpConnection;

// A chunked reply: the head goes out with the first piece (or at the end,
// when there is none), the last chunk at finish() or when it goes out of
// scope. Without a connection nothing is sent.
class ChunkedReply {
public:
    explicit ChunkedReply(HttpConnection* conn) : conn_(conn) {}
    ~ChunkedReply() { finish(); }
    ChunkedReply(const ChunkedReply&) = delete;
    ChunkedReply& operator=(const ChunkedReply&) = delete;
    void send(std::string_view piece);
    void finish();

private:
    void start();
    HttpConnection* conn_;
    bool started_ = false;
    bool finished_ = false;
};

// "MM/DD/YYYY hh:mm AM" or "... PM" (hours 0 to 11 as they are, 12 to 23 as
// 12 and 1 to 11) of a catalogue date, in local time or in UTC.
std::string gui_date_text(FileTime ticks, bool local);
// The same of a broken-down time.
std::string gui_date_text(int year, int month, int day, int hour, int minute);

// A decimal id from a request (text or number): true and *id when the whole
// text is a signed 64-bit decimal number.
bool parse_request_id(std::string_view text, int64_t* id);
