/*
 * Hands the process to engineMain, whose result becomes the exit status.
 */
#include "engine/entry.h"

int main(int argc, char** argv) {
    return engineMain(argc, argv);
}
