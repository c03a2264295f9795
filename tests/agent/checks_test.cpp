// The posture checks against real sources (processes the test starts, ports
// it opens) and fixture trees of a system root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent_process.h"
#include "log_capture.h"
#include "platform/host_posture.h"
#include "posture.h"
#include "posture_rule.h"
#include "test_gateway/gateway.h"
#include "test_gateway/pki.h"
#include "test_util.h"

namespace {

using agent_test::dummy_process;
using agent_test::open_port;

// A name no other test's process holds.
std::string unique_name(const std::string& label) {
    // The last six characters of the test root carry the uniqueness: a root ending in "a1B2c3"
    // gives "tvxa1B2c3proc" for the label "proc". The root must have at least six characters, or
    // the unsigned start position wraps round and substr throws.
    std::string root = tervox_test::root();
    return "tvx" + root.substr(root.size() - 6) + label;
}

// The checks take their policy from globals and report through globals: g_client_sec_info holds
// the rule, g_bfull_detect selects full detection and g_client_sec_full_result receives the detail
// texts. The fixture puts these into a known state so that the tests do not depend on their order.
class Checks : public ::testing::Test {
protected:
    void SetUp() override {
        parse_rule("{}");
        g_bfull_detect = false;
        // Without this, a detail text from an earlier full detection could satisfy a later
        // comparison.
        g_client_sec_full_result = _CLIENT_SEC_FULL_RESULT{};
    }
    // Several tests end with full detection switched on, and a failed ASSERT leaves a body early,
    // so the flag is dropped here and not in the tests.
    void TearDown() override { g_bfull_detect = false; }
    static _CLIENT_SEC_INFO& rule() { return g_client_sec_info; }
    static void set(char* field, const std::string& text) {
        // The field must be an array of at least kRuleTextSize characters; longer text is cut and
        // still terminated. The "%s" keeps a percent sign in a path from being read as a format.
        snprintf(field, kRuleTextSize, "%s", text.c_str());
    }
};

TEST_F(Checks, ProcessPresence) {
    const std::string name = unique_name("proc");
    // Asked before the process starts, so that the later true can come only from the dummy.
    EXPECT_FALSE(CheckProcessExist(name.c_str()));
    {
        dummy_process p(name);
        // A new process may take a moment to show up, so its presence is polled. Its absence is
        // asserted right after kill_now(), which relies on the process having left the listing by
        // then.
        ASSERT_TRUE(agent_test::eventually([&] { return CheckProcessExist(name.c_str()); }));
        p.kill_now();
        EXPECT_FALSE(CheckProcessExist(name.c_str()));
    }
    // Listed only in lines of a helper: the confirmation does not count it.
    const std::string helper = unique_name("side");
    dummy_process h(helper + "Helper");
    // The helper has to be in the listing before the check is asked. Otherwise the false expected
    // below would merely mean that the process had not appeared yet.
    ASSERT_TRUE(agent_test::eventually([&] {
        auto listing = process_listing(process_listing_form::aux);
        // A listing that failed counts as an empty one, so the poll just tries again.
        for (const std::string& line : listing.value_or(std::vector<std::string>{}))
            if (line.find(helper) != std::string::npos) return true;
        return false;
    }));
    EXPECT_FALSE(CheckProcessExist(helper.c_str()));
    // An empty name names no program.
    EXPECT_FALSE(CheckProcessExist(""));
    // The user column is searched too.
    EXPECT_TRUE(CheckProcessExist(getuid() == 0 ? "root" : getlogin()));
}

// The answers have opposite senses. For security software 1 means the demand is not met, while for
// screen recording and remote control 1 means a listed program runs. The details follow suit: a
// running program is "=0" in the first list and "=1" in the other two.
TEST_F(Checks, ProgramLists) {
    const std::string up = unique_name("up"), down = unique_name("down");
    dummy_process running(up);
    ASSERT_TRUE(agent_test::eventually([&] { return CheckProcessExist(up.c_str()); }));

    // Security software: "1" needs every entry, "2" one of them.
    rule().nSoftPolicyCount = 3;
    set(rule().SoftPolicy[0].serviceName, down);
    set(rule().SoftPolicy[1].serviceName, up);
    set(rule().SoftPolicy[2].serviceName, down + "2");
    set(rule().softpolicyrela, "1");
    // One of the three entries runs, which is too few when all are needed.
    EXPECT_EQ(get_security_soft_status(), 1);
    set(rule().softpolicyrela, "2");
    // The running entry sits between two absent ones, so judging just the first or the last entry
    // would give 1 here.
    EXPECT_EQ(get_security_soft_status(), 0);
    set(rule().SoftPolicy[1].serviceName, down + "3");
    EXPECT_EQ(get_security_soft_status(), 1);
    set(rule().SoftPolicy[1].serviceName, up);
    g_bfull_detect = true;
    set(rule().softpolicyrela, "1");
    EXPECT_EQ(get_security_soft_status(), 1);
    // Entries keep the order of the rule, and the separator stands between them, not after the
    // last. The walk goes on past the first absent program, since the two entries after it are
    // listed as well.
    EXPECT_EQ(g_client_sec_full_result.securitySoftware,
              down + "=1|!@#$|" + up + "=0|!@#$|" + down + "2=1");
    g_bfull_detect = false;
    // The count bounds the walk, not the names, which are still stored. With no entries nothing is
    // demanded, so even the relation "1" is met.
    rule().nSoftPolicyCount = 0;
    EXPECT_EQ(get_security_soft_status(), 0);

    // Screen recording and remote control: a running program is a finding.
    rule().nScreenRecordingCount = 2;
    set(rule().ScreenRecordingSoft[0].serviceName, down);
    set(rule().ScreenRecordingSoft[1].serviceName, up);
    // The first entry is absent, so the walk has to go on to the second to find the running
    // program.
    EXPECT_EQ(get_screen_recording_status(), 1);
    rule().nRemoteSoftCount = 2;
    set(rule().RemoteSoft[0].softwareName, "Viewer");
    set(rule().RemoteSoft[0].serviceName, down);
    set(rule().RemoteSoft[1].softwareName, up);
    set(rule().RemoteSoft[1].serviceName, down + "4");
    g_bfull_detect = true;
    // The second entry's serviceName does not run but its softwareName does, and that is enough
    // for a finding. The detail is labelled with softwareName, hence "Viewer" and not the service
    // name of the first entry.
    EXPECT_EQ(get_remotesoft_status(), 1);
    EXPECT_EQ(g_client_sec_full_result.remoteSoft, "Viewer=0|!@#$|" + up + "=1");
    EXPECT_EQ(get_screen_recording_status(), 1);
    EXPECT_EQ(g_client_sec_full_result.screenRecordingSoft, down + "=0|!@#$|" + up + "=1");
}

// Each case goes through both lists: a black entry is a finding when it is there, a red one when
// it is not. The value tells the kind, and the two lists number it differently: a path gives 2 on
// the black list and 1 on the red, a process 1 on the black and 2 on the red.
TEST_F(Checks, SoftwareBlackAndRedLists) {
    const std::string up = unique_name("sw"), down = unique_name("none");
    dummy_process running(up);
    ASSERT_TRUE(agent_test::eventually([&] { return CheckProcessExist(up.c_str()); }));
    const std::string present = tervox_test::root() + "/Applications/App.app";
    std::filesystem::create_directories(present);
    const std::string missing = tervox_test::root() + "/Applications/None.app";

    // All three fields are written each time, so nothing of the previous case stays in the reused
    // slot.
    auto entry = [&](_SOFT_LIST_INFO& e, int type, const std::string& path, const std::string& svc) {
        e.checktype = type;
        set(e.installationpath, path);
        set(e.serviceName, svc);
    };
    const struct {
        const char* name;
        int type;
        std::string path, service;
        int black, red;
    } cases[] = {
        {"a present path", 2, present, "", 2, 0},
        {"a missing path", 2, missing, "", 0, 1},
        {"a running process", 1, "", up, 1, 0},
        {"a process not running", 0, "", down, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rule().nSoftBlackCount = rule().nSoftRedCount = 1;
        entry(rule().SoftBlackList[0], c.type, c.path, c.service);
        entry(rule().SoftRedList[0], c.type, c.path, c.service);
        EXPECT_EQ(get_soft_black_status(), c.black);
        EXPECT_EQ(get_soft_red_status(), c.red);
    }
    // Outside full detection the walk stops at the first finding.
    {
        tervox_test::log_capture log;
        rule().nSoftBlackCount = 2;
        entry(rule().SoftBlackList[0], 1, "", up);
        entry(rule().SoftBlackList[1], 2, present, "");
        EXPECT_EQ(get_soft_black_status(), 1);
        // A line for index 1 would show that the walk went on after the running process at index
        // 0.
        for (const auto& l : log.lines())
            EXPECT_EQ(l.message.find("get_soft_black_status: index[1]"), std::string::npos);
    }
    // Full detection lists every entry; the value is the last finding's kind.
    g_bfull_detect = true;
    rule().nSoftBlackCount = 3;
    // The entries are a running process (kind 1), a present path (kind 2) and a missing path (no
    // finding). The last finding is the second entry, so the value is 2, and the missing path
    // after it does not put it back to 0.
    entry(rule().SoftBlackList[0], 1, "", up);
    entry(rule().SoftBlackList[1], 2, present, "");
    entry(rule().SoftBlackList[2], 2, missing, "");
    EXPECT_EQ(get_soft_black_status(), 2);
    EXPECT_EQ(g_client_sec_full_result.softBlacklistDetail,
              up + "=1|!@#$|" + present + "=1|!@#$|" + missing + "=0");
}

TEST_F(Checks, DangerPorts) {
    // Both ports stay open until the test ends, because the objects own them for this scope. UDP
    // is covered as well as TCP.
    open_port tcp(false), udp(true);
    int closed = tervox_test::free_port(false);
    rule().nDangerPortCount = 1;
    rule().DangerPort[0] = closed;
    EXPECT_EQ(get_danger_port_status(), 0);
    rule().DangerPort[0] = tcp.port();
    EXPECT_EQ(get_danger_port_status(), 1);
    rule().DangerPort[0] = udp.port();
    EXPECT_EQ(get_danger_port_status(), 1);

    g_bfull_detect = true;
    // 0 and -5 cannot be ports in use, yet both are listed as "=1" like the open port; only the
    // closed one gets "=0". The status alone would not show this, as the open port already makes
    // it 1.
    rule().nDangerPortCount = 4;
    rule().DangerPort[0] = 0;
    rule().DangerPort[1] = tcp.port();
    rule().DangerPort[2] = closed;
    rule().DangerPort[3] = -5;
    EXPECT_EQ(get_danger_port_status(), 1);
    EXPECT_EQ(g_client_sec_full_result.portSecurity,
              "0=1|!@#$|" + std::to_string(tcp.port()) + "=1|!@#$|" + std::to_string(closed) +
                  "=0|!@#$|-5=1");
}

TEST_F(Checks, ProcNetTablesOfAFixtureRoot) {
    agent_test::sys_root sys;
    const char* header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    // Port 3389 (0x0D3D) as the remote end of a connection; 445 (0x01BD) in TIME_WAIT.
    sys.file("/proc/net/tcp", std::string(header) +
                                  "   0: 0100007F:C350 0100007F:0D3D 01 00000000:00000000 00:00000000 "
                                  "00000000     0        0 12345 1 0000000000000000 20 4 30 10 -1\n"
                                  "   1: 0100007F:01BD 0100007F:C351 06 00000000:00000000 03:00000000 "
                                  "00000000     0        0 0 3 0000000000000000\n");
    // Addresses in these tables are hexadecimal, with the port after the colon. The first row is
    // an established connection (state 01) from port 50000 (0xC350) to 3389, so a match on the
    // remote end is enough for the 1 below.
    rule().nDangerPortCount = 1;
    rule().DangerPort[0] = 3389;
    EXPECT_EQ(get_danger_port_status(), 1);
    rule().DangerPort[0] = 445;
    // 445 is the local port of the second row, but a row in state 06 does not count.
    EXPECT_EQ(get_danger_port_status(), 0);
}

// The tree grows step by step, and each answer depends on the files the earlier steps left behind.
TEST_F(Checks, Firewall) {
    agent_test::sys_root sys;
    EXPECT_EQ(get_firewall_status(), 0);  // no unit folders
    sys.folder("/etc/systemd/system/multi-user.target.wants");
    EXPECT_EQ(get_firewall_status(), 0);
    sys.file("/etc/systemd/system/multi-user.target.wants/ufw.service", "");
    // For ufw an enabled unit is not enough; ufw.conf has to say ENABLED=yes too.
    EXPECT_EQ(get_firewall_status(), 0);
    sys.file("/etc/ufw/ufw.conf", "# settings\nENABLED=yes\n");
    EXPECT_EQ(get_firewall_status(), 1);
    // ufw is switched off first, so that the next 1 can come only from nftables, whose unit lies
    // in another wants folder.
    sys.file("/etc/ufw/ufw.conf", "ENABLED=no\n");
    sys.file("/etc/systemd/system/sysinit.target.wants/nftables.service", "");
    EXPECT_EQ(get_firewall_status(), 1);
    // With nftables gone and ufw still off, the last answer rests on firewalld alone.
    sys.remove("/etc/systemd/system/sysinit.target.wants");
    sys.file("/etc/systemd/system/multi-user.target.wants/firewalld.service", "");
    EXPECT_EQ(get_firewall_status(), 1);
}

TEST_F(Checks, DirectoryDomain) {
    agent_test::sys_root sys;
    EXPECT_EQ(get_domain_status(), 0);
    sys.file("/etc/sssd/sssd.conf", "[sssd]\ndomains = corp\n[domain/corp.example]\nid_provider = ldap\n");
    // A domain section counts only with the provider "ad"; an ldap one leaves the machine outside
    // a domain.
    EXPECT_EQ(get_domain_status(), 0);
    // Key and value match in any case and with leading blanks. The name is the part of the section
    // heading after "domain/".
    sys.file("/etc/sssd/sssd.conf", "[domain/corp.example]\n  ID_Provider = AD\n");
    char* name = nullptr;
    ASSERT_EQ(mac_get_joined_domain(&name), 0);
    EXPECT_STREQ(name, "corp.example");
    // The name is a heap string that the caller owns. The pointer is cleared before the next call,
    // so no freed name can be compared.
    free(name);
    sys.remove("/etc/sssd");
    // With sssd gone, Samba is the only source. "security = ads" makes the machine a member, and
    // the name is the realm, not the workgroup.
    sys.file("/etc/samba/smb.conf", "[global]\n   workgroup = CORP\n   security = ads\n   realm = CORP.EXAMPLE\n");
    name = nullptr;
    ASSERT_EQ(mac_get_joined_domain(&name), 0);
    EXPECT_STREQ(name, "CORP.EXAMPLE");
    free(name);
    sys.file("/etc/samba/smb.conf", "[global]\n   security = user\n");
    EXPECT_EQ(get_domain_status(), 0);
}

TEST_F(Checks, PeripheralsAndBluetooth) {
    agent_test::sys_root sys;
    EXPECT_EQ(get_peripheral_status(), 0);
    // usb1 is a root hub and 1-0:1.0 an interface, so neither is a plugged-in device, although the
    // hub has a speed file. 1-1, the device on port 1 of bus 1, is the first that counts.
    sys.file("/sys/bus/usb/devices/usb1/speed", "480\n");
    sys.folder("/sys/bus/usb/devices/1-0:1.0");
    EXPECT_EQ(get_peripheral_status(), 0);
    sys.file("/sys/bus/usb/devices/1-1/speed", "12\n");
    EXPECT_EQ(get_peripheral_status(), 1);

    EXPECT_EQ(get_bluetooth_status(), 0);
    // Bluetooth is on when neither the soft nor the hard switch blocks it. hci0:12 is a connection
    // of the controller and has no switch folder; it must not be taken for a later controller.
    sys.file("/sys/class/bluetooth/hci0/rfkill0/soft", "0\n");
    sys.file("/sys/class/bluetooth/hci0/rfkill0/hard", "0\n");
    sys.folder("/sys/class/bluetooth/hci0:12");
    EXPECT_EQ(get_bluetooth_status(), 1);
    sys.file("/sys/class/bluetooth/hci0/rfkill0/soft", "1\n");
    EXPECT_EQ(get_bluetooth_status(), 0);
    // Only the last controller's state counts.
    sys.file("/sys/class/bluetooth/hci0/rfkill0/soft", "0\n");
    // hci0 is open and hci1 is blocked by its hard switch, so the answer is 0. The folder name
    // rfkill3 shows that the switch number is not fixed.
    sys.file("/sys/class/bluetooth/hci1/rfkill3/soft", "0\n");
    sys.file("/sys/class/bluetooth/hci1/rfkill3/hard", "1\n");
    EXPECT_EQ(get_bluetooth_status(), 0);
}

TEST_F(Checks, FixedAnswers) {
    EXPECT_EQ(get_os_patch_status(), -1);
    EXPECT_EQ(get_reg_black_status(), -1);
    EXPECT_EQ(get_reg_red_status(), -1);
    EXPECT_EQ(get_camera_status(), 0);
    EXPECT_EQ(get_device_cert(), "");
    EXPECT_EQ(GetPeerCertificateType(), 0);
    EXPECT_FALSE(IsFileExist((tervox_test::root() + "/nothing").c_str()));
    // A folder counts as existing too, not just a regular file.
    EXPECT_TRUE(IsFileExist(tervox_test::root().c_str()));
}

TEST_F(Checks, DeviceCertificateStatus) {
    test_gateway::scenario sc;
    sc.gm_tls = true;
    sc.pki = test_gateway::make_pki(tervox_test::root() + "/pki");
    sc.gm_pki = test_gateway::make_gm_pki(tervox_test::root() + "/gm_pki");
    test_gateway::gateway gw(sc);
    // Without a running gateway the cases below would test a refused connection, so the test stops
    // here.
    ASSERT_TRUE(gw.start());
    rule().bCheckDeviceCert = 1;
    set(rule().EquipmentCertInfo.host, "127.0.0.1");
    rule().EquipmentCertInfo.port = gw.tcp_port();
    rule().EquipmentCertInfo.certType = 0;
    EXPECT_EQ(get_device_cert_status(), 0);
    // certType 0 is answered without contacting the gateway, so its log stays empty.
    EXPECT_TRUE(gw.log().connections.empty());
    rule().EquipmentCertInfo.certType = 2;
    EXPECT_EQ(get_device_cert_status(), 2);
    rule().EquipmentCertInfo.certType = 1;
    EXPECT_EQ(get_device_cert_status(), 1);
    // Host, port and certType stay set, so the 0 comes from the switch alone.
    rule().bCheckDeviceCert = 0;
    EXPECT_EQ(get_device_cert_status(), 0);
}

}  // namespace
