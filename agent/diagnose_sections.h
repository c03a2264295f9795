// The sections of the diagnose report beside [net] and [time]: [spa],
// [baseinfo], [ipc], [service], [env], the conflict check (a log line only)
// and [finish], which closes every run that got past the initialisation.
#pragma once

// The message of an SPA start result: a text for -2 to 9, "unknown error"
// below -2, none (nullptr) from 10 on.
const char* spa_result_message(int result);

void diagnoseSpa();
void diagnoseConflict();
void diagnoseFin();
