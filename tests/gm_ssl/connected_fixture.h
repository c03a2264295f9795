// A client connection past its handshake with the test server, the peer's
// keys read off the wire, so that tests seal and open its records themselves.
#pragma once

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "gm_test_util.h"
#include "ssl_local.h"

namespace gmtest {

using namespace gmpeer;

inline bytes random_bytes(size_t n) {
    bytes r(n);
    if (n > 0)
        RAND_bytes(r.data(), static_cast<int>(n));
    return r;
}

// A connection after a handshake, with the scripted peer holding its keys.
struct Connected : testing::Test {
    CtxPtr cctx = client_ctx("ECC-SM4-SM3", client_pairs::none);
    CtxPtr sctx = server_ctx("HIGH", false);
    std::unique_ptr<endpoint> client = make_endpoint(cctx.get(), false);
    std::unique_ptr<endpoint> server = make_endpoint(sctx.get(), true);
    session_keys keys;

    void SetUp() override {
        // The client's pre-master secret, read off the wire with the gateway's key.
        exchange x = handshake(*client, *server);
        ASSERT_EQ(x.client_ret, 1);
        bytes hs, cr, sr, pms;
        for (const auto& r : split_records(x.c2s))
            if (r.type == kHandshake)
                put_bytes(&hs, r.body);
        auto cmsgs = split_messages(hs);
        cr.assign(cmsgs[0].body.begin() + 2, cmsgs[0].body.begin() + 34);
        hs.clear();
        for (const auto& r : split_records(x.s2c)) {
            if (r.type != kHandshake)
                break;
            put_bytes(&hs, r.body);
        }
        auto smsgs = split_messages(hs);
        sr.assign(smsgs[0].body.begin() + 2, smsgs[0].body.begin() + 34);
        const bytes& cke = cmsgs[1].body;
        ASSERT_TRUE(sm2_decrypt(load_key("srv_enc").get(),
                                sm2_ciphertext_shortest(bytes(cke.begin() + 2, cke.end())), &pms));
        keys = derive_keys(pms, cr, sr);
        keys.client_write.seq = keys.server_write.seq = 1;  // the Finished records
    }
    // One read of at most `max` bytes.
    int read_client(bytes* got, size_t max = 20000) {
        bytes buf(max);
        size_t n = 0;
        int r = call(*client, [&](gmtls::SSL* s) {
            return gmtls::SSL_read_ex(s, buf.data(), buf.size(), &n);
        });
        got->assign(buf.begin(), buf.begin() + static_cast<long>(n));
        return r;
    }
};

}  // namespace gmtest
