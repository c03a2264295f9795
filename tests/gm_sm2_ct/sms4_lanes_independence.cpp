// Secret independence of the SM4 and SM3 lanes under valgrind's memcheck: the
// key and every lane's plaintext (for SM3 the states and the messages) are
// marked undefined before the lanes run, so memcheck reports any branch or
// memory address that depends on them. The results are marked defined only
// afterwards, to be compared with the table-driven SM4 in CBC mode and with
// our serial SM3.
//
// Run plainly it runs itself again under valgrind; without valgrind, or on a
// processor without AES-NI and AVX2, it skips (exit 77).
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "gm/sm3.h"
#include "gm/sm3_lanes.h"
#include "gm/sms4.h"
#include "gm/sms4_lanes.h"
#include "memcheck_check.h"

namespace {

using ct_check::clean;
using ct_check::secret;
using ct_check::shown;

constexpr size_t kBlocks = 5;

// The table SM4 in CBC mode, on defined data: the reference.
void cbc_reference(const unsigned char key[16], const unsigned char iv[16], unsigned char* data,
                   size_t blocks) {
    uint32_t rk[gm::SMS4_NUM_ROUNDS];
    gm::sms4_set_encrypt_key(rk, key);
    unsigned char chain[16];
    memcpy(chain, iv, 16);
    for (size_t b = 0; b < blocks; ++b) {
        for (int i = 0; i < 16; ++i)
            data[16 * b + i] ^= chain[i];
        gm::sms4_encrypt(data + 16 * b, data + 16 * b, rk);
        memcpy(chain, data + 16 * b, 16);
    }
}

bool check_lanes(size_t lanes) {
    unsigned char key[16];
    RAND_bytes(key, sizeof key);
    std::vector<unsigned char> plain(lanes * 16 * kBlocks), ivs(lanes * 16);
    RAND_bytes(plain.data(), static_cast<int>(plain.size()));
    RAND_bytes(ivs.data(), static_cast<int>(ivs.size()));
    std::vector<unsigned char> expect = plain, got = plain, chains = ivs;
    for (size_t l = 0; l < lanes; ++l)
        cbc_reference(key, &ivs[16 * l], &expect[16 * kBlocks * l], kBlocks);
    char what[48];
    snprintf(what, sizeof what, "SM4-CBC in %zu lanes", lanes);
    return clean(what, [&] {
        secret(key, sizeof key);
        secret(got.data(), got.size());
        uint32_t rk[gm::SMS4_NUM_ROUNDS];
        gm::sms4_lanes_set_key(rk, key);
        std::vector<unsigned char*> data(lanes);
        for (size_t l = 0; l < lanes; ++l)
            data[l] = &got[16 * kBlocks * l];
        gm::sms4_cbc_encrypt_lanes(rk, data.data(),
                                   reinterpret_cast<unsigned char (*)[16]>(chains.data()), lanes,
                                   kBlocks);
        shown(key, sizeof key);
        shown(got.data(), got.size());
        shown(chains.data(), chains.size());
        return got == expect;
    });
}

// Eight lanes, some of them fed the same block, compressed twice.
bool check_sm3_lanes() {
    constexpr size_t kLanes = gm::SM3_LANES;
    std::vector<unsigned char> blocks(kLanes * 2 * gm::SM3_BLOCK_LEN);
    RAND_bytes(blocks.data(), static_cast<int>(blocks.size()));
    gm::sm3_state start[kLanes], expect[kLanes];
    for (size_t l = 0; l < kLanes; ++l) {
        RAND_bytes(reinterpret_cast<unsigned char*>(start[l].h), sizeof start[l].h);
        expect[l] = start[l];
        gm::sm3_compress(&expect[l], &blocks[2 * gm::SM3_BLOCK_LEN * l], 2);
    }
    return clean("SM3 in eight lanes", [&] {
        secret(blocks.data(), blocks.size());
        gm::sm3_lanes_state st;
        for (size_t l = 0; l < kLanes; ++l) {
            secret(start[l].h, sizeof start[l].h);
            gm::sm3_lanes_set(&st, l, start[l]);
        }
        for (size_t b = 0; b < 2; ++b) {
            const uint8_t* in[kLanes];
            for (size_t l = 0; l < kLanes; ++l)
                in[l] = &blocks[gm::SM3_BLOCK_LEN * (2 * l + b)];
            gm::sm3_lanes_compress(&st, in);
        }
        shown(&st, sizeof st);
        shown(blocks.data(), blocks.size());
        bool same = true;
        for (size_t l = 0; l < kLanes; ++l) {
            shown(start[l].h, sizeof start[l].h);
            same &= memcmp(gm::sm3_lanes_get(st, l).h, expect[l].h, sizeof expect[l].h) == 0;
        }
        return same;
    });
}

}  // namespace

int main(int, char** argv) {
    ct_check::rerun_under_valgrind(argv, "SM4 lanes");
    if (!gm::sms4_lanes_available() || !gm::sm3_lanes_available()) {
        printf("no AES-NI and AVX2 here: the lanes' secret-independence check is skipped\n");
        return ct_check::kSkip;
    }
    if (!ct_check::harness_detects_leaks())
        return 1;
    bool ok = true;
    // One group of eight, partly and wholly used, and two groups.
    for (size_t lanes : {1, 3, 8, 9, 16})
        ok &= check_lanes(lanes);
    ok &= check_sm3_lanes();
    return ok ? 0 : 1;
}
