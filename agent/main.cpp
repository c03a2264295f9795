#include "agent_commands.h"

int main(int argc, char** argv) { return tervox_init_main(argc, argv); }
