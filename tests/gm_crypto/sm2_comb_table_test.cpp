// The constant fixed-base table against the points it stands for: every entry
// recomputed with our own point arithmetic, and the first and last entries of
// each row with OpenSSL's.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <string.h>

#include "gm/ossl_ptr.h"
#include "sm2/sm2_comb.h"

namespace {

using namespace gm::sm2;

bool same(const affine_point& a, const affine_point& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

TEST(Sm2CombTable, EveryEntryIsItsMultipleOfG) {
    jacobian_point base = to_jacobian(base_point());
    for (int i = 0; i < kCombWindows; ++i) {
        jacobian_point multiple = base;
        for (int j = 0; j < kCombEntries; ++j) {
            if (j > 0)
                point_add_public(multiple, multiple, base);
            affine_point want;
            ASSERT_EQ(to_affine(want, multiple), limb(0));
            ASSERT_TRUE(same(kBaseComb.rows[i][j], want)) << "row " << i << ", entry " << j;
        }
        // The next row's base, 2^6 times this one's: twice the last entry.
        point_add_public(base, multiple, multiple);
    }
}

TEST(Sm2CombTable, RowEndsMatchOpenSsl) {
    EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
    ASSERT_TRUE(group);
    BnCtxPtr ctx(BN_CTX_new());
    for (int i = 0; i < kCombWindows; ++i) {
        for (int j : {0, kCombEntries - 1}) {
            // (j + 1) * 2^(6i)
            BignumPtr k(BN_new());
            ASSERT_TRUE(BN_set_word(k.get(), static_cast<BN_ULONG>(j + 1)));
            ASSERT_TRUE(BN_lshift(k.get(), k.get(), kCombBits * i));
            EcPointPtr p(EC_POINT_new(group.get()));
            uint8_t want[65], ours[65];
            ASSERT_EQ(EC_POINT_mul(group.get(), p.get(), k.get(), nullptr, nullptr, ctx.get()), 1);
            ASSERT_EQ(EC_POINT_point2oct(group.get(), p.get(), POINT_CONVERSION_UNCOMPRESSED, want,
                                         sizeof want, ctx.get()),
                      sizeof want);
            point_encode(kBaseComb.rows[i][j], ours);
            EXPECT_EQ(memcmp(ours, want, sizeof want), 0) << "row " << i << ", entry " << j;
        }
    }
}

}  // namespace
