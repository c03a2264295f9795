// The posture difference after login, and the keep-alive stamp of the
// pre-login loop.
#pragma once

#include <cstdint>
#include <string>

// The items of "agent_result" new or changed since the last reported result,
// joined by '&' ("" when nothing changed); refreshes "agent_last_time" first
// and moves the baseline "agent_oldresult" when it reports something.
std::string GetCSPostloginCheckDiff();
// The first line of the state file `name`, or "".
std::string GetZeroTrustResult(const char* name);
// The first line of a file (at most 8,190 characters, its line feed kept), or "".
std::string GetMessageFromMacLinux(const std::string& path);
// The result text with the soft-list values 2 read as 1.
std::string ConvertUploadZeroTrustResult(const std::string& text);
// Wall-clock milliseconds since 1970.
uint64_t GetTickCountMacLinux();
// Stops nothing on this platform; true.
bool StopProcessByProcessName(const char* name);
