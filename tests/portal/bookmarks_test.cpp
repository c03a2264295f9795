// The bookmark list: its request, the scan of the script and event 40.
#include "log_capture.h"
#include "portal_fixture.h"
#include "test_util.h"
#include "vpn_portal.h"

namespace {

using namespace portal_test;

constexpr char kBookmarkPath[] = "/prx/000/http/localhost:65200/brisquel/postlogin/bookmark";

class Bookmarks : public PortalTest {
  protected:
    // The lists of the event-40 calls.
    std::vector<bookmark_list> lists() {
        std::vector<bookmark_list> out;
        for (const auto& e : app_.events(VPN_CB_BOOKMARKS)) {
            EXPECT_EQ(e.in_len, static_cast<int>(sizeof(bookmark_list)));
            bookmark_list l;
            memcpy(&l, e.in.data(), sizeof l);
            out.push_back(l);
        }
        return out;
    }
};

TEST_F(Bookmarks, TheRequestAndItsLogLine) {
    serve({{"GET", kBookmarkPath, lp::ok(pp::bookmark_list({}))}});
    fixed_spa();
    tervox_test::log_capture logs;
    EXPECT_EQ(0, get_bookmark_list(logged_in()));
    auto seen = requests_to(kBookmarkPath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::string("GET ") + kBookmarkPath +
                           "?action=list&id= HTTP/1.1\r\nHost: " + host_port() +
                           "\r\nCookie: " + kCookie + ";QZStandalone=true;SPA-Session=" + kSpa +
                           ";username=al%20ice;role_names=r1%3Ar2;vpn_auto=true;\r\n\r\n");
    bool logged = false;
    for (const auto& l : logs.lines()) {
        EXPECT_EQ(l.message.find("8f3e21"), std::string::npos) << l.message;
        EXPECT_EQ(l.message.find(kSpa), std::string::npos) << l.message;
        if (l.message.find("Cookie: QZSession=validsession;QZStandalone=true;SPA-Session=28;") !=
            std::string::npos)
            logged = true;
    }
    EXPECT_TRUE(logged);
}

TEST_F(Bookmarks, ScansTheScript) {
    struct {
        const char* name;
        std::string page;
        int result;
        std::vector<int> counts;  // entries of each event 40
    } cases[] = {
        {"another statement first",
         "var _QZ_title = \"Portal\";\n" +
             pp::bookmark_list({pp::bookmark(7, 2, "https://wiki", "Wiki", "al"),
                                pp::bookmark(8, 1, "rdp://desk", "Desk", "")}),
         0,
         {2}},
        {"an empty list", pp::bookmark_list({}), 0, {0}},
        {"a bare number right before the closing brace",
         "var _QZ_bookmarks_list = [{\"url\":\"u\",\"id\":5}];\n",
         1,
         {}},
        {"a statement after the list that cannot be read",
         pp::bookmark_list({pp::bookmark(1, 1, "u", "d", "n")}) + "var _QZ_x = 1",
         1,
         {1}},
        {"a comment line before a statement",
         "// generated\nvar _QZ_bookmarks_list = [];\n",
         0,
         {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve({{"GET", kBookmarkPath, lp::ok(c.page)}});
        vpn_session* s = logged_in();
        size_t before = app_.events(VPN_CB_BOOKMARKS).size();
        EXPECT_EQ(c.result, get_bookmark_list(s));
        std::vector<bookmark_list> got = lists();
        got.erase(got.begin(), got.begin() + static_cast<long>(before));
        ASSERT_EQ(got.size(), c.counts.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].count, c.counts[i]);
        gw_->stop();
    }
    std::vector<bookmark_list> all = lists();
    ASSERT_FALSE(all.empty());
    const bookmark_entry& wiki = all[0].entries[0];
    EXPECT_EQ(wiki.id, 7);
    EXPECT_EQ(wiki.type, 2);
    EXPECT_STREQ(wiki.url, "https://wiki");
    EXPECT_STREQ(wiki.description, "Wiki");
    EXPECT_STREQ(wiki.user_name, "al");
    EXPECT_STREQ(all[0].entries[1].url, "rdp://desk");
}

TEST_F(Bookmarks, ObjectsPastTheLastEntryAreSkipped) {
    std::vector<std::string> objects;
    for (int i = 0; i < BOOKMARK_MAX + 3; ++i)
        objects.push_back(pp::bookmark(i, 1, "u" + std::to_string(i), "d", "n"));
    // The reply is kept to 40,959 characters: short objects make 515 fit.
    std::string page = pp::bookmark_list(objects);
    ASSERT_LT(page.size(), 40959u);
    serve({{"GET", kBookmarkPath, lp::ok(page)}});
    EXPECT_EQ(0, get_bookmark_list(logged_in()));
    std::vector<bookmark_list> got = lists();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].count, BOOKMARK_MAX);
    EXPECT_STREQ(got[0].entries[BOOKMARK_MAX - 1].url, "u511");
}

TEST_F(Bookmarks, ARefusedEventIsTheResult) {
    serve({{"GET", kBookmarkPath, lp::ok(pp::bookmark_list({}))}});
    app_.on_event = [](int code, int, void*, int, void*, int*) {
        return code == VPN_CB_BOOKMARKS ? 3 : login_test::app_double::kDefault;
    };
    EXPECT_EQ(3, get_bookmark_list(logged_in()));
}

TEST_F(Bookmarks, AReadFailureIsReturnedWithoutAnEvent) {
    serve({{"GET", kBookmarkPath, lp::hang_up()}});
    EXPECT_EQ(VPN_ERR_SOCKET_CLOSE, get_bookmark_list(logged_in()));
    EXPECT_TRUE(app_.events(VPN_CB_BOOKMARKS).empty());
}

}  // namespace
