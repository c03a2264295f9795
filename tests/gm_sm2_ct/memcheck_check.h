// What the secret-independence checks share: marking secrets for valgrind's
// memcheck, counting its reports around one operation, proving the technique
// catches a branch and an index, and running the check under valgrind.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <functional>

namespace ct_check {

constexpr int kSkip = 77;

inline void secret(void* p, size_t len) {
    (void)VALGRIND_MAKE_MEM_UNDEFINED(p, len);
}
inline void shown(const void* p, size_t len) {
    (void)VALGRIND_MAKE_MEM_DEFINED(p, len);
}

inline unsigned reports() {
    return unsigned(VALGRIND_COUNT_ERRORS);
}

// Runs `op`; false (and a line saying so) if memcheck reported anything in it
// or its own result check failed.
inline bool clean(const char* what, const std::function<bool()>& op) {
    const unsigned before = reports();
    const bool ok = op();
    const unsigned added = reports() - before;
    if (!ok)
        printf("%s: wrong result\n", what);
    if (added != 0)
        printf("%s: %u reports: it branches on or indexes with its secret\n", what, added);
    else if (ok)
        printf("%s: no report\n", what);
    return ok && added == 0;
}

// The memcheck technique catches what it should: a branch and an index.
inline bool harness_detects_leaks() {
    static const uint8_t table[256] = {1};
    uint8_t value = 3;
    secret(&value, 1);
    const unsigned before = reports();
    volatile int sink = 0;
    if (value & 1)
        sink = 1;
    const unsigned after_branch = reports();
    sink = table[value];
    const unsigned after_index = reports();
    (void)sink;
    const bool ok = after_branch > before && after_index > after_branch;
    printf("harness: a branch %s, a table index %s\n",
           after_branch > before ? "reported" : "NOT reported",
           after_index > after_branch ? "reported" : "NOT reported");
    return ok;
}

// Run plainly, the check runs itself again under valgrind, or skips (kSkip)
// without it; returns only when already under valgrind.
inline void rerun_under_valgrind(char** argv, const char* what) {
    if (RUNNING_ON_VALGRIND)
        return;
    execlp("valgrind", "valgrind", "--tool=memcheck", "--quiet", "--error-limit=no",
           "--num-callers=12", argv[0], static_cast<char*>(nullptr));
    if (errno == ENOENT) {
        printf("valgrind is not installed: the %s secret-independence check is skipped\n", what);
        exit(kSkip);
    }
    perror("valgrind");
    exit(1);
}

}  // namespace ct_check
