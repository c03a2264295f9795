// The application-resource document: which parts each mask reads, and what
// lands in the sign-on list, the web ACL, the instance name and `out`.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "test_util.h"
#include "vpn_app_res_xml.h"
#include "vpn_globals.h"
#include "vpn_http_proxy.h"
#include "vpn_sso.h"

namespace {

// The user-field tokens of the sign-on list, oldest first.
std::vector<std::string> sso_user_fields() {
    std::vector<std::string> out;
    // The list is walked from its newest entry, so inserting at the front restores document order.
    // A null field becomes an empty string, because std::string cannot be built from null.
    for (web_sso_entry* e = web_sso_list(); e != nullptr; e = e->next)
        out.insert(out.begin(), e->user_field != nullptr ? e->user_field : "");
    return out;
}

// An empty ACL lets every URL pass, so a true result says something about a pattern only once
// patterns are loaded.
bool acl_allows(const char* url) {
    http_proxy_client client{};
    client.first_req = 1;
    return web_acl_check(&client, REQ_TYPE_HTTP, url, "example.org") == 1;
}

// The sign-on list, the ACL and the instance name are process-wide, so they are emptied both
// before and after each test.
class AppResXml : public ::testing::Test {
  protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        web_sso_free_all();
        web_acl_freeall();
        memset(g_l3vpn_data.sess.vyn_instance, 0, sizeof g_l3vpn_data.sess.vyn_instance);
    }
};

TEST_F(AppResXml, WebApplicationsNeedSsoAndAnId) {
    const char* doc =
        "<?xml version=\"1.0\"?><Resources>"
        "<WebApps>"
        "<WebApp ID=\"a1\" SSO=\"http://a/login;ua;pa;http://a/post;;\"/>"
        "<WebApp ID=\"a2\"/>"
        "<WebApp Id=\"a3\" SSO=\"http://c/login;uc;pc;http://c/post;;\"/>"
        "<WebApp name=\"x\" SSO=\"http://d/login;ud;pd;http://d/post;;\"/>"
        "<WebApp iD=\"\" SSO=\"http://e/login;ue;pe;http://e/post;;\"/>"
        "</WebApps>"
        "<WebApp ID=\"deep\" SSO=\"http://f/login;uf;pf;http://f/post;;\"/>"
        "<webapps><WebApp ID=\"lower\" SSO=\"http://g/login;ug;pg;;;\"/></webapps>"
        "</Resources>";
    EXPECT_EQ(0, parse_app_res_xml(doc, XML_PARSE_APP, nullptr));
    // Without SSO, without any id, with an empty id, under the root itself, or
    // under a container spelled otherwise: no entry.
    EXPECT_EQ(sso_user_fields(), (std::vector<std::string>{"ua", "uc"}));
    // Without this the entries of the first parse would remain and hide what the second mask does.
    clear();
    EXPECT_EQ(0, parse_app_res_xml(doc, XML_PARSE_ACL, nullptr));
    EXPECT_TRUE(sso_user_fields().empty()) << "mask 2 reads no applications";
}

TEST_F(AppResXml, WebAclTakesTheAttributeBeforeTheText) {
    const char* doc =
        "<r><WebAcls>"
        "<WebAcl ID=\"*.inner.example*\">*.ignored.example*</WebAcl>"
        "<WebAcl>*.text.example*</WebAcl>"
        "<WebAcl/>"
        "</WebAcls></r>";
    EXPECT_EQ(0, parse_app_res_xml(doc, XML_PARSE_ACL, nullptr));
    EXPECT_TRUE(acl_allows("http://a.inner.example/x"));
    EXPECT_TRUE(acl_allows("http://b.text.example/"));
    EXPECT_FALSE(acl_allows("http://c.ignored.example/"));
    EXPECT_FALSE(acl_allows("http://elsewhere/"));
}

