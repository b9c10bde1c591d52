// Fixed waits that a test may shorten in the programs it starts, where the
// test cannot call the setters of foundation/testseam.h: the environment
// variable KRELS3_TEST_WAITS names them, "name=milliseconds" separated by
// commas, and krels3 and krels3_scheduler read it once at their start:
//
//   s3retry=N       the pause between two tries of an S3 request (5,000 ms)
//   daemonsecond=N  what one second of the daemon's fixed pauses lasts: the
//                   pauses before its first check-in and crash scan, and
//                   the check-in intervals the portal gives (1,000 ms)
//   keycheckread=N  the time one try of the encryption key check's read of
//                   a block object may take (30,000 ms)
//   sqlbusy=N       how long a database another connection holds is waited
//                   for, at its open and at each statement (20,000 ms)
//
// A value only ever shortens its wait: one longer than the wait's own
// length, or not a number, is ignored, and one below the wait's floor
// (10 ms, 50 ms) counts as the floor. A shorter wait makes a program try
// again sooner (the tries of a request stay bounded by their count), or
// give up sooner on a store that does not answer, with the same Error; no
// write, delete or judgement of what a vault holds depends on how long it
// waited. The variable is read with secure_getenv, so a program run with
// more rights than its caller's (set-user-ID, capabilities) ignores it; the
// daemon and the engine runs it starts take their environment from root's
// service manager, which no other user sets.
#pragma once

// The waits named, in milliseconds; 0 where the variable names none (the
// program keeps its own length).
struct TestWaits {
    int s3RetryMs = 0;
    int daemonSecondMs = 0;
    int keyCheckReadMs = 0;
    int sqlBusyMs = 0;
};

// The waits the text names (the variable's value; null names none).
TestWaits parseTestWaits(const char* text);

// The waits of KRELS3_TEST_WAITS, read from the environment on the first
// call.
const TestWaits& testWaitsFromEnvironment();
