// Secret independence of our SM2 under valgrind's memcheck: each secret (a
// private key, a nonce, an ephemeral key) is marked undefined before the
// operation, so memcheck reports every conditional jump and every memory
// address computed from it. The values the library may show (a signature, a
// ciphertext's C1, a yes-or-no outcome) it marks defined itself; whatever else
// comes out derived from the secret stays undefined until this check marks it.
//
// Run plainly it runs itself again under valgrind; without valgrind it skips
// (exit 77). Under valgrind it first proves that a branch and a table index on
// a marked byte are reported, then that each operation adds no report.
#include <errno.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <functional>
#include <string>
#include <vector>

#include "gm/sm2_core.h"

namespace {

namespace sm2 = gm::sm2;

constexpr int kSkip = 77;
constexpr int kRounds = 3;

void secret(void* p, size_t len) {
    (void)VALGRIND_MAKE_MEM_UNDEFINED(p, len);
}
void shown(const void* p, size_t len) {
    (void)VALGRIND_MAKE_MEM_DEFINED(p, len);
}

unsigned reports() {
    return unsigned(VALGRIND_COUNT_ERRORS);
}

struct key_pair {
    uint8_t d[32];
    uint8_t pub[65];
};

key_pair fresh_key() {
    key_pair k;
    if (!sm2::generate_key(k.d, k.pub))
        abort();
    return k;
}

// Runs `op`; false (and a line saying so) if memcheck reported anything in it
// or its own result check failed.
bool clean(const char* what, const std::function<bool()>& op) {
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
bool harness_detects_leaks() {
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

bool check_all() {
    bool ok = true;
    for (int round = 0; round < kRounds; ++round) {
        key_pair signer = fresh_key();
        uint8_t e[32], k[32], r[32], s[32];
        RAND_bytes(e, sizeof e);
        if (!sm2::random_scalar(k))
            return false;
        ok &= clean("sign", [&] {
            secret(signer.d, 32);
            secret(k, 32);
            bool signed_ok = sm2::sign_digest_with_nonce(signer.d, e, k, r, s);
            shown(signer.d, 32);
            return signed_ok && sm2::verify_digest(signer.pub, 65, e, r, s);
        });

        ok &= clean("public key", [&] {
            uint8_t pub[65];
            secret(signer.d, 32);
            bool made = sm2::public_from_private(signer.d, pub);
            shown(signer.d, 32);
            return made && memcmp(pub, signer.pub, 65) == 0;
        });

        // Key agreement: A with its static and ephemeral secrets marked, B plain.
        key_pair a = fresh_key(), b = fresh_key(), ra = fresh_key(), rb = fresh_key();
        uint8_t va[64], vb[64];
        ok &= clean("key agreement", [&] {
            secret(a.d, 32);
            secret(ra.d, 32);
            bool agreed = sm2::agreement_point(a.d, ra.d, ra.pub, 65, b.pub, 65, rb.pub, 65, va);
            shown(a.d, 32);
            shown(ra.d, 32);
            shown(va, sizeof va);
            return agreed && sm2::agreement_point(b.d, rb.d, rb.pub, 65, a.pub, 65, ra.pub, 65, vb) &&
                   memcmp(va, vb, 64) == 0;
        });

        uint8_t msg[48], c1[65], c3[32], c2[48], back[48];
        RAND_bytes(msg, sizeof msg);
        ok &= clean("encrypt", [&] {
            secret(k, 32);
            bool sealed = sm2::encrypt_with_nonce(b.pub, 65, msg, sizeof msg, k, c1, c3, c2);
            shown(k, 32);
            shown(c3, sizeof c3);
            shown(c2, sizeof c2);
            return sealed;
        });
        ok &= clean("decrypt", [&] {
            secret(b.d, 32);
            bool opened = sm2::decrypt(b.d, c1, c3, c2, sizeof c2, back);
            shown(b.d, 32);
            shown(back, sizeof back);
            return opened && memcmp(back, msg, sizeof msg) == 0;
        });
    }
    return ok;
}

}  // namespace

int main(int, char** argv) {
    if (!RUNNING_ON_VALGRIND) {
        execlp("valgrind", "valgrind", "--tool=memcheck", "--quiet", "--error-limit=no",
               "--num-callers=12", argv[0], static_cast<char*>(nullptr));
        if (errno == ENOENT) {
            printf("valgrind is not installed: the SM2 secret-independence check is skipped\n");
            return kSkip;
        }
        perror("valgrind");
        return 1;
    }
    // The curve's tables are built on first use, from public values only.
    key_pair warm = fresh_key();
    (void)warm;
    if (!harness_detects_leaks())
        return 1;
    return check_all() ? 0 : 1;
}
