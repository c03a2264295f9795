// The readers of gateway replies: status tests, the Location path, cookies,
// the session id and navigation cookie, the certificate error page, quoted
// page values, and the percent-encoder of every login request.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "log_capture.h"
#include "vpn_aaa.h"

namespace {

// The buffer starts zero-filled, so a call that writes nothing comes back as an empty string. At
// least one byte is allocated, but `size` itself is passed on unchanged.
std::string location_of(const std::string& reply, int size = 64, int* rc_out = nullptr) {
    std::string out(static_cast<size_t>(size > 0 ? size : 1), '\0');
    int sz = size;
    int rc = get_page_location(reply.c_str(), out.data(), &sz);
    if (rc_out != nullptr)
        *rc_out = rc;
    return std::string(out.c_str());
}

// Each test has its own idea of a match. The redirect test takes 301 or 302 but only under
// HTTP/1.1, while the 302 test needs the word Found and takes 1.0 as well. The first 200 test
// compares a prefix, so 2000 passes it; the second wants "200 OK" under either version. Letter
// case counts in all four.
TEST(ReplyReaders, StatusTests) {
    const struct {
        const char* reply;
        int redirect, ok200, found302, ok200_ok;
    } cases[] = {
        {"HTTP/1.1 302 Found\r\n", 1, 0, 1, 0},
        {"HTTP/1.1 301 Moved\r\n", 1, 0, 0, 0},
        {"HTTP/1.0 302 Found\r\n", 0, 0, 1, 0},
        {"HTTP/1.0 302 Moved\r\n", 0, 0, 0, 0},
        {"HTTP/1.1 200 OK\r\n", 0, 1, 0, 1},
        {"HTTP/1.1 2000\r\n", 0, 1, 0, 0},
        {"HTTP/1.0 200 OK\r\n", 0, 0, 0, 1},
        {"http/1.1 302 Found\r\n", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_http_redirect(c.reply), c.redirect) << c.reply;
        EXPECT_EQ(is_http_200(c.reply), c.ok200) << c.reply;
        EXPECT_EQ(is_http_302_found(c.reply), c.found302) << c.reply;
        EXPECT_EQ(is_http_200_ok(c.reply), c.ok200_ok) << c.reply;
    }
    EXPECT_EQ(is_http_redirect(nullptr), 0);
}

// A Location without a path still returns 0 with an empty result, which tells it apart from a
// reply with no Location header, where the result is 1.
TEST(ReplyReaders, LocationPath) {
    const struct {
        const char* name;
        std::string reply;
        std::string location;
    } cases[] = {
        {"absolute URL",
         "HTTP/1.1 302 Found\r\nLocation: "
         "https://gw.example:8443/prx/000/http/localhost/login\r\n\r\n",
         "/prx/000/http/localhost/login"},
        {"absolute URL without a path",
         "HTTP/1.1 302 Found\r\nLocation: https://gw.example\r\n\r\n", ""},
        {"relative, blanks skipped",
         "HTTP/1.1 302 Found\r\nLocation: \t /prx/000/http/localhost/sms?x=1\r\n\r\n",
         "/prx/000/http/localhost/sms?x=1"},
        {"a scheme further down the body stays",
         "HTTP/1.1 302 Found\r\nLocation: /a/b\r\n\r\nsee http://x/y", "/a/b"},
        {"runs to the end of the reply", "HTTP/1.1 302 Found\r\nLocation: /end", "/end"},
    };
    for (const auto& c : cases) {
        // Starting from -1 means that a 0 can only have been written by the call.
        int rc = -1;
        EXPECT_EQ(location_of(c.reply, 64, &rc), c.location) << c.name;
        EXPECT_EQ(rc, 0) << c.name;
    }

    // The capture has to exist before the call whose warning it is to catch.
    tervox_test::log_capture log;
    int rc = -1;
    // Six bytes hold five characters and the terminator, so "/0123456789" is cut to "/0123". The
    // return code is still 0, and only the warning reveals the cut.
    EXPECT_EQ(location_of("HTTP/1.1 302 Found\r\nLocation: /0123456789\r\n\r\n", 6, &rc), "/0123");
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(
        log.has(VPN_LOG_WARNING, "get_page_location: buffer size is insufficient, truncate\n"));

    // `size` is both input and output: it goes in as the capacity 8 and comes back as 0 when there
    // is no Location, while the text in the buffer stays.
    char out[8] = "keep";
    int size = sizeof out;
    EXPECT_EQ(get_page_location("HTTP/1.1 200 OK\r\n\r\n", out, &size), 1);
    EXPECT_EQ(size, 0);
    EXPECT_STREQ(out, "keep");

    // The upper-case PRX and the query after VPD_check do not prevent a match.
    EXPECT_EQ(is_client_security_url(
                  "HTTP/1.1 302 Found\r\nLocation: /PRX/000/http/localhost/VPD_check?a\r\n\r\n"),
              1);
    EXPECT_EQ(is_client_security_url(
                  "HTTP/1.1 302 Found\r\nLocation: /prx/000/http/localhost/login\r\n\r\n"),
              0);
    EXPECT_EQ(is_client_security_url("HTTP/1.1 200 OK\r\n\r\n"), 0);
}

// QZsession appears twice with different values to show which one is taken, acs_mode has an empty
// value, and QZ-QR-UUID is a header of its own and not a cookie.
const std::string kCookies =
    "HTTP/1.1 302 Found\r\n"
    "Set-Cookie: QZsession=first+one_1; path=/\r\n"
    "Set-Cookie: QZsession=second+two_2; path=/\r\n"
    "Set-Cookie: qz_return=ret%20val\r\n"
    "Set-Cookie: role_names=admin,ops; path=/\r\n"
    "Set-Cookie: username=alice\r\n"
    "Set-Cookie: acs_mode=\r\n"
    "Set-Cookie: acs_desc=Full%20access\r\n"
    "Set-Cookie: nothing\r\n"
    "QZ-QR-UUID: 0f1e2d3c\r\n"
    "Content-Length: 0\r\n\r\n";

// The codes checked here are 0 for success, 18 for a name that is not found, 23 for a buffer that
// is too small, and 1 for a null name or a name that is present without its equals sign.
TEST(ReplyReaders, Cookies) {
    char out[64] = {0};
    // The first of the two session cookies wins. The name stays in the result, and the copy stops
    // before the semicolon.
    get_session_cookie(kCookies.c_str(), out, sizeof out);
    EXPECT_STREQ(out, "QZsession=first+one_1");

    // Clearing between calls keeps an earlier result from passing for the next one.
    memset(out, 0, sizeof out);
    get_return_value_from_cookie(kCookies.c_str(), out, sizeof out);
    EXPECT_STREQ(out, "qz_return=ret%20val");

    memset(out, 0, sizeof out);
    get_qz_qruuid(kCookies.c_str(), out, sizeof out);
    EXPECT_STREQ(out, "0f1e2d3c");

    memset(out, 0, sizeof out);
    EXPECT_EQ(get_cookie(kCookies.c_str(), "role_names=", out, sizeof out, 0), 0);
    EXPECT_STREQ(out, "admin,ops");
    // A last argument of 1 keeps the name in front of the value; 0 gives the value alone.
    EXPECT_EQ(get_cookie(kCookies.c_str(), "role_names=", out, sizeof out, 1), 0);
    EXPECT_STREQ(out, "role_names=admin,ops");
    // "admin,ops" has nine characters, so nine bytes leave no room for the terminator and ten are
    // just enough.
    EXPECT_EQ(get_cookie(kCookies.c_str(), "role_names=", out, 9, 0), 23);
    EXPECT_EQ(get_cookie(kCookies.c_str(), "role_names=", out, 10, 0), 0);
    EXPECT_EQ(get_cookie(kCookies.c_str(), "absent", out, sizeof out, 0), 18);
    // The value runs to the end of the text with neither a semicolon nor a line end after it, and
    // this counts as not found.
    EXPECT_EQ(get_cookie("Set-Cookie: a=b", "a=", out, sizeof out, 0), 18);

    char small[4] = {0};
    EXPECT_EQ(get_roles_from_cookie(kCookies.c_str(), small, sizeof small), 23);
    char roles_all[16] = {0};
    EXPECT_EQ(get_roles_from_cookie(kCookies.c_str(), roles_all, sizeof roles_all), 0);
    EXPECT_STREQ(roles_all, "admin,ops");
    char user[16] = {0};
    EXPECT_EQ(get_username_from_cookie(kCookies.c_str(), user, sizeof user), 0);
    EXPECT_STREQ(user, "alice");
    EXPECT_EQ(get_username_from_cookie("HTTP/1.1 200 OK\r\n\r\n", user, sizeof user), 18);
    // The name occurs but no equals sign follows, which gives 1 and not the 18 of a missing name.
    EXPECT_EQ(get_username_from_cookie("X: username\r\n", user, sizeof user), 1);

    char mode[32] = "unchanged";
    // An empty value counts as success yet leaves the buffer alone, so a caller must set its own
    // default beforehand.
    EXPECT_EQ(get_acs_mode_msg("acs_mode", kCookies.c_str(), mode, sizeof mode), 0);
    EXPECT_STREQ(mode, "unchanged");
    EXPECT_EQ(get_acs_mode_msg("acs_desc", kCookies.c_str(), mode, sizeof mode), 0);
    EXPECT_STREQ(mode, "Full%20access");
    // Five bytes cut the value to "Full" and the result is still 0, whereas get_cookie refuses a
    // short buffer with 23.
    EXPECT_EQ(get_acs_mode_msg("acs_desc", kCookies.c_str(), mode, 5), 0);
    EXPECT_STREQ(mode, "Full");
    EXPECT_EQ(get_acs_mode_msg("nothing", "Set-Cookie: nothingelse\r\n", mode, sizeof mode), 1);
    EXPECT_EQ(get_acs_mode_msg("qz_dept", kCookies.c_str(), mode, sizeof mode), 18);
    EXPECT_EQ(get_acs_mode_msg(nullptr, kCookies.c_str(), mode, sizeof mode), 1);
}

TEST(ReplyReaders, SessionIdAndNavigationCookie) {
    // Percent-decoded, the cookie reads 1=open&2=buttons&3=right&4=closed&5=ID&eoc. The session id
    // is what stands between the fifth key and the eoc mark.
    auto reply = [](const std::string& id) {
        return "HTTP/1.1 302 Found\r\nSet-Cookie: "
               "QZ_nav1=1%3dopen%262%3dbuttons%263%3dright%264%3dclosed%265%3d" +
               id + "%26eoc; path=/\r\n\r\n";
    };
    // Fifteen characters are the most that fit in 16 bytes with the terminator.
    char id[16] = {0};
    EXPECT_EQ(get_session_id_from_cookie(reply(std::string(15, 'k')).c_str(), id, sizeof id), 0);
    EXPECT_EQ(std::string(id), std::string(15, 'k'));
    char kept[16] = "before";
    // An id that is too long is refused whole: 23 is returned and nothing is copied, not even a
    // shortened id.
    EXPECT_EQ(get_session_id_from_cookie(reply(std::string(20, 'k')).c_str(), kept, sizeof kept),
              23);
    EXPECT_STREQ(kept, "before");
    // Code 17 means that the navigation cookie is there but malformed: here the fifth key is
    // missing, and in the next case the eoc mark after the id. Without the cookie the code is 18.
    EXPECT_EQ(get_session_id_from_cookie("Set-Cookie: QZ_nav1=1%3dopen\r\n", id, sizeof id), 17);
    EXPECT_EQ(
        get_session_id_from_cookie("Set-Cookie: QZ_nav1=1%3dclosed%265%3dabc\r\n", id, sizeof id),
        17);
    EXPECT_EQ(get_session_id_from_cookie("HTTP/1.1 200 OK\r\n\r\n", id, sizeof id), 18);

    auto sess = std::make_unique<vpn_session>();
    memset(sess.get(), 0, sizeof *sess);
    snprintf(sess->session_id, sizeof sess->session_id, "S1");
    EXPECT_EQ(update_session_nav(sess.get()), 0);
    EXPECT_STREQ(sess->nav_cookie,
                 "QZ_nav1=1%3dopen%262%3dbuttons%263%3dright%264%3dclosed%265%3dS1%26eoc;");
    snprintf(sess->session_id, sizeof sess->session_id, "123456789");
    // A nine-character id gives 42, and the cookie built for S1 stays in place, so after a failure
    // `nav_cookie` no longer belongs to `session_id`.
    EXPECT_EQ(update_session_nav(sess.get()), 42);
    EXPECT_STREQ(sess->nav_cookie,
                 "QZ_nav1=1%3dopen%262%3dbuttons%263%3dright%264%3dclosed%265%3dS1%26eoc;");
}

TEST(ReplyReaders, UrlEscape) {
    // An escaped byte grows to three characters, so the output needs up to three times the input
    // length plus one. The function is not told the buffer size.
    char out[64];
    EXPECT_EQ(url_escape("a b~/", out), 0);
    EXPECT_STREQ(out, "a%20b~%2F");
    // Letters, digits and the marks - . _ ~ pass unchanged, and the other bytes here become a
    // percent sign with two upper-case hex digits. The byte 0xFF must give %FF, which a
    // sign-extended char would not.
    url_escape("AZaz09-._~+&=%\xff", out);
    EXPECT_STREQ(out, "AZaz09-._~%2B%26%3D%25%FF");
    url_escape("", out);
    EXPECT_STREQ(out, "");
}

TEST(ReplyReaders, ClientCertificateErrorPage) {
    // A code from 901 to 906 maps to itself minus 834, so 905 gives 71. The page must contain "SSL
    // Error pages", and a closing p tag must follow the number; letter case is ignored. Spaces
    // before the number and letters after it do no harm.
    const struct {
        const char* page;
        int code;
    } cases[] = {
        {"<TITLE>SSL Error pages</TITLE><p>ErrorCode: 905 </p>", 71},
        {"<title>ssl error pages</title><P>errorcode:901</p>", 67},
        {"SSL Error pages ErrorCode:   906</p>", 72},
        {"SSL Error pages ErrorCode: 904xyz</p>", 70},
        {"SSL Error pages ErrorCode: 900 </p>", 0},
        {"SSL Error pages ErrorCode: 907 </p>", 0},
        {"SSL Error pages ErrorCode: 0000000902</p>", 0},  // seven characters: 0000000
        {"SSL Error pages ErrorCode: 905", 0},
        {"SSL Error pages", 0},
        {"ErrorCode: 905 </p>", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_client_cert_auth_result(c.page), c.code) << c.page;
    // The accepted range, 67 to 72, is exactly what the page codes 901 to 906 map to.
    EXPECT_EQ(is_client_cert_auth_failed(66), 0);
    EXPECT_EQ(is_client_cert_auth_failed(67), 1);
    EXPECT_EQ(is_client_cert_auth_failed(72), 1);
    EXPECT_EQ(is_client_cert_auth_failed(73), 0);
}

TEST(ReplyReaders, QuotedPageValue) {
    const std::string page = "var _QZ_x = 1;\nvar _QZ_str_errormsg = \"abc\";\nvar _QZ_y = 2;\n";
    char dest[512] = {0};
    // On input `len` is the room for text without the terminator, hence 511 for 512 bytes; on
    // output it is the length copied.
    int len = 511;
    get_err_msg_from_resp(page.c_str(), "var _QZ_str_errormsg =", static_cast<int>(page.size()),
                          dest, &len);
    EXPECT_STREQ(dest, "abc");
    EXPECT_EQ(len, 3);

    char cut[3] = {0};
    len = 2;
    get_err_msg_from_resp(page.c_str(), "var _QZ_str_errormsg =", static_cast<int>(page.size()),
                          cut, &len);
    EXPECT_STREQ(cut, "ab");
    EXPECT_EQ(len, 2);

    char kept[8] = "kept";
    len = 7;
    // A name that is not on the page leaves both the buffer and `len` untouched, so `len` does not
    // show that nothing was found.
    get_err_msg_from_resp(page.c_str(), "var _QZ_missing =", static_cast<int>(page.size()), kept,
                          &len);
    EXPECT_STREQ(kept, "kept");
    EXPECT_EQ(len, 7);
    get_err_msg_from_resp("var _QZ_a = \"abc\";", "var _QZ_a =", 18, kept, &len);  // no line feed
    EXPECT_STREQ(kept, "kept");
    get_err_msg_from_resp("var _QZ_a = \"\";\n", "var _QZ_a =", 16, kept, &len);  // empty value
    EXPECT_STREQ(kept, "kept");
    // A null page, unlike a missing name, clears the buffer and sets the length to 0.
    get_err_msg_from_resp(nullptr, "var _QZ_a =", 5, kept, &len);
    EXPECT_STREQ(kept, "");
    EXPECT_EQ(len, 0);
}

// The value must close on its own line, whether that ends in LF or CRLF and with or without a
// semicolon. Escaped quotes inside it are copied with their backslashes.
TEST(ReplyReaders, QuotedPageValueEndsAtItsClosingQuote) {
    const struct {
        const char* name;
        const char* page;
        const char* value;  // null: the buffer is left as it was
    } cases[] = {
        {"LF", "var _QZ_str_errormsg = \"abc\";\nx", "abc"},
        {"CRLF", "var _QZ_str_errormsg = \"abc\";\r\nx", "abc"},
        {"CRLF without semicolon", "var _QZ_str_errormsg = \"abc\"\r\n", "abc"},
        {"LF without semicolon", "var _QZ_str_errormsg = \"abc\"\n", "abc"},
        {"quotes inside", "var _QZ_str_errormsg = \"say \\\"no\\\"\";\r\n", "say \\\"no\\\""},
        {"next line's quotes are not its own", "var _QZ_str_errormsg = \"abc\";\r\nvar b = \"d\";\n",
         "abc"},
        {"empty on a CRLF page", "var _QZ_str_errormsg = \"\";\r\n", nullptr},
        {"no closing quote", "var _QZ_str_errormsg = \"abc;\r\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer and length are set afresh for each case, so "kept" and 63 afterwards prove
        // that the call wrote neither.
        char dest[64] = "kept";
        int len = 63;
        get_err_msg_from_resp(c.page, "var _QZ_str_errormsg =", static_cast<int>(strlen(c.page)),
                              dest, &len);
        EXPECT_STREQ(dest, c.value != nullptr ? c.value : "kept");
        EXPECT_EQ(len, c.value != nullptr ? static_cast<int>(strlen(c.value)) : 63);
    }
}

TEST(ReplyReaders, UserResourceList) {
    char out[32] = {0};
    // The semicolon ends the list and is not copied.
    EXPECT_EQ(
        get_user_resource_list("var _QZ_userresourcelinks_list = [1,2];\nvar x;", out, sizeof out),
        0);
    EXPECT_STREQ(out, "[1,2]");
    // Without a semicolon the list runs to the end of the text. Six bytes take five characters of
    // it, and the cut is not reported.
    EXPECT_EQ(get_user_resource_list("var _QZ_userresourcelinks_list = [1,2,3,4]", out, 6), 0);
    EXPECT_STREQ(out, "[1,2,");
    EXPECT_EQ(get_user_resource_list("var _QZ_other = 1;", out, sizeof out), 1);
}

}  // namespace
