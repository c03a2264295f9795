// The time test: does this computer's clock agree with network time? Its
// report section [time], and the options of a stand-alone run.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kTimeTestOutLen = 1024;
inline constexpr int kTimeTestAttempts = 5;
inline constexpr int kTimeTestLimitMs = 3000;
// Clocks further apart than this count as differing.
inline constexpr double kTimeTestMaxDiffS = 60;

struct xopt_args_t {
    int help = 0;
    uint16_t port = 123;
    char host[256] = {};
    int count = 0;       // attempts
    int timeout_ms = 3000;  // per attempt
};

// Public NTP servers that the usage text lists, ended by a null entry.
extern const char* const xszt_host[18];

// Runs the test against the installation's NTP server and leaves in `out`
// (kTimeTestOutLen bytes) "local&server&0" (0: within 60 s, 1: further apart)
// or, after five unanswered attempts, "local&&-1"; times as
// YYYY-MM-DD hh:mm:ss in local time. Progress goes to standard output. 0.
int timetest(char* out);
// Writes [time]: localtime, ntptime, timezone and diff.
void diagnoseTime();

int get_opt(int argc, char** argv, xopt_args_t* options);
void usage(const char* program);
// Compares ignoring the case of A-Z; a missing text sorts first.
int xstr_icmp(const char* a, const char* b);
