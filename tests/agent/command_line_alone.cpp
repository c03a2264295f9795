// The command line of TervoxInit without the diagnose mode above it: a
// program that does not fill the diagnose entry.
#include "agent_commands.h"

int main(int argc, char** argv) { return tervox_init_main(argc, argv); }
