// The valid string of a start: the valid code, the custom DNS text and the
// two switches, split at every '@' and '#'.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "vpn_session_engine.h"

namespace {

struct valid_case {
    const char* name;
    const char* text;
    const char* valid_after;
    const char* dns_after;
    int l4_connected;
    int connect_web;
};

TEST(ValidString, SplitsIntoCodeDnsAndSwitches) {
    const valid_case cases[] = {
        {"code_and_dns", "validcode=ABC@#CustomDNS=10.0.0.1;10.0.0.2", "ABC", "10.0.0.1;10.0.0.2", 0, 0},
        {"lone_hash", "validcode=ABC#CustomDNS=10.0.0.1", "ABC", "10.0.0.1", 0, 0},
        {"lone_at", "validcode=ABC@CustomDNS=10.0.0.1", "ABC", "10.0.0.1", 0, 0},
        {"no_dns_clears_it", "validcode=ABC", "ABC", "", 0, 0},
        {"product_layer4", "validcode=@#brisQuelweb=0@#L4Connected=1", "", "", 1, 0},
        {"web_switch", "validcode=X@#brisQuelweb=1", "X", "", 0, 1},
        {"web_switch_is_a_whole_piece", "validcode=X@#xbrisQuelweb=1", "X", "", 0, 0},
        {"no_code_keeps_the_text", "brisQuelweb=1@#CustomDNS=1.1.1.1", "brisQuelweb=1@#CustomDNS=1.1.1.1",
         "1.1.1.1", 0, 1},
        {"empty", "", "", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sess = std::make_unique<vpn_session>();
        memset(sess.get(), 0, sizeof *sess);
        strcpy(sess->valid_string, c.text);
        strcpy(sess->custom_dns, "9.9.9.9");
        g_iconnectweb = 0;
        int l4 = 0;
        parse_valid_string(sess.get(), &l4);
        EXPECT_STREQ(c.valid_after, sess->valid_string);
        EXPECT_STREQ(c.dns_after, sess->custom_dns);
        EXPECT_EQ(c.l4_connected, l4);
        EXPECT_EQ(c.connect_web, g_iconnectweb);
    }
}

TEST(ValidString, OnlyTheFirst511CharactersOfAPieceCount) {
    auto sess = std::make_unique<vpn_session>();
    memset(sess.get(), 0, sizeof *sess);
    std::string code(600, 'C');
    std::string text = "validcode=" + code;
    strcpy(sess->valid_string, text.c_str());
    parse_valid_string(sess.get(), nullptr);
    EXPECT_EQ(std::string(501, 'C'), sess->valid_string);
}

}  // namespace
