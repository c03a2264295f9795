// Secret independence of a received CBC record's check under valgrind's
// memcheck: the decrypted record (plaintext, MAC and padding) and the MAC key
// are marked undefined, then the padding is checked, the MAC computed (alone
// and in lanes, records of different sizes side by side) and compared. Only
// each verdict is marked defined, so memcheck reports any branch or memory
// address that depends on the record's bytes or on its padding's length.
//
// Run plainly it runs itself again under valgrind; without valgrind it skips
// (exit 77).
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "gm/sm3_lanes.h"
#include "memcheck_check.h"
#include "record_mac.h"

namespace {

using ct_check::clean;
using ct_check::secret;
using ct_check::shown;
using gmtls::kMacHeaderLen;
using gmtls::kSm3DigestLen;

enum class fault { none, padding, mac };

// A decrypted record of `public_len` bytes whose padding takes `pad_len`
// (1..256, the length byte included), with its MAC under `key`.
struct record {
    std::vector<uint8_t> data;
    uint8_t header[kMacHeaderLen];
    uint8_t expect[kSm3DigestLen];
    bool verdict = false;
};

record make_record(const gmtls::hmac_sm3_key& k, size_t public_len, size_t pad_len, fault f) {
    record r;
    r.data.resize(public_len);
    const size_t n = public_len - pad_len - kSm3DigestLen;
    RAND_bytes(r.data.data(), static_cast<int>(n));
    RAND_bytes(r.header, 11);
    uint8_t header[kMacHeaderLen];
    memcpy(header, r.header, 11);
    header[11] = static_cast<uint8_t>(n >> 8);
    header[12] = static_cast<uint8_t>(n);
    gmtls::hmac_sm3(k, header, kMacHeaderLen, r.data.data(), n, r.data.data() + n);
    memset(r.data.data() + n + kSm3DigestLen, static_cast<int>(pad_len - 1), pad_len);
    if (f == fault::padding)
        r.data[public_len - pad_len] ^= 0x01;
    if (f == fault::mac)
        r.data[n + 5] ^= 0x01;
    return r;
}

// The length the MAC covers, found in the record, goes into its MAC header.
void put_length(record* r, size_t mac_at) {
    r->header[11] = static_cast<uint8_t>(mac_at >> 8);
    r->header[12] = static_cast<uint8_t>(mac_at);
}

struct shape {
    size_t public_len;
    size_t pad_len;
    fault f;
};
const shape kShapes[] = {{48, 1, fault::none},         {64, 16, fault::none},
                         {336, 256, fault::none},      {1072, 200, fault::padding},
                         {16384 + 48, 1, fault::none}, {16384 + 48, 256, fault::mac},
                         {80, 2, fault::mac},          {16384 + 256 + 48, 256, fault::none},
                         {112, 63, fault::padding}};

bool check(size_t count, bool lanes) {
    uint8_t key_bytes[32];
    RAND_bytes(key_bytes, sizeof key_bytes);
    gmtls::hmac_sm3_key k;
    gmtls::hmac_sm3_set_key(&k, key_bytes, sizeof key_bytes);
    std::vector<record> recs;
    for (size_t i = 0; i < count; ++i) {
        const shape& s = kShapes[i % std::size(kShapes)];
        recs.push_back(make_record(k, s.public_len, s.pad_len, s.f));
    }
    char what[64];
    snprintf(what, sizeof what, "%zu received record%s, %s", count, count == 1 ? "" : "s",
             lanes ? "in lanes" : "one by one");
    return clean(what, [&] {
        secret(&k, sizeof k);
        gmtls::cbc_record_padding padding[gm::SM3_LANES];
        gmtls::cbc_record_mac_job jobs[gm::SM3_LANES];
        for (size_t i = 0; i < count; ++i) {
            record& r = recs[i];
            secret(r.data.data(), r.data.size());
            padding[i] = gmtls::cbc_record_unpad(r.data.data(), r.data.size());
            put_length(&r, padding[i].mac_at);
            jobs[i] = {r.header, r.data.data(), padding[i].mac_at, r.data.size(), r.expect};
        }
        if (lanes) {
            gmtls::hmac_sm3_cbc_record_lanes(k, jobs, count);
        } else {
            for (size_t i = 0; i < count; ++i)
                gmtls::hmac_sm3_cbc_record(k, jobs[i].header, jobs[i].data, jobs[i].data_len,
                                           jobs[i].public_len, jobs[i].out);
        }
        for (size_t i = 0; i < count; ++i) {
            record& r = recs[i];
            r.verdict =
                gmtls::cbc_record_verdict(r.data.data(), r.data.size(), padding[i], r.expect);
            shown(&r.verdict, sizeof r.verdict);
        }
        shown(&k, sizeof k);
        bool right = true;
        for (size_t i = 0; i < count; ++i)
            right &= recs[i].verdict == (kShapes[i % std::size(kShapes)].f == fault::none);
        return right;
    });
}

}  // namespace

int main(int, char** argv) {
    ct_check::rerun_under_valgrind(argv, "record check");
    if (!ct_check::harness_detects_leaks())
        return 1;
    bool ok = true;
    for (size_t count : {1, 3, 8})
        ok &= check(count, false);
    if (gm::sm3_lanes_available()) {
        for (size_t count : {1, 5, 8})
            ok &= check(count, true);
    } else {
        printf("no AVX2 here: the lanes are not checked\n");
    }
    return ok ? 0 : 1;
}
