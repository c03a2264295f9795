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
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "gm/sm2_core.h"
#include "memcheck_check.h"

namespace {

namespace sm2 = gm::sm2;
using ct_check::clean;
using ct_check::secret;
using ct_check::shown;

constexpr int kRounds = 3;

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
    ct_check::rerun_under_valgrind(argv, "SM2");
    // The curve's tables are built on first use, from public values only.
    key_pair warm = fresh_key();
    (void)warm;
    if (!ct_check::harness_detects_leaks())
        return 1;
    return check_all() ? 0 : 1;
}
