/*
 * Runs the command and turns any nonzero status into exit code 255.
 */
#include <cstdio>

#include "vokctl/commands.h"

int main(int argc, char **argv) {
    int status = vokctl::Vokctl_Main(argc, argv);
    std::fflush(stdout);
    return status == 0 ? 0 : 255;
}
