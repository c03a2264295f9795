// The per-user profile: its path, the default profile's prefix, values, and
// the SPA settings read from it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "diag_test_util.h"
#include "log_capture.h"
#include "net_fixtures.h"
#include "profile.h"
#include "test_util.h"
#include "vpn_conn.h"

namespace {

using agent_diag_test::profile_path;
using agent_diag_test::write_profile;
using tervox_test::log_capture;

// Stores the text as the current user's profile, then returns what getDefaultProfilePrefix leaves
// in a 256-byte buffer. That size sets the longest prefix a case can expect: 255 characters and
// the terminator.
std::string prefix_of(const std::string& text) {
    write_profile(text);
    char out[256];
    // The fill holds no terminator, so an empty result shows that the call wrote one itself; a
    // buffer it left alone could not pass for "".
    memset(out, 'x', sizeof out);
    getDefaultProfilePrefix(out, profile_path().c_str());
    return out;
}

// The counterpart of prefix_of for a single key: it rewrites the profile, looks the key up in it
// and returns the value from a buffer filled beforehand for the same reason.
std::string item_of(const std::string& text, const std::string& key) {
    write_profile(text);
    char out[256];
    memset(out, 'x', sizeof out);
    getProfileItem(out, profile_path().c_str(), key.c_str());
    return out;
}

// The path is built from USER below the test root. The test walks through a plain name, a buffer
// too small for the path, names that could lead out of the Users directory, and no USER at all.
TEST(ProfilePath, FollowsUserUnderTheRoot) {
    setenv("USER", "alice", 1);
    char path[1024] = "unchanged";
    getSettingFilePath(path, sizeof path);
    EXPECT_EQ(std::string(path),
              tervox_test::root() + "/Users/alice/Library/Application Support/Tervox/tervox.ini");

    // Twelve bytes hold 11 characters and the terminator, so a path that does not fit is cut, not
    // refused. The expected text is taken from the root plus "/Users", which must be at least 11
    // characters long for the comparison to hold.
    char small[12];
    getSettingFilePath(small, sizeof small);
    EXPECT_EQ(std::string(small), (tervox_test::root() + "/Users").substr(0, 11));

    // An empty name, a dot name or a name with a slash yields no path. The buffer keeps its old
    // text, and the closing info line still prints that text, which is why it must hold a valid
    // string before the call.
    for (const char* user : {"", "..", ".", "../../etc", "a/b"}) {
        setenv("USER", user, 1);
        log_capture logs;
        char kept[64] = "unchanged";
        getSettingFilePath(kept, sizeof kept);
        EXPECT_STREQ(kept, "unchanged") << user;
        EXPECT_TRUE(logs.has(VPN_LOG_ERROR, "cannot get tervox.ini path\n")) << user;
        EXPECT_TRUE(logs.has(VPN_LOG_INFO, "getSettingFilePath: tervox.ini path=[unchanged]\n"));
    }
    // With the variable missing, getenv-style lookups give a null pointer instead of an empty
    // string; the outcome has to be the same as for an empty name.
    unsetenv("USER");
    char kept[64] = "unchanged";
    getSettingFilePath(kept, sizeof kept);
    EXPECT_STREQ(kept, "unchanged");
}

// The prefix is what stands before "name=" on the first later line whose value equals the default
// name, so "data\2\name=Work" gives "data\2\". The search runs forward: a name line above
// default_profile does not count. The comparison covers the rest of the line, carriage return
// included, so "Work" and "Work\r" differ. In the last case 300 characters are cut to 255, which
// also drops the closing backslash.
TEST(ProfilePrefix, TableOfFixtureProfiles) {
    struct Case {
        const char* name;
        std::string text;
        std::string prefix;
    } cases[] = {
        {"named after default_profile", "default_profile=Work\ndata\\1\\name=Home\ndata\\2\\name=Work\n",
         "data\\2\\"},
        {"name line before default_profile", "data\\1\\name=Work\ndefault_profile=Work\n", ""},
        {"exact name only: Work2 is not Work",
         "default_profile=Work\ndata\\2\\name=Work2\ndata\\3\\name=Work\n", "data\\3\\"},
        {"first exact line wins",
         "default_profile=Work\ngroup\\a\\name=Work\ngroup\\b\\name=Work\n", "group\\a\\"},
        {"no default_profile line", "data\\1\\name=Work\n", ""},
        {"empty default name", "default_profile=\ndata\\1\\name=\n", ""},
        {"carriage returns stay in both lines",
         "default_profile=Work\r\ndata\\4\\name=Work\r\n", "data\\4\\"},
        {"carriage return only in one line", "default_profile=Work\ndata\\4\\name=Work\r\n", ""},
        {"text before default_profile=", "[General]default_profile=Work\nx\\name=Work\n", "x\\"},
        {"prefix cut to 255", "default_profile=W\n" + std::string(300, 'p') + "\\name=W\n",
         std::string(255, 'p')},
    };
    // A failed case is reported under its name and the loop goes on, so one run shows the whole
    // table.
    for (const auto& c : cases)
        EXPECT_EQ(prefix_of(c.text), c.prefix) << c.name;
}

// Two ways of finding nothing have warnings of their own: a default name that no name line
// matches, and no default_profile line at all. Both give an empty prefix.
TEST(ProfilePrefix, LogsAndMissingFile) {
    log_capture logs;
    EXPECT_EQ(prefix_of("default_profile=Work\n"), "");
    EXPECT_TRUE(logs.has(VPN_LOG_INFO,
                         "getDefaultProfilePrefix: the default_profile name is Work.\n"));
    EXPECT_TRUE(logs.has(VPN_LOG_WARNING, "Unable to find default_profile prefix in the file or "
                                          "the value is empty.\n"));
    // An empty profile stops at the earlier step, before there is a name to look for, hence the
    // other warning.
    EXPECT_EQ(prefix_of(""), "");
    EXPECT_TRUE(logs.has(VPN_LOG_WARNING,
                         "Unable to find default_profile in the file or the value is empty.\n"));

    // A file that cannot be opened leaves the buffer as it was, unlike an open file without a
    // match, which empties it. A caller therefore has to initialise the buffer.
    char out[256] = "kept";
    getDefaultProfilePrefix(out, "/nonexistent/tervox.ini");
    EXPECT_STREQ(out, "kept");
    EXPECT_TRUE(logs.has(VPN_LOG_ERROR, "Unable to open profile file[/nonexistent/tervox.ini]\n"));
}

// The first line that contains the key, has an '=' and has text after it decides. The key may
// stand anywhere: "data\1\port" also matches "data\1\portal=p" and returns "p". The value begins
// after the line's first '=', even when that comes before the key, so "x=1 data\1\spa_port=443"
// gives "1 data\1\spa_port=443". Lines without a value are passed over and the search goes on.
TEST(ProfileItem, TableOfFixtureProfiles) {
    struct Case {
        const char* name;
        std::string text;
        std::string key;
        std::string value;
    } cases[] = {
        {"plain", "a=1\ndata\\1\\host=gw.example\n", "data\\1\\host", "gw.example"},
        {"keys match as substrings", "data\\1\\portal=p\ndata\\1\\port=443\n", "data\\1\\port",
         "p"},
        {"first '=' of the line", "x=1 data\\1\\spa_port=443\n", "data\\1\\spa_port",
         "1 data\\1\\spa_port=443"},
        {"no '=' skipped", "data\\1\\host\ndata\\1\\host=b\n", "data\\1\\host", "b"},
        {"nothing after '=' skipped", "data\\1\\host=\ndata\\1\\host=c\n", "data\\1\\host", "c"},
        {"carriage return kept", "data\\1\\host=gw\r\n", "data\\1\\host", "gw\r"},
        {"cut to 255", "k=" + std::string(300, 'v') + "\n", "k", std::string(255, 'v')},
        {"not found", "a=1\n", "data\\1\\host", ""},
        {"last line without LF", "a=1\nk=end", "k", "end"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(item_of(c.text, c.key), c.value) << c.name;

    // A key that is missing gives an empty value and a warning, while a missing file, further
    // down, gives an error and keeps the buffer.
    log_capture logs;
    EXPECT_EQ(item_of("a=1\n", "data\\1\\host"), "");
    EXPECT_TRUE(logs.has(VPN_LOG_INFO, "getProfileItem: key is data\\1\\host\n"));
    EXPECT_TRUE(logs.has(VPN_LOG_WARNING, "Unable to find the key or the value is empty.\n"));
    char out[256] = "kept";
    getProfileItem(out, "/nonexistent/tervox.ini", "k");
    EXPECT_STREQ(out, "kept");
    EXPECT_TRUE(logs.has(VPN_LOG_ERROR, "Unable to open profile file[/nonexistent/tervox.ini]\n"));
}

// What get_spa_info reads from a profile (the knock itself is in
// spa_knock_test.cpp).
struct spa_fields {
    // The order of the fields matters: fields_of and the expected records in the table fill them
    // by position.
    std::string vpn_host;
    // Taken from the end of spa_address when that has the form host:port, otherwise from the
    // profile's "port" line.
    uint16_t vpn_port;
    std::string spa_host;
    uint16_t spa_port;
    std::string username;
    // Read from spa_share_password, after opening it if it is sealed.
    std::string enc_key;
    // Read from spa_password, in the same way.
    std::string userpass;
};

// Turns the record's character arrays into strings, so that comparisons look at the text up to the
// terminator and not at addresses or leftover bytes.
spa_fields fields_of(const spa_para& p) {
    return {p.vpn_host, p.vpn_port, p.spa_host, p.spa_port, p.username, p.enc_key, p.userpass};
}

// SPA is off both without an enable_spa line and with the value "false". The address and port
// lines are present in both passes, so the switch alone decides.
TEST(SpaSettings, SpaOffReturnsTheZeroedRecordAndSendsNothing) {
    for (const char* line : {"", "data\\1\\enable_spa=false\n"}) {
        write_profile(std::string("default_profile=P\ndata\\1\\name=P\n") + line +
                      "data\\1\\spa_address=127.0.0.1:8443\ndata\\1\\spa_port=5000\n");
        // Marker values: get_spa_info must leave the result and the current gateway alone when SPA
        // is off, and a changed marker would show a knock or a stray write.
        g_spa_ret = 4242;
        snprintf(g_vpn_viste_host, sizeof g_vpn_viste_host, "before");
        log_capture logs;
        spa_para p = get_spa_info();
        spa_para zero;
        // memset clears padding as well, which the memcmp below compares along with the fields.
        memset(&zero, 0, sizeof zero);
        EXPECT_EQ(memcmp(&p, &zero, sizeof p), 0) << line;
        EXPECT_EQ(g_spa_ret, 4242);
        EXPECT_STREQ(g_vpn_viste_host, "before");
        std::string value = line[0] == '\0' ? "" : "false";
        EXPECT_TRUE(logs.has(VPN_LOG_WARNING,
                             "get_spa_info: enable_spa: " + value + ", don't get spa info\n"));
    }
}

TEST(SpaSettings, RecordFromTheDefaultProfileWithSealedValuesOpened) {
    // Each case knocks at its profile's host: in a namespace of loopback
    // alone, none of them leaves the machine.
    std::string why;
    if (!agent_diag_test::enter_private_network(&why))
        GTEST_SKIP() << why;
    agent_diag_test::write_seal_key();
    // Worked values: ports are reduced to 16 bits, so 65537 becomes 1 and 70000 becomes 4464, and
    // "443x" is read as 443. An address with several colons, such as fe80::1, is taken whole as
    // the host. The switch values here, "0" and "False" among them, all turn SPA on.
    struct Case {
        const char* name;
        std::string lines;  // under the default profile's prefix P\ .
        spa_fields expect;
    } cases[] = {
        {"host and port in spa_address",
         "enable_spa=true\nspa_address=gw.example:8443\nport=9\nspa_port=5000\n"
         "spa_username=alice\n",
         {"gw.example", 8443, "gw.example", 5000, "alice", "", ""}},
        {"port from port without a colon", "enable_spa=1\nspa_address=10.1.2.3\nport=443x\n",
         {"10.1.2.3", 443, "10.1.2.3", 0, "", "", ""}},
        {"IPv6 literal whole, port from port", "enable_spa=on\nspa_address=fe80::1\nport=8443\n",
         {"fe80::1", 8443, "fe80::1", 0, "", "", ""}},
        {"ports keep 16 bits", "enable_spa=x\nspa_address=h:65537\nspa_port=70000\n",
         {"h", 1, "h", 4464, "", "", ""}},
        {"False counts as on", "enable_spa=False\nspa_address=h\n", {"h", 0, "h", 0, "", "", ""}},
        {"short sealed values stay", "enable_spa=0\nspa_address=h\nspa_share_password=ab\n"
                                     "spa_password=z\n",
         {"h", 0, "h", 0, "", "ab", "z"}},
        {"unopenable sealed values become empty",
         "enable_spa=true\nspa_address=h\nspa_share_password=\"!!!!\"\nspa_password=\"abc\"\n",
         {"h", 0, "h", 0, "", "", ""}},
    };
    for (const auto& c : cases) {
        std::string text = "default_profile=P\nP\\name=P\n";
        size_t start = 0;
        // Puts the default profile's prefix before each line. An entry in lines has to end with a
        // line feed: without it find returns npos, eol + 1 wraps to 0 and the loop starts over.
        while (start < c.lines.size()) {
            size_t eol = c.lines.find('\n', start);
            text += "P\\" + c.lines.substr(start, eol + 1 - start);
            start = eol + 1;
        }
        write_profile(text);
        spa_para p = get_spa_info();
        spa_fields got = fields_of(p);
        EXPECT_EQ(got.vpn_host, c.expect.vpn_host) << c.name;
        EXPECT_EQ(got.vpn_port, c.expect.vpn_port) << c.name;
        EXPECT_EQ(got.spa_host, c.expect.spa_host) << c.name;
        EXPECT_EQ(got.spa_port, c.expect.spa_port) << c.name;
        EXPECT_EQ(got.username, c.expect.username) << c.name;
        EXPECT_EQ(got.enc_key, c.expect.enc_key) << c.name;
        EXPECT_EQ(got.userpass, c.expect.userpass) << c.name;
        // No line of the profile sets these two; they come out as 1 in each case.
        EXPECT_EQ(p.timeout, 1u) << c.name;
        EXPECT_EQ(p.retry, 1u) << c.name;
        // The knocked gateway is the current one, whatever the knock gave.
        EXPECT_STREQ(g_vpn_viste_host, c.expect.vpn_host.c_str()) << c.name;
        EXPECT_EQ(g_vpn_viste_port, c.expect.vpn_port) << c.name;
    }
}

// Values sealed for the profile must come back as plain text in the record, while the log shows 12
// and 9, the lengths of "shared-key-1" and "pass-word".
TEST(SpaSettings, SealedKeyAndPasswordOpenAndReachTheLogOnlyAsLengths) {
    agent_diag_test::write_seal_key();
    write_profile("default_profile=P\ndata\\7\\name=P\ndata\\7\\enable_spa=true\n"
                  "data\\7\\spa_address=127.0.0.1:8443\ndata\\7\\spa_port=5000\n"
                  "data\\7\\spa_username=alice\ndata\\7\\spa_share_password=" +
                  agent_diag_test::sealed_value("shared-key-1") +
                  "\ndata\\7\\spa_password=" + agent_diag_test::sealed_value("pass-word") + "\n");
    log_capture logs;
    spa_para p = get_spa_info();
    EXPECT_STREQ(p.enc_key, "shared-key-1");
    EXPECT_STREQ(p.userpass, "pass-word");
    char expect[512];
    // Built after the call because the line ends with the knock's result, which g_spa_ret holds
    // only then.
    snprintf(expect, sizeof expect,
             "get_spa_info: vpn_host:127.0.0.1, vpn_port:8443, spa_host:127.0.0.1, "
             "spa_port:5000, username:alice, enc_key len:12, userpass len:9, timeout:1, "
             "retry:1, spa_ret:%d\n",
             g_spa_ret);
    EXPECT_TRUE(logs.has(VPN_LOG_INFO, expect));
    // Searches the other captured lines too, since a secret could also slip out in a message about
    // reading or opening a value.
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.message.find("shared-key-1"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("pass-word"), std::string::npos) << line.message;
    }
}

// Without USER there is no profile path, so no switch can be read and get_spa_info acts as with
// SPA off: an empty host, and g_spa_ret still at its marker 7.
TEST(SpaSettings, NoUserMeansTheDefaultPrefixAndSpaOff) {
    unsetenv("USER");
    g_spa_ret = 7;
    spa_para p = get_spa_info();
    EXPECT_EQ(p.vpn_host[0], '\0');
    EXPECT_EQ(g_spa_ret, 7);
}

}  // namespace
