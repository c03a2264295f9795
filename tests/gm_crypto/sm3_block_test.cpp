// Both builds of our SM3 compression (any x86-64, and BMI2 where the processor
// has it) give OpenSSL's SM3 for the same blocks.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "gm/sm3.h"
#include "sm3/sm3_local.h"

namespace {

// Blocks padded the SM3 way by hand, so that the compression alone is tested.
std::vector<uint8_t> padded(const std::vector<uint8_t>& msg) {
    std::vector<uint8_t> out = msg;
    out.push_back(0x80);
    while (out.size() % 64 != 56)
        out.push_back(0);
    const uint64_t bits = uint64_t(msg.size()) * 8;
    for (int i = 7; i >= 0; --i)
        out.push_back(uint8_t(bits >> (8 * i)));
    return out;
}

TEST(Sm3Compression, BothBuildsMatchOpenSsl) {
    __builtin_cpu_init();
    const bool have_bmi2 = __builtin_cpu_supports("bmi2");
    for (size_t len : {size_t{0}, size_t{3}, size_t{55}, size_t{64}, size_t{1000}, size_t{16384}}) {
        std::vector<uint8_t> msg(len);
        if (len > 0)
            RAND_bytes(msg.data(), int(len));
        unsigned char want[32];
        EVP_Digest(msg.data(), msg.size(), want, nullptr, EVP_sm3(), nullptr);
        const std::vector<uint8_t> blocks = padded(msg);
        for (auto compress : {gm::sm3_compress_generic, gm::sm3_compress_bmi2}) {
            if (compress == gm::sm3_compress_bmi2 && !have_bmi2)
                continue;
            gm::sm3_state s;
            gm::sm3_state_init(&s);
            compress(&s, blocks.data(), blocks.size() / 64);
            uint8_t got[32];
            gm::sm3_state_bytes(s, got);
            EXPECT_EQ(std::vector<uint8_t>(got, got + 32), std::vector<uint8_t>(want, want + 32))
                << len;
        }
    }
}

}  // namespace
