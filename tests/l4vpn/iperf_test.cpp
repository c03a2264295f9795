// A real counterpart through a listener: iperf3's control and data
// connections share the tunnel, in both directions.
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "l4vpn_fixture.h"
#include "test_util.h"

namespace l4test {
namespace {

constexpr const char* kIperf = "/usr/bin/iperf3";
// Socket buffers of four connections and the gateway's queues.
constexpr uint64_t kInFlightMax = 48u << 20;

struct iperf_result {
    int exit_status = -1;
    uint64_t sent = 0;
    uint64_t received = 0;
    std::string output;
};

iperf_result run_client(uint16_t port, bool reverse, const std::string& log_path) {
    std::vector<std::string> argv = {kIperf, "-c", "127.0.0.1", "-p", std::to_string(port),
                                     "-t",   "3",  "-J"};
    if (reverse)
        argv.push_back("-R");
    iperf_result r;
    r.exit_status = tervox_test::run_program(argv, log_path);
    r.output = tervox_test::read_file(log_path);
    try {
        auto doc = nlohmann::json::parse(r.output);
        r.sent = doc.at("end").at("sum_sent").at("bytes").get<uint64_t>();
        r.received = doc.at("end").at("sum_received").at("bytes").get<uint64_t>();
    } catch (const std::exception&) {
    }
    return r;
}

class Iperf : public L4vpnTest {};

TEST_F(Iperf, BothDirectionsThroughAListener) {
    if (access(kIperf, X_OK) != 0)
        GTEST_SKIP() << "iperf3 is not installed";
    frame_script script;
    script.max_logged_frames = 1000;  // counted, not kept
    start_gateway(script);
    uint16_t iperf_port = tervox_test::free_port(false);
    tervox_test::child_process server;
    std::string dir = tervox_test::root();
    ASSERT_TRUE(server.start({kIperf, "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port)},
                             dir + "/iperf-server.log"));
    ASSERT_TRUE(tervox_test::wait_for_port(iperf_port, 10000, [&] { return server.running(); }));
    connect_main();
    run_inline();
    ASSERT_TRUE(wait_ready());
    uint16_t local = listener_to("127.0.0.1", iperf_port);

    for (bool reverse : {false, true}) {
        auto before = fs_->totals();
        iperf_result r =
            run_client(local, reverse, dir + (reverse ? "/iperf-reverse.json" : "/iperf.json"));
        std::string shown = r.output.substr(0, 1500);
        EXPECT_EQ(r.exit_status, 0) << shown;
        EXPECT_GT(r.sent, 0u) << shown;
        // iperf3 stops counting at the end of the time while bytes are still
        // on their way (through any relay, socat too): the receiver counts no
        // more than was sent, and no less than the path can hold.
        EXPECT_GT(r.received, 0u) << shown;
        EXPECT_LE(r.received, r.sent);
        EXPECT_LE(r.sent - std::min(r.sent, r.received), kInFlightMax);
        // Every byte the receiver counted came through the tunnel.
        auto after = fs_->totals();
        uint64_t carried = reverse ? after.data_to_client - before.data_to_client
                                   : after.data_from_client - before.data_from_client;
        EXPECT_GE(carried, r.received);
    }
    EXPECT_FALSE(run_done());
    server.stop();
}

}  // namespace
}  // namespace l4test
