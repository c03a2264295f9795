// Patterns come from the gateway: compile anything, then match it against a
// few subjects and the input's own, which may be as long as a URL the proxy
// takes. Every match must agree with the published engine's backtracking
// walk, where that walk finishes within its budget (it takes exponential time
// on patterns such as "(.+)+x").
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backtracking_oracle.h"
#include "regexp_fuzz_input.h"
#include "vpn_regexp.h"

namespace {

constexpr long kOracleSteps = 200000;

void check_within(const vpn_regexp::regexp& r, const std::string& subject) {
    const char* begin = subject.c_str();
    const char* end = begin + subject.size();
    if (r.startp[0] == nullptr || r.endp[0] == nullptr) abort();
    for (int i = 0; i < vpn_regexp::NSUBEXP; ++i) {
        if (r.startp[i] == nullptr && r.endp[i] == nullptr) continue;
        if (r.startp[i] == nullptr || r.endp[i] == nullptr) abort();
        if (r.startp[i] < begin || r.endp[i] > end || r.startp[i] > r.endp[i]) abort();
    }
}

void match_both(vpn_regexp::regexp* r, const std::string& subject) {
    int verdict = vpn_regexp::uregexec(r, subject.c_str());
    if (verdict == 1) check_within(*r, subject);
    vpn_regexp::regexp found = *r;
    regexp_oracle::outcome old =
        regexp_oracle::backtracking_uregexec(r, subject.c_str(), kOracleSteps);
    if (old.gave_up) return;
    if (old.verdict != verdict) abort();
    for (int i = 0; i < vpn_regexp::NSUBEXP; ++i) {
        if (r->startp[i] != found.startp[i] || r->endp[i] != found.endp[i]) abort();
    }
}

void compile_and_match(const char* pattern, const std::string& extra) {
    vpn_regexp::regexp* r = vpn_regexp::regcomp(pattern);
    if (r == nullptr) return;
    for (const char* s : regexp_fuzz::kSubjects) match_both(r, s);
    match_both(r, extra);
    free(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    regexp_fuzz::input in = regexp_fuzz::split_input(data, size);

    compile_and_match(in.pattern.c_str(), in.extra);

    char* wildcard = vpn_regexp::url_to_regexp(in.pattern.c_str());
    if (wildcard != nullptr) {
        compile_and_match(wildcard, in.extra);
        free(wildcard);
    }
    return 0;
}
