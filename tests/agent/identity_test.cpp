// The identity values: state files of the root, system facts of a fixture
// system root, and the first-line program reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent_process.h"
#include "identity.h"
#include "log_capture.h"
#include "test_util.h"

namespace {

using tervox_test::write_file;

std::string state(const std::string& name) { return tervox_test::state_dir() + "/" + name; }

TEST(Identity, MacFieldOfTheHardwareIdLine) {
    // The value runs from behind "mac:" to the next ";", so the first row yields the 17 characters
    // between them. In the third row no ";" follows the field, and the value runs on to the end of
    // the line.
    const struct {
        const char* content;
        const char* mac;
    } cases[] = {
        {"a=1;mac:00-1C-42-AA-BB-CC;b=2\nsecond line\n", "00-1C-42-AA-BB-CC"},
        // Without the field or its end the rest is the value, without its line end.
        {"no field here\r\n", "no field here"},
        {"x;mac:00-1C-42-AA-BB-CC\n", "00-1C-42-AA-BB-CC"},
        {"mac:;", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        write_file(state("hardwareid_value"), c.content);
        EXPECT_EQ(get_mac_address(), c.mac) << c.content;
        EXPECT_EQ(get_mac_address_linux(), c.mac) << c.content;
    }
    unlink(state("hardwareid_value").c_str());
    tervox_test::log_capture log;
    // A file that cannot be opened gives the same empty value as an empty file; only the log tells
    // them apart. The message names fixed paths, not the one under the test's root.
    EXPECT_EQ(get_mac_address(), "");
    EXPECT_TRUE(log.has(VPN_LOG_INFO,
                        "get_mac_address: Can not open (Mac:/var/log/Tervox/hardwareid_value, "
                        "Linux:/opt/Tervox/hardwareid_value).\n"));
}

TEST(Identity, HardwareIdAndUuidTexts) {
    // All white space at the end goes, while a line break inside the text stays. The uuid below is
    // different: only its first line is used.
    write_file(state("hardwareid_value"), "x\n\n");
    EXPECT_EQ(get_hd(), "x");
    write_file(state("hardwareid_value"), "a|b\nc \t\r\n");
    EXPECT_EQ(get_hd(), "a|b\nc");
    write_file(state("uuid_value"), "0D3C5E1A-1111-2222-3333-444455556666\nmore\n");
    EXPECT_EQ(get_osid(), "0D3C5E1A-1111-2222-3333-444455556666");
    unlink(state("uuid_value").c_str());
    unlink(state("hardwareid_value").c_str());
    EXPECT_EQ(get_osid(), "");
    EXPECT_EQ(get_hd(), "");
    EXPECT_EQ(get_cpuid(), "");
    EXPECT_EQ(get_devtype(), "");
    EXPECT_EQ(get_hwid_hash(), "");
}

TEST(Identity, DeviceAddressFromCsipElseTheInterfaces) {
    write_file(state("csip"), "10.1.2.3");
    EXPECT_EQ(get_ip_address(), "10.1.2.3");
    // The call also leaves the address in this global.
    EXPECT_EQ(g_strIP, "10.1.2.3");
    // These fall back to the interfaces: the first IPv4 address but 127.0.0.1.
    std::string interfaces;
    // The unset address, an empty file and a text far too long for an address must all be refused
    // in the same way.
    for (const std::string& csip : {std::string("0.0.0.0"), std::string(), std::string(260, '1')}) {
        write_file(state("csip"), csip);
        std::string ip = get_ip_address();
        EXPECT_NE(ip, "127.0.0.1");
        EXPECT_EQ(ip.find("0.0.0.0"), std::string::npos);
        // The first answer becomes the reference for the others. On a machine with only the
        // loopback address it is empty, and the comparisons still hold.
        if (interfaces.empty()) interfaces = ip;
        EXPECT_EQ(ip, interfaces);
    }
    unlink(state("csip").c_str());
    EXPECT_EQ(get_ip_address(), interfaces);
}

TEST(Identity, ZeroTrustValueFitsOrStaysUntouched) {
    write_file(state("csip"), "192.0.2.7\nignored");
    char buf[16] = "untouched";
    // The first line with its line end takes 10 characters and the terminator one more, so 11 fit
    // into 16.
    GetZeroTrustInfo("csip", buf, sizeof buf);
    EXPECT_STREQ(buf, "192.0.2.7\n");
    char small[5] = "keep";
    tervox_test::log_capture log;
    GetZeroTrustInfo("csip", small, sizeof small);
    // Those 11 bytes do not fit into 5. Although the log says "truncate", nothing is copied, so a
    // caller never sees half a value.
    EXPECT_STREQ(small, "keep");
    EXPECT_TRUE(log.has(VPN_LOG_ERROR, "GetZeroTrustInfo: buffer size is insufficient, truncate\n"));
    GetZeroTrustInfo("../csip", small, sizeof small);
    EXPECT_STREQ(small, "keep");
}

TEST(Identity, PercentEncoding) {
    EXPECT_EQ(url_escape(std::string("a b~")), "a%20b~");
    // The byte E4 must be taken as unsigned to give two hex digits. Letters, digits and "-._~"
    // stay, while the slash is encoded.
    EXPECT_EQ(url_escape(std::string("\xe4-._AZaz09/")), "%E4-._AZaz09%2F");
    EXPECT_EQ(url_escape(std::string()), "");
}

TEST(Identity, DeviceIdIsTheLibrarysEncoded) {
    std::string id = get_deviceid();
    EXPECT_FALSE(id.empty());
    EXPECT_LE(id.size(), 43u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
}

TEST(Identity, OsVersionFromTheOsRelease) {
    agent_test::sys_root sys;
    tervox_test::log_capture log;
    // The prefix is the same on every system. Without an os-release only the version behind it is
    // missing, and an error is logged.
    EXPECT_EQ(get_os_version(), "Mac_OS_X_");
    EXPECT_TRUE(log.has(VPN_LOG_ERROR,
                        "get_os_version: get system version from macos cmd failed!\n"));
    sys.file("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    EXPECT_EQ(get_os_version(), "Mac_OS_X_12");
    // The quotes are optional, and a blank before the value is dropped.
    sys.file("/etc/os-release", "VERSION_ID= 14.1\n");
    EXPECT_EQ(get_os_version(), "Mac_OS_X_14.1");
    sys.file("/etc/os-release", "NAME=sid\n");
    EXPECT_EQ(get_os_version(), "Mac_OS_X_");
}

TEST(Identity, HostAndUserNames) {
    char name[260] = "";
    gethostname(name, sizeof name - 1);
    // An empty host name is replaced by a fixed one, and the result is encoded in either case.
    EXPECT_EQ(get_host_name(), url_escape(std::string(name[0] ? name : "DovevVPNClient")));
    EXPECT_FALSE(get_user_name().empty());
    EXPECT_EQ(get_net_mode(), 1);
    EXPECT_EQ(g_netmode, 1);
}

TEST(Identity, FirstCompleteOutputLineOfAProgram) {
    // Only a line closed by a line end counts, so "abc" alone gives nothing. Empty lines are
    // passed over: "\nxyz\n" gives "xyz". The texts are format strings for printf, so they must
    // hold no percent sign.
    const struct {
        const char* output;
        const char* line;
    } cases[] = {
        {"abc", ""},
        {"abc\ndef", "abc"},
        {"\nxyz\n", "xyz"},
        {"\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get_mac_cmd_result({"printf", c.output}), c.line) << c.output;
    // Arguments are words, never shell text.
    EXPECT_EQ(get_mac_cmd_result({"echo", "a;echo", "b"}), "a;echo b");
    tervox_test::log_capture log;
    // A program that cannot be started gives the same empty text as one without output; the log
    // makes the difference.
    EXPECT_EQ(get_mac_cmd_result({"/nonexistent/program"}), "");
    EXPECT_TRUE(log.has(VPN_LOG_ERROR, "get_mac_cmd_result: popen failed!\n"));
}

}  // namespace
