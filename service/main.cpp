/*
 * Hands the process's arguments to VDMServiceProgram and returns its exit status.
 */
#include "ServiceEntry.h"

int main(int argc, char** argv) {
    return VDMServiceProgram(argc, argv);
}
