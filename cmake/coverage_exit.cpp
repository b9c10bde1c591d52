// Coverage builds only (KRELS3_COVERAGE): the programs end through _exit
// (the daemon always, the engine after a stop signal), which skips the exit
// handlers that write the gcov counters. The link sends every _exit call of
// our code here first (-Wl,--wrap=_exit), so that each end writes them.
extern "C" {
void __gcov_dump(void);
[[noreturn]] void __real__exit(int status);

[[noreturn]] void __wrap__exit(int status) {
    __gcov_dump();
    __real__exit(status);
}
}
