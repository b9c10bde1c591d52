// The status texts that the session status writer sends to every enabled
// storage-service slot: one queue and one thread per slot, so that the
// texts of a slot reach the service in the order they were written.
#pragma once

#include <atomic>

#include "storage/slots.h"

// Sends a status text to the slot. Asynchronous: queued for the slot's
// thread; 0, or the error number of a thread that could not be started
// (the text was then sent on the calling thread). Synchronous: queued
// behind the texts already waiting and waited for; the status operation's
// result (a second refusal of a renewed key is a Fatal Error). With the
// setting threads 0 every text is sent on the calling thread. A slot that
// is not an enabled storage-service slot gets nothing (0).
int send_winsvc_status(VaultAccess ctx, const char* text, int slot, int synchronous);
// The status operation with one key renewal after a refused key.
int winsvc_status_sync(VaultAccess ctx, const char* text, int slot);

// Waits until every queued text has been sent, for at most
// winsvcStatusWaitMs. With stopThreads the threads also end: texts still
// waiting after the wait are dropped (counted in a Debug line), a send in
// progress is abandoned, and each thread is joined (a thread that does not
// end within a few seconds is left to the process's end).
void close_winsvc_threads(bool stopThreads);

// The bound of close_winsvc_threads's wait (5 minutes; tests shorten it),
// and how many texts a slot's queue holds before new ones are dropped.
extern std::atomic<int> winsvcStatusWaitMs;
extern std::atomic<int> winsvcStatusQueueLimit;
