// holvane-desktop: the desktop application.
#include "shell/app.h"

int main(int argc, char** argv) { return holvane::desktop::Run(argc, argv); }
