// Web-portal posts: the provider's web portals follow each session live.
// Every change of the session's status record, every message, selection and
// vault report becomes one form-encoded request per configured portal: the
// run's first request creates the session ("/connection/" POST), later
// changes of the session go as PATCH requests of "/connection/<id>/" with
// only the fields that changed, and messages, selections and vault reports
// are POSTs of their own.
//
// Requests are handed to one queue per portal and sent in order by a
// thread of that portal: a status writer never waits for the network, and
// a portal sees the session's requests in the order they were made.
#pragma once

#include <string>

struct EngineContext;
struct StatusRecord;

// Prepares the request for one record snapshot and hands it to every
// portal whose protocol is set, whose version is 0 and whose host is not
// empty. force: a session PATCH goes out even within the second of the last
// one. wait: kept for the callers' sake; the queue's order already makes
// every later request follow this one. 0 (also when nothing is to be sent),
// -2 when there was no memory for the request.
int krel_web_portal_status(EngineContext* ctx, const StatusRecord* record, int force, int wait);

// The text posted as the stage in place of the record's own while it is not
// empty (a blackout or slowdown window of the uploads).
void setPortalStageOverride(const char* text);

// Waits for the requests handed over so far: until every queue is empty, as
// long as its portal keeps answering (a portal that has sent nothing back
// for ten seconds is waited for no longer, and not again until it answers),
// at most four minutes in all. freeAll: then ends the post threads; what a
// silent portal still has queued is dropped and its request in flight
// cancelled, so that no thread writes after the run has torn down.
void close_post_threads(bool freeAll);

// ---- Tests ------------------------------------------------------------------
