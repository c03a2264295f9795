// The published engine's backtracking walk, the reference for the one-pass
// matcher: the same verdicts, groups and reports are expected of both.
#pragma once

#include "vpn_regexp.h"

namespace regexp_oracle {

struct outcome {
    int verdict;   // as uregexec's
    bool gave_up;  // the budget ran out first: verdict and groups mean nothing
};

// uregexec by the backtracking walk, giving up after step_budget steps
// without a report.
outcome backtracking_uregexec(vpn_regexp::regexp* prog, const char* string, long step_budget);

}  // namespace regexp_oracle
