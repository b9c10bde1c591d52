#include "engine/entry.h"

#include <cstdio>

int engineMain(int argc, char** argv) {
    (void)argc;
    (void)argv;
    fputs("krels3: no operation is available yet\n", stdout);
    return 1;
}
