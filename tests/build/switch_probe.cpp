// Compiled, never run, by the build-options test with the project's own
// warning options: a switch over an enum that leaves out one of its values
// must not build, so that a value added to one of our enums is decided
// wherever the code switches over it.
enum Probe { PROBE_FIRST, PROBE_SECOND, PROBE_ADDED };

int decide(Probe probe) {
    switch (probe) {
    case PROBE_FIRST:
        return 1;
    case PROBE_SECOND:
        return 2;
#ifdef PROBE_LISTS_EVERY_VALUE
    case PROBE_ADDED:
        return 3;
#endif
    }
    return 0;
}
