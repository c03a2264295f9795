// A URL into address, host, port and path; the Location of a reply; the
// client configuration JSON.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "vpn_get_config.h"

namespace {

TEST(UrlSplit, AddressPathHostAndPort) {
    struct {
        const char* url;
        int address_rc;
        const char* address;
        const char* path;
        const char* host;  // null: no ':' in the address
        int port;
    } cases[] = {
        {"https://gw.example:8443/a/b?x=1", 0, "gw.example:8443", "/a/b?x=1", "gw.example", 8443},
        {"https://gw/", 0, "gw", "/", nullptr, 443},
        {"https://h:/p", 0, "h:", "/p", "h", 0},
        {"https://h:abc/p", 0, "h:abc", "/p", "h", 0},
        {"https://h:123456789/p", 0, "h:123456789", "/p", "h", 1234567},
        {"https://h", 1, "", "", nullptr, 0},
        {"no-scheme/path", 1, "", "", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        char address[64] = {0};
        EXPECT_EQ(c.address_rc, get_url_address(c.url, address, sizeof address));
        if (c.address_rc != 0)
            continue;
        EXPECT_STREQ(c.address, address);
        char path[64] = {0};
        EXPECT_EQ(0, get_url_requrl(c.url, address, path, sizeof path));
        EXPECT_STREQ(c.path, path);
        char host[64] = {0};
        EXPECT_EQ(c.host != nullptr ? 0 : 1, get_address_host(address, host, sizeof host));
        if (c.host != nullptr) {
            EXPECT_STREQ(c.host, host);
        }
        EXPECT_EQ(c.port, get_address_port(address));
    }
    char small[5];
    EXPECT_EQ(1, get_url_address("https://longer/x", small, sizeof small)) << "too long";
    EXPECT_EQ(0, get_url_address("https://four/x", small, sizeof small));
    EXPECT_EQ(1, get_url_requrl("https://a/x", "b", small, sizeof small));
}

TEST(UrlSplit, Location) {
    char out[16];
    int size = sizeof out;
    EXPECT_EQ(
        0, get_url_location("HTTP/1.1 302 Found\r\nLocation:   https://a/b\r\n\r\n", out, &size));
    EXPECT_STREQ("https://a/b", out);
    size = sizeof out;
    EXPECT_EQ(0, get_url_location("HTTP/1.1 302 Found\r\nlocation: /lower", out, &size));
    EXPECT_STREQ("/lower", out);
    size = 6;
    EXPECT_EQ(0, get_url_location("Location: /abcdefgh\r\n", out, &size));
    EXPECT_STREQ("/abcd", out) << "cut to size - 1, terminated";
    size = sizeof out;
    EXPECT_EQ(1, get_url_location("HTTP/1.1 200 OK\r\n\r\n", out, &size));
    EXPECT_EQ(0, size);
}

TEST(BrisquelConfig, KeysInAnyCaseAndThePlatformsVersion) {
    const char* json =
        "{\"VERSION\":{\"mac\":\"3.2.1\",\"MAC_url\":\"https://dl/mac\",\"win\":\"9\"},"
        "\"CommonCfg\":{\"Default_Profile\":\"work\",\"mtu_value\":1400,\"autoconnect\":true,"
        "\"lockscreen\":false,\"language\":7,\"windows_password\":\"pw\"},"
        "\"profiles\":[{\"name\":\"work\",\"HOST\":\"gw.example\",\"port\":443,\"prx_port\":"
        "\"8080\","
        "\"remember_enabled\":true},{\"name\":\"home\",\"reconn_time\":30}]}";
    auto cfg = std::make_unique<brisquel_config>();
    memset(cfg.get(), 0, sizeof *cfg);
    snprintf(cfg->language, sizeof cfg->language, "kept");
    ASSERT_EQ(0, get_brisquel_config_info(json, cfg.get(), 5));
    EXPECT_STREQ("3.2.1", cfg->version);
    EXPECT_STREQ("https://dl/mac", cfg->version_url);
    EXPECT_STREQ("work", cfg->default_profile);
    EXPECT_STREQ("pw", cfg->windows_password);
    EXPECT_STREQ("kept", cfg->language) << "an item that is no string leaves its text";
    EXPECT_EQ(1400, cfg->mtu_value);
    EXPECT_EQ(1, cfg->autoconnect);
    EXPECT_EQ(0, cfg->lockscreen);
    ASSERT_EQ(2, cfg->profile_count);
    EXPECT_STREQ("gw.example", cfg->profiles[0].host);
    EXPECT_STREQ("8080", cfg->profiles[0].prx_port);
    EXPECT_EQ(443, cfg->profiles[0].port);
    EXPECT_EQ(1, cfg->profiles[0].remember_enabled);
    EXPECT_EQ(30, cfg->profiles[1].reconn_time);

    for (int options : {6, 10}) {
        memset(cfg.get(), 0, sizeof *cfg);
        ASSERT_EQ(0, get_brisquel_config_info(json, cfg.get(), options));
        EXPECT_STREQ("", cfg->version);
        EXPECT_STREQ("work", cfg->default_profile) << "the rest is still read";
    }
    memset(cfg.get(), 0, sizeof *cfg);
    ASSERT_EQ(0, get_brisquel_config_info(json, cfg.get(), 1));
    EXPECT_STREQ("9", cfg->version);
}

TEST(BrisquelConfig, ProfilesPastTheRecordAreSkipped) {
    std::string json = "{\"profiles\":[";
    for (int i = 0; i < BRISQUEL_PROFILE_MAX + 5; ++i)
        json += (i ? "," : "") + std::string("{\"port\":") + std::to_string(i) + "}";
    json += "]}";
    auto cfg = std::make_unique<brisquel_config>();
    memset(cfg.get(), 0, sizeof *cfg);
    ASSERT_EQ(0, get_brisquel_config_info(json.c_str(), cfg.get(), 5));
    EXPECT_EQ(BRISQUEL_PROFILE_MAX, cfg->profile_count);
    EXPECT_EQ(BRISQUEL_PROFILE_MAX - 1, cfg->profiles[BRISQUEL_PROFILE_MAX - 1].port);
}

TEST(BrisquelConfig, ContentAndFailures) {
    char out[32];
    EXPECT_EQ(0, get_brisquel_config_content("HTTP/1.1 200 OK\r\n\r\n{\"a\":1}", out, 31));
    EXPECT_STREQ("{\"a\":1}", out);
    EXPECT_EQ(0, get_brisquel_config_content("no brace", out, 31));
    EXPECT_STREQ("no brace", out);
    EXPECT_EQ(1, get_brisquel_config_content(nullptr, out, 31));
    brisquel_config cfg;
    EXPECT_EQ(1, get_brisquel_config_info("not json", &cfg, 5));
    EXPECT_EQ(1, get_brisquel_config_info(nullptr, &cfg, 5));
    EXPECT_EQ(1, get_brisquel_config_info("{}", nullptr, 5));
}

}  // namespace