TEST_F(AppResXml, OutTakesTheVdiSwitchOrTheKeepalive) {
    struct {
        const char* name;
        const char* doc;
        // Bits are added up: 16 reads the keepalive and 8 the vdiauth element, so 19 is 16 + 2 + 1
        // and 24 is 16 + 8.
        int mask;
        // The value of out before the call. It differs from the expected one wherever a write has
        // to be proved, and equals it where out must be left alone.
        int preset;
        int expected;
    } cases[] = {
        {"keepalive 45", "<r><Settings><keepalive>45</keepalive></Settings></r>", 19, -1, 45},
        {"mask 3 leaves it", "<r><Settings><keepalive>45</keepalive></Settings></r>", 3, -1, -1},
        {"no Settings keeps the preset", "<r><WebApps/></r>", 19, -1, -1},
        {"Settings without keepalive", "<r><Settings><other>5</other></Settings></r>", 19, 7, -1},
        {"an empty keepalive is skipped",
         "<r><Settings><keepalive/><keepalive>9</keepalive></Settings></r>", 19, 7, 9},
        {"leading digits", "<r><Settings><keepalive> 12s</keepalive></Settings></r>", 16, 0, 12},
        {"not a number", "<r><Settings><keepalive>abc</keepalive></Settings></r>", 16, 5, 0},
        {"vdiauth 1", "<r><vdiauth>1</vdiauth></r>", 8, 0, 1},
        {"empty vdiauth", "<r><vdiauth></vdiauth></r>", 8, 3, 0},
        {"the last element decides",
         "<r><vdiauth>1</vdiauth><Settings><keepalive>30</keepalive></Settings></r>", 24, 0, 30},
        {"lower case is another element", "<r><settings><keepalive>30</keepalive></settings></r>",
         16, 4, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int out = c.preset;
        EXPECT_EQ(0, parse_app_res_xml(c.doc, c.mask, &out));
        EXPECT_EQ(c.expected, out);
    }
}

// The parses run on without clearing in between, so the empty element is tested against a name
// already stored. A name of 300 characters is cut to 255.
TEST_F(AppResXml, InstanceGoesToTheRunningSession) {
    EXPECT_EQ(0,
              parse_app_res_xml("<a><Instance>inst-7</Instance></a>", XML_PARSE_INSTANCE, nullptr));
    EXPECT_STREQ("inst-7", g_l3vpn_data.sess.vyn_instance);
    EXPECT_EQ(0, parse_app_res_xml("<a><Instance/></a>", XML_PARSE_INSTANCE, nullptr));
    EXPECT_STREQ("inst-7", g_l3vpn_data.sess.vyn_instance) << "an empty one changes nothing";
    std::string long_name(300, 'n');
    std::string doc = "<a><Instance>" + long_name + "</Instance></a>";
    EXPECT_EQ(0, parse_app_res_xml(doc.c_str(), XML_PARSE_INSTANCE | XML_PARSE_APP, nullptr));
    EXPECT_EQ(std::string(255, 'n'), g_l3vpn_data.sess.vyn_instance);
}

// Two failure codes are kept apart: 42 for a missing argument and 1 for text that does not parse,
// the empty string included.
TEST_F(AppResXml, BrokenDocumentsChangeNothing) {
    int out = 11;
    EXPECT_EQ(42, parse_app_res_xml(nullptr, XML_PARSE_APP, nullptr));
    // The document holds no vdiauth element, yet the call fails: asking for that part without an
    // out pointer is refused whatever the content.
    EXPECT_EQ(42, parse_app_res_xml("<r/>", XML_PARSE_VDIAUTH, nullptr));
    // The keepalive bit is set so that a write to out would be possible; the unclosed document
    // must still leave it at 11.
    EXPECT_EQ(1, parse_app_res_xml("<r><WebApps>", XML_PARSE_APP | XML_PARSE_KEEPALIVE, &out));
    EXPECT_EQ(1, parse_app_res_xml("", XML_PARSE_APP, nullptr));
    EXPECT_EQ(1, parse_app_res_xml("not xml at all", XML_PARSE_APP, nullptr));
    EXPECT_EQ(11, out);
    EXPECT_TRUE(sso_user_fields().empty());
}

// Global because the sinks are free functions that receive no context argument, so they have
// nowhere else to record their calls.
std::vector<std::string> g_sunk;
void sink_sso(const char* id, const char* sso) {
    g_sunk.push_back(std::string("sso ") + id + " " + sso);
}
void sink_acl(const char* pattern) { g_sunk.push_back(std::string("acl ") + pattern); }

// Replaces the slots through which the parser hands over its finds. A null slot discards its kind
// of entry, the other slot still gets its own, and the result stays 0.
TEST_F(AppResXml, ApplicationsAndPatternsGoOnlyToTheFilledSlots) {
    const char* doc =
        "<r><WebApps><WebApp ID=\"a1\" SSO=\"http://a/login;ua;pa;http://a/post;;\"/></WebApps>"
        "<WebAcls><WebAcl ID=\"*.inner.example*\"/></WebAcls></r>";
    const struct {
        const char* name;
        app_res_xml_sinks sinks;
        std::vector<std::string> sunk;
    } cases[] = {
        {"both lists", {sink_sso, sink_acl},
         {"sso a1 http://a/login;ua;pa;http://a/post;;", "acl *.inner.example*"}},
        {"no sign-on list", {nullptr, sink_acl}, {"acl *.inner.example*"}},
        {"no list at all", {nullptr, nullptr}, {}},
    };
    const app_res_xml_sinks saved = g_app_res_xml_sinks;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_sunk.clear();
        g_app_res_xml_sinks = c.sinks;
        EXPECT_EQ(0, parse_app_res_xml(doc, XML_PARSE_APP | XML_PARSE_ACL, nullptr));
        // Put back right after the parse, before the checks, so that later tests find the usual
        // sinks again.
        g_app_res_xml_sinks = saved;
        EXPECT_EQ(g_sunk, c.sunk);
        EXPECT_TRUE(sso_user_fields().empty()) << "only the slots reach the lists";
        EXPECT_TRUE(acl_allows("http://elsewhere/")) << "the ACL is still empty: all pass";
    }
}

// The entity names a real file with known content, so a parser that followed it would put "leaked"
// into the instance name. The return value is not checked, because rejecting the document and
// leaving the entity unexpanded are both acceptable.
TEST_F(AppResXml, EntitiesAreNotFetched) {
    std::string secret_path = tervox_test::root() + "/secret.txt";
    tervox_test::write_file(secret_path, "leaked");
    std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file://" +
                      secret_path + "\">]><r><Instance>&x;</Instance></r>";
    parse_app_res_xml(doc.c_str(), XML_PARSE_INSTANCE, nullptr);
    EXPECT_EQ(std::string(g_l3vpn_data.sess.vyn_instance).find("leaked"), std::string::npos);
}

}  // namespace
