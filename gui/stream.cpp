// The handlers' chunked replies, date texts and id parse.
#include "gui/stream.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "daemon/helpers.h"
#include "foundation/text.h"
#include "httpd/webserver.h"

// Sends a reply in chunks, with two flags keeping the head first and the end sent once, and
// converts dates and ids between text and numbers.
void ChunkedReply::start() {
    if (started_ || !conn_) return;
    send_chunked_header(conn_);
    started_ = true;
}

void ChunkedReply::send(std::string_view piece) {
    // A zero-size chunk would end the body, so an empty piece is skipped.
    if (finished_ || !conn_ || piece.empty()) return;
    start();
    send_chunk(conn_, piece.size(), piece.data());
}

void ChunkedReply::finish() {
    if (finished_ || !conn_) return;
    start();
    send_last_chunk(conn_);
    // Makes the destructor's finish() after an explicit one send nothing.
    finished_ = true;
}

std::string gui_date_text(int year, int month, int day, int hour, int minute) {
    const char* half = hour < 12 ? "AM" : "PM";
    // Hour 15 prints as 03 PM, 12 stays 12 PM and 0 prints as 00 AM.
    if (hour > 12) hour -= 12;
    return strFormat("%02d/%02d/%04d %02d:%02d %s", month, day, year, hour, minute, half);
}

std::string gui_date_text(FileTime ticks, bool local) {
    FileTime shown = ticks;
    if (local) utc_ticks_to_local(ticks, &shown);
    SystemTime t;
    if (!FileTimeToSystemTime(&shown, &t)) return std::string();
    return gui_date_text(t.year, t.month, t.day, t.hour, t.minute);
}

bool parse_request_id(std::string_view text, int64_t* id) {
    return parseDecimalInt64(text, id);
}
