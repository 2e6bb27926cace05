/*
 * Hands the command line to run(), whose result becomes the exit status.
 */
#include "holvaned/startup.h"

int main(int argc, char** argv) { return holvane::daemon::run(argc, argv); }
