// The sub-commands of TervoxInit and what main shares with them.
#pragma once

#include <string>

#include "dovev_vpn.h"
#include "ipc.h"
#include "vpn_msg_handler.h"

// ---- main ------------------------------------------------------------------

// The whole program: one sub-command chosen from the arguments; the exit status.
int tervox_init_main(int argc, char** argv);

// The nine help lines, each with `name` ("diagnose", or "" in diagnose mode).
void diaghelp(const char* name);
// SDK level INFO, the dated log file of the state folder, the agent's switch on.
void log_init();
void init_log_path();
// Creates the state folder when missing and gives it the permissions 07777;
// copies its path ("/var/log/Tervox/" under the root prefix) into `buffer`,
// cut to `size` with its NUL. Returns the length of the whole path.
int get_log_path(char* buffer, unsigned long size);
// The state folder's path, without creating or changing it.
void get_temp_path(char* buffer, unsigned int size);

// Waits of the loops. Tests shorten them; nothing else changes them.
struct agent_timing {
    int prelogin_pass_pause_ms = 5000;  // after each pre-login pass
    int client_loop_step_ms = 500;      // 20 steps between client posture passes
    int sandbox_poll_ms = 1000;         // between the sandbox's status reads
};
agent_timing& agent_timing_settings();
// Sleeps `ms` milliseconds, going on after signals.
void agent_pause_ms(int ms);

// ---- Queries, pre-login loop, SPA start ---------------------------------------

// Prints the value of the first query whose name `action` contains; 0, or 1
// for a null action.
int start_agent_action(const char* action);
// The pre-login check loop; returns 0 when it ends.
int start_prelogin_check(int timeout_s);
// The time-out argument of the loop: a number from 0 to 10,000,000, else 60.
int prelogin_timeout_of(const char* text);
// One SPA knock; prints "success:<SPA-Session>" or "failed:<code>" and
// returns 0, or returns 1 without a word for a missing text or a port outside
// 1-65535.
int start_spa(const char* host, int spa_port, int tcp_port, const char* key, const char* user,
              const char* password);

// ---- Posture runs ----------------------------------------------------------------

inline constexpr const char* kOneShotAccessCode = "415260873";
void run_one_shot_check();
void run_client_posture_loop();
void run_full_detection();
void run_zero_trust_detection(int argc, char** argv);

// ---- Diagnose mode -------------------------------------------------------------------

// Diagnose mode, `argv[1]` being "diagnose": the chosen modules and the finish
// section. false when it printed the help instead, which ends the program at once.
bool diagnose_main(int argc, char** argv);
// The command line reaches the diagnose mode, which reads its identity values
// and checks, through this; the program fills it at start. Unset, "diagnose"
// runs nothing.
extern bool (*g_diagnose_entry)(int argc, char** argv);

// ---- Layer-4 sandbox --------------------------------------------------------------

// The library calls the sandbox makes; tests replace them.
struct sandbox_calls {
    int (*start_l4vpn)(l4vpn_para p) = tervox_start_l4vpn;
    int (*get_status)() = dovev_vpn_get_status;
};
sandbox_calls& sandbox_call_table();

// Makes host:port the current gateway, stores the SPA session for it, starts
// a layer-4-only session on the web session's cookie and waits until the
// session is idle again; the daemon is told once that it is up. Always 0.
int sandbox_connect_l4(const char* host, int port, const char* session, const char* spa_session);
// "version|randval|sessval|key" into the current gateway's SPA session
// record: empty fields do not count, missing ones give 0 or an empty key.
void setSPASession(const char* spa_session);

// ---- Daemon messages and the agent's IPC server ------------------------------------

// Tells the VPN daemon a session status (action 20); no answer is awaited.
void SendStatusToVpnd(int status);
// The browser-session notice: status 105.
void SendActionSessToVPND();
// Asks the VPN daemon for its status: 0 when it answered within 1 s, else 86.
int GetStatus();

// The agent's receiver of the daemon's events, for the program's life.
extern VIZAvozuvov::IPC::Server ipc_server;
extern VpnMsgHandler ipc_handler;
// Binds ipc_server, registers it with the daemon and starts its thread: 0, or
// -1 when it cannot bind. No sub-command calls it.
int InitIPC();

// ---- Download ---------------------------------------------------------------------

int download_file(const char* url, const char* path);

// ---- Small utilities and platform stubs ------------------------------------------

enum enum_Cmd_Type { CMD_TYPE_NONE = 0 };
void NetSDK_Init();
int NetSDK_Execute_Cmd_Type(enum_Cmd_Type type);
void launchWebResource(const char* address);
void launchRDPResource(const char* address);
void runRDP(std::string first, std::string second);
void Win32_DisableMstscWarningDialog();
std::string convertL4URL(const char* address);
int DetectHttpd();
int myRand(int n);
void setComma(char* text);
void setLF(char* text);
void setLineCleanLF(char* text);
