/*
 * Sets the diagnose entry, then hands the command line to tervox_init_main.
 */
#include "agent_commands.h"

int main(int argc, char** argv) {
    g_diagnose_entry = diagnose_main;
    return tervox_init_main(argc, argv);
}
