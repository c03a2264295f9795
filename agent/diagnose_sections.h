// The sections of the diagnose report beside [net] and [time]: [spa],
// [baseinfo], [ipc], [service], [env], the conflict check (a log line only)
// and [finish], which closes every run that got past the initialisation.
#pragma once

// The message of an SPA start result: a text for -2 to 9, "unknown error"
// below -2, none (nullptr) from 10 on.
const char* spa_result_message(int result);

void diagnoseSpa();
void diagnoseBaseinfo();
// [ipc]: the VPN daemon's program, its process and its answer to a status query.
void diagnoseIpc();
// [service]: the bridge's program, its process and its ports 60022-60024.
void diagnoseService();
void diagnoseEnv();
void diagnoseConflict();
void diagnoseFin();
