// Downloads that ask for the session's own connection while a layer-3 tunnel
// runs on it: each takes a connection of its own, and the tunnel stream
// carries none of their bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "dovev_vpn.h"
#include "test_util.h"
#include "tunnel_run_fixture.h"
#include "vpn_globals.h"
#include "vpn_spa.h"

namespace {

using namespace tunnel_test;
using namespace std::chrono_literals;

constexpr char kUpdateFolder[] = "/prx/000/http/localhost/client_sec/l3vpn/";
constexpr char kTemplateFolder[] = "/prx/000/http/localhost/client_sec/___template/opswat/";

class DownloadsBesideTunnel : public TunnelRun {
  protected:
    void TearDown() override {
        TunnelRun::TearDown();
        memset(&current_session, 0, sizeof current_session);
    }
    std::string local(const std::string& name) const { return tervox_test::root() + "/" + name; }
    // The connections the gateway saw that carry no tunnel, with their requests.
    std::vector<std::vector<std::string>> other_connections() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : gw_->log().connections)
            if (!c.requests.empty() && c.requests[0].find("/vpntunnel ") == std::string::npos)
                out.push_back(c.requests);
        return out;
    }
};

TEST_F(DownloadsBesideTunnel, TakeAConnectionOfTheirOwn) {
    const std::string body = "update package bytes\n";
    test_gateway::scenario sc;
    sc.routes = {{"GET", "/prx/000/http/localhost/client_sec/", test_gateway::plain_reply(body)}};
    dovev_clear_spa_info();
    // The session thread's copy of the logged-in session, without its
    // connection, taken on the run's own thread before the run writes on.
    g_app.on_config_request = [this] {
        memcpy(&current_session, &data()->sess, sizeof current_session);
        current_session.ssl = nullptr;
        current_session.ctx = nullptr;
        current_session.sock = -1;
    };
    start(VPN_FLAG_UTUN, sc);
    ASSERT_TRUE(tunnel_up());
    ASSERT_EQ(__atomic_load_n(&data()->sess.status, __ATOMIC_ACQUIRE),
              static_cast<uint32_t>(VPN_STATUS_CONNECTED));

    const struct {
        const char* name;
        std::function<int(const char* local_path)> download;
        std::string path;
    } cases[] = {
        {"update file", [](const char* l) { return dovev_vpn_download_update_file("pkg.bin", l); },
         std::string(kUpdateFolder) + "pkg.bin"},
        {"client-security file",
         [](const char* l) { return dovev_vpn_download_cs_file("rule.xml", l); },
         std::string(kTemplateFolder) + "rule.xml"},
        {"option 1",
         [](const char* l) {
             return dovev_vpn_download_file(nullptr, "/prx/000/http/localhost/client_sec/a", 1, l);
         },
         "/prx/000/http/localhost/client_sec/a"},
        {"icon, option 1",
         [](const char* l) {
             return dovev_vpn_download_icon_file(nullptr, "/prx/000/http/localhost/client_sec/b", 1,
                                                 l);
         },
         "/prx/000/http/localhost/client_sec/b"},
    };
    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = local(c.name);
        auto finished = std::async(std::launch::async, [&] { return c.download(file.c_str()); });
        if (finished.wait_for(5s) != std::future_status::ready) {
            // On the tunnel's connection it waits for a reply header that
            // never comes: only the tunnel's stop ends it.
            ADD_FAILURE() << "the download waits on the tunnel's connection";
            stop();
            finished.wait();
            return;
        }
        EXPECT_EQ(finished.get(), 0);
        EXPECT_EQ(tervox_test::read_file(file), body);
        auto others = other_connections();
        ASSERT_EQ(others.size(), seen + 1);
        EXPECT_EQ(others.back(),
                  std::vector<std::string>{"GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                           std::to_string(gw_->tcp_port()) +
                                           "\r\nCookie: QZsession=ab+cd_ef123456;QZStandalone=true;"
                                           "SPA-Session=\r\n\r\n"});
        ++seen;
    }
    // The tunnel still carries whole packets, and nothing else came on it.
    std::string packet = ipv4_packet(60, 17, 1);
    ASSERT_EQ(write(dev_[1], packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
    ASSERT_TRUE(setup_->wait_for([](const auto& s) { return !s.data_packets.empty(); }));
    EXPECT_EQ(setup_->seen().data_packets, std::vector<std::string>{packet});
    EXPECT_FALSE(done());
    stop();
    EXPECT_EQ(result_, 41);
}

}  // namespace
