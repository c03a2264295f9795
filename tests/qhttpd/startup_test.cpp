// The bridge as a program: exit statuses, self-removal, the folder watcher,
// the HTTPS identity it serves, its log, and its registration with the daemon.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "bridge_test_util.h"
#include "run_cmd.h"
#include "test_util.h"
#include "daemon_double.h"

namespace {

namespace fs = std::filesystem;
using qhttpd_test::BridgeProcess;
using qhttpd_test::install_dir;

constexpr int kStartMs = 30000;  // sanitizer builds start slowly

std::string https_arg(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// The subject CN and the alternative names of the certificate served on `port`.
std::string served_identity(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = qhttpd_test::loopback_addr(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return "no connection";
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::string identity = "no handshake";
    if (SSL_connect(ssl) == 1) {
        X509* cert = SSL_get1_peer_certificate(ssl);
        char cn[256] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
        identity = cn;
        auto* names = static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
        for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
            GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
            if (name->type == GEN_DNS) {
                identity += " DNS:" + std::string(reinterpret_cast<const char*>(
                                          ASN1_STRING_get0_data(name->d.dNSName)));
            } else if (name->type == GEN_IPADD && name->d.iPAddress->length == 4) {
                const unsigned char* ip = name->d.iPAddress->data;
                identity += " IP:" + std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                            std::to_string(ip[2]) + "." + std::to_string(ip[3]);
            }
        }
        GENERAL_NAMES_free(names);
        X509_free(cert);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    return identity;
}

// A PKCS#12 bundle for `cn` at `path`, made with the openssl command.
void make_bundle(const std::string& path, const std::string& cn, const std::string& password,
                 std::vector<std::string> extra = {}) {
    const std::string dir = tervox_test::root() + "/pki-" + cn;
    fs::create_directories(dir);
    qhttpd::CmdResult key = qhttpd::runCmd(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir + "/k.pem", "-out", dir + "/c.pem", "-days", "30", "-subj", "/CN=" + cn});
    ASSERT_FALSE(key.failed) << key.output;
    std::vector<std::string> args = {"pkcs12",   "-export",          "-in",  dir + "/c.pem",
                                     "-passout", "pass:" + password, "-out", path};
    bool no_key = std::find(extra.begin(), extra.end(), "-nokeys") != extra.end();
    if (!no_key) {
        args.push_back("-inkey");
        args.push_back(dir + "/k.pem");
    }
    args.insert(args.end(), extra.begin(), extra.end());
    qhttpd::CmdResult bundle = qhttpd::runCmd("/usr/bin/openssl", args);
    ASSERT_FALSE(bundle.failed) << bundle.output;
}

class Startup : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        qhttpd_test::install_programs();
        port_ = tervox_test::free_port(false);
    }
    std::vector<std::string> serve_args() {
        return {"-https", https_arg(port_), "-vpndport", std::to_string(daemon_.port())};
    }
    uint16_t port_ = 0;
    tervox_test::DaemonDouble daemon_;
};

