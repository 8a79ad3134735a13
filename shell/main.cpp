// brackmoor_live_native: the desktop program, and the engine's helper.
#include "shell/entry/shell_main.h"

int main(int argc, char** argv) { return brackmoor::shell::shell_main(argc, argv); }
