/*
 * Hands the command line to run(); main returns 0 if that returns.
 */
#include "holvane-desktop-bridge/program.h"

int main(int argc, char** argv) { holvane::bridge::run(argc, argv); }