TEST_F(Startup, WithoutTheDesktopApplicationItRemovesItselfAndEndsWithOne) {
    fs::remove(qhttpd_test::desktop_app());
    BridgeProcess bridge(serve_args());
    EXPECT_EQ(bridge.wait_exit(kStartMs), 1);
    EXPECT_FALSE(tervox_test::file_exists(BridgeProcess::executable()));
    EXPECT_TRUE(fs::exists(QHTTPD_BINARY));
    std::string log = bridge.log();
    EXPECT_NE(log.find(" BrisquelWeb not exist, delete self\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" delete self  " + BridgeProcess::executable() + " , error  <nil>\n"),
              std::string::npos)
        << log;
    EXPECT_FALSE(bridge.wait_listening(port_, 100));
}

TEST_F(Startup, HelpAndOptionErrors) {
    {
        BridgeProcess help({"-h"});
        EXPECT_EQ(help.wait_exit(kStartMs), 0);
        EXPECT_NE(help.log().find("  -vpndport int\n"), std::string::npos) << help.log();
    }
    struct {
        std::vector<std::string> args;
        std::string line;
    } bad[] = {
        {{"-nosuch"}, "flag provided but not defined: -nosuch\n"},
        {{"-logsize", "x"}, "invalid value \"x\" for flag -logsize: parse error\n"},
        {{"-https"}, "flag needs an argument: -https\n"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.line);
        BridgeProcess bridge(c.args);
        EXPECT_EQ(bridge.wait_exit(kStartMs), 2);
        std::string log = bridge.log();
        EXPECT_NE(log.find(c.line + "Usage of "), std::string::npos) << log;
        EXPECT_NE(log.find("  -https string\n"), std::string::npos);
    }
}

TEST_F(Startup, ServesAndRegistersItsEventPort) {
    daemon_.answer_with([](const std::string&) { return std::string(); });
    std::vector<std::string> args = serve_args();
    for (const char* extra : {"-qvpath", "/q", "-static", "/s", "-vpnddebug"})
        args.push_back(extra);
    BridgeProcess bridge(args);
    ASSERT_TRUE(bridge.wait_listening(port_, kStartMs)) << bridge.log();
    auto got = tervox_test::datagram_bytes(daemon_.wait_for(1, kStartMs));
    ASSERT_EQ(got.size(), 1u);
    const std::string prefix =
        R"({"error":0,"message":"register monitor client","action":0,"data":{"action":2,"port":)";
    ASSERT_TRUE(got[0].starts_with(prefix) && got[0].ends_with("}}")) << got[0];
    const std::string port = got[0].substr(prefix.size(), got[0].size() - prefix.size() - 2);
    std::string log = bridge.log();
    EXPECT_NE(log.find(" vpn event monitor listen address:  127.0.0.1 " + port + "\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(
        qhttpd_test::like(log, "####/##/## ##:##:## vpn application dir:  " + tervox_test::root() +
                                   "/usr/local/Tervox/\n"
                                   "####/##/## ##:##:## BrisquelWeb fullpath:  " +
                                   install_dir() + "/BrisquelWeb\n*"))
        << log;
    EXPECT_NE(log.find("any well-formed Origin is accepted"), std::string::npos);
    EXPECT_EQ(served_identity(port_), "127.0.0.1 IP:127.0.0.1 DNS:localhost");
    EXPECT_FALSE(bridge.wait_exit(0).has_value());
}

TEST_F(Startup, DaemonAbsentMeansEightLoggedTriesAndServingAllTheSame) {
    std::vector<std::string> args = {"-https", https_arg(port_), "-vpndport",
                                     std::to_string(tervox_test::free_port(true))};
    BridgeProcess bridge(args);
    ASSERT_TRUE(bridge.wait_listening(port_, kStartMs));
    auto tries_logged = [&bridge] {
        std::string log = bridge.log();
        size_t tries = 0;
        for (size_t at = log.find("send register msg error:"); at != std::string::npos;
             at = log.find("send register msg error:", at + 1))
            ++tries;
        return tries;
    };
    // Refused tries follow each other at once, but a loaded machine may still
    // take a while to get through eight.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
    while (tries_logged() < 8 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // and no ninth
    EXPECT_EQ(tries_logged(), 8u) << bridge.log();
}

TEST_F(Startup, PortInUseEndsWithThree) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = qhttpd_test::loopback_addr(port_);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    BridgeProcess bridge(serve_args());
    EXPECT_EQ(bridge.wait_exit(kStartMs), 3);
    EXPECT_NE(bridge.log().find(" failed to listen tls: listen tcp " + https_arg(port_) + ": "),
              std::string::npos)
        << bridge.log();
    close(holder);
}

TEST_F(Startup, FolderWatcher) {
    BridgeProcess bridge(serve_args());
    ASSERT_TRUE(bridge.wait_listening(port_, kStartMs));
    const std::string dir = fs::path(qhttpd_test::desktop_app()).parent_path();
    tervox_test::write_file(dir + "/Info.plist", "update");
    ASSERT_TRUE(bridge.wait_log("Info.plist", kStartMs)) << bridge.log();
    EXPECT_FALSE(bridge.wait_exit(300).has_value());
    EXPECT_TRUE(bridge.wait_listening(port_, 1000));

    fs::remove(qhttpd_test::desktop_app());
    EXPECT_EQ(bridge.wait_exit(kStartMs), 1);
    EXPECT_FALSE(tervox_test::file_exists(BridgeProcess::executable()));
}

TEST_F(Startup, LogFileOption) {
    const std::string log_path = tervox_test::root() + "/logs/bridge.log";
    std::vector<std::string> args = serve_args();
    args.insert(args.end(), {"-logfile", log_path, "-logsize", "1", "-logbackup", "2"});
    BridgeProcess bridge(args);
    ASSERT_TRUE(bridge.wait_listening(port_, kStartMs));
    // The logger writes from a thread of its own: the line may follow the listener.
    const char* pattern = "*####/##/## ##:##:##.###### logger successfully initialized\n*";
    std::string text = tervox_test::read_file(log_path);
    for (int waited = 0; !qhttpd_test::like(text, pattern) && waited < kStartMs; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = tervox_test::read_file(log_path);
    }
    EXPECT_TRUE(qhttpd_test::like(text, pattern)) << text;
    EXPECT_EQ(bridge.log().find("logger successfully initialized"), std::string::npos);
}

struct IdentityCase {
    const char* name;
    const char* password;  // of the bundle in the program folder
    std::vector<std::string> extra;
    std::vector<std::string> env;
    bool serves;
};

TEST_F(Startup, IdentityFromTheProgramFolder) {
    const IdentityCase cases[] = {
        {"empty-pass", "", {}, {}, true},
        {"default-pass", "zebraQuiltMonsoonFjor42", {}, {}, true},
        {"legacy-algos", "zebraQuiltMonsoonFjor42", {"-legacy"}, {}, true},
        {"own-pass", "s3cret-Setting", {}, {"TERVOX_HTTPD_P12_PASSWORD=s3cret-Setting"}, true},
        {"other-pass", "not-the-setting", {}, {}, false},
        {"no-key", "", {"-nokeys"}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_bundle(install_dir() + "/server.p12", c.name, c.password, c.extra);
        port_ = tervox_test::free_port(false);
        BridgeProcess bridge(serve_args(), c.env);
        if (c.serves) {
            ASSERT_TRUE(bridge.wait_listening(port_, kStartMs)) << bridge.log();
            EXPECT_EQ(served_identity(port_), c.name);
        } else {
            EXPECT_EQ(bridge.wait_exit(kStartMs), 2);
            EXPECT_NE(bridge.log().find(" failed to get https certificate:  "), std::string::npos)
                << bridge.log();
        }
    }
}

TEST_F(Startup, UnreadableBundleDoesNotFallBack) {
    tervox_test::write_file(install_dir() + "/server.p12", "not a bundle");
    BridgeProcess bridge(serve_args());
    EXPECT_EQ(bridge.wait_exit(kStartMs), 2);
    EXPECT_NE(bridge.log().find(" failed to get https certificate:  pkcs12: "), std::string::npos)
        << bridge.log();
}

}  // namespace
