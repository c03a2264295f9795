// Frames both ways: local connections opened, relayed and closed, the
// gateway's data and control frames, and what ends a run.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "l4vpn_fixture.h"
#include "test_util.h"

namespace l4test {
namespace {

// Test data in which a lost or moved block shows. Without i / 251 the bytes would repeat every
// 256: byte 0 is 0, and byte 256 is 1 because 256 * 7 ends in a zero byte and 256 / 251 adds 1.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

class Frames : public L4vpnTest {
  protected:
    // A run with one local client whose backend connection is ready.
    void connect_client(backend_listener& backend) {
        // The gateway must be running and connect_main done before this. The run gets a thread of
        // its own, so the test goes on and has to wait for readiness before it opens a client.
        run_inline();
        ASSERT_TRUE(wait_ready());
        conn_ = connect_through(backend);
        ASSERT_GE(conn_.client, 0);
        client_ = conn_.client;
        server_ = conn_.server;
        cli_port_ = conn_.cli_port;
    }
    local_connection conn_;
    // client_ and server_ are only copies of the descriptors in conn_, so they are stale once
    // conn_ closes its end.
    int client_ = -1;
    int server_ = -1;
    // The client's local port, which tells its frames apart from those of other clients to the
    // same backend.
    uint16_t cli_port_ = 0;
};

TEST_F(Frames, OpenFrameCarriesTheAddressReversedAndPortsBigEndian) {
    frame_script script;
    script.answer_open = false;  // nothing is reached at 192.168.1.20
    start_gateway(script);
    connect_main();
    run_inline();
    ASSERT_TRUE(wait_ready());
    uint16_t local = listener_to("192.168.1.20", 8080);
    int client = connect_local(local);
    ASSERT_GE(client, 0);
    uint16_t cli_port = local_port_of(client);
    // The second argument of frames_of picks the direction: false for frames from the client, true
    // for frames from the gateway.
    ASSERT_TRUE(fs_->wait_for(
        [](const frame_server& fs) { return !fs.frames_of(L4VPN_CONN_OPEN, false).empty(); }));
    auto frames = sent(L4VPN_CONN_OPEN);
    ASSERT_EQ(frames.size(), 1u);
    std::string port_bytes = {static_cast<char>(cli_port >> 8), static_cast<char>(cli_port & 0xFF)};
    EXPECT_EQ(frames[0].header, std::string("\x09\0\0\0\x14\x01\xa8\xc0\x1f\x90", 10) + port_bytes +
                                    std::string(4, '\0'));
    close(client);
}

TEST_F(Frames, ConnectAndCloseWithoutDataOpensThenClosesWithOnePort) {
    start_gateway();
    backend_listener backend;
    connect_main();
    connect_client(backend);
    conn_.close_client();
    ASSERT_TRUE(fs_->wait_for(
        [](const frame_server& fs) { return !fs.frames_of(L4VPN_CONN_CLOSE, false).empty(); }));
    auto opens = sent(L4VPN_CONN_OPEN);
    auto closes = sent(L4VPN_CONN_CLOSE);
    ASSERT_EQ(opens.size(), 1u);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(opens[0].cli_port, cli_port_);
    EXPECT_EQ(closes[0].header,
              std::string("\x07\0\0\0", 4) + opens[0].header.substr(4, 8) + std::string(4, '\0'));
    EXPECT_TRUE(sent(L4VPN_DATA).empty());
    EXPECT_TRUE(closed_by_peer(server_));
}

TEST_F(Frames, LocalDataGoesOutInFramesOfAtMost1430Bytes) {
    start_gateway();
    backend_listener backend;
    connect_main();
    connect_client(backend);
    // At 1430 bytes a frame this takes 70 frames or more, so the split is really put to work.
    std::string data = pattern(100000);
    ASSERT_TRUE(send_all(client_, data));
    EXPECT_TRUE(same_bytes(read_exactly(server_, data.size()), data));
    uint64_t total = 0;
    for (const auto& f : sent(L4VPN_DATA)) {
        EXPECT_LE(f.length, 1430u);
        EXPECT_GT(f.length, 0u);
        EXPECT_EQ(f.cli_port, cli_port_);
        EXPECT_EQ(f.srv_addr, "127.0.0.1");
        EXPECT_EQ(f.srv_port, backend.port());
        total += f.length;
    }
    // With the bytes compared above, an equal sum shows that no data went out twice or in a frame
    // beside the stream.
    EXPECT_EQ(total, data.size());
}

TEST_F(Frames, GatewayCloseClosesTheLocalSocketWithoutACloseBack) {
    start_gateway();
    backend_listener backend;
    connect_main();
    connect_client(backend);
    // The backend's end reaches the client as a close frame from the gateway. Answering it with
    // another close would name a connection the gateway has already dropped.
    conn_.close_server();
    EXPECT_TRUE(closed_by_peer(client_));
    ASSERT_TRUE(fs_->wait_for(
        [](const frame_server& fs) { return !fs.frames_of(L4VPN_CONN_CLOSE, true).empty(); }));
    // One more round trip: a close from the client would have come before it.
    EXPECT_EQ(l4vpn_send_qvtoken(), 0);
    ASSERT_TRUE(fs_->wait_for(
        [](const frame_server& fs) { return fs.frames_of(L4VPN_GET_INFO, true).size() >= 2; }));
    EXPECT_TRUE(sent(L4VPN_CONN_CLOSE).empty());
    EXPECT_FALSE(run_done());
}

TEST_F(Frames, DataFramesUpTo65536ArriveWholeAndLargerEndTheRun) {
    start_gateway();
    backend_listener backend;
    connect_main();
    connect_client(backend);
    // 65536 is the largest length accepted. The run must survive it and end with error 2 at 65537,
    // one byte more.
    std::string data = pattern(65536);
    fs_->send(newest_tunnel(),
              {frame_server::frame(L4VPN_DATA, "127.0.0.1", backend.port(), cli_port_, data)});
    EXPECT_TRUE(same_bytes(read_exactly(client_, data.size()), data));
    EXPECT_FALSE(run_done());
    fs_->send(newest_tunnel(), {frame_server::frame(L4VPN_DATA, "127.0.0.1", backend.port(),
                                                    cli_port_, std::string(65537, 'x'))});
    ASSERT_TRUE(wait_done());
    // The join comes before the session's error is read, so the run's last writes are finished and
    // visible.
    runner_.join();
    EXPECT_EQ(sess().error, 2);
}

// Whatever ends the run, its return value is 0 and the reason stands in the session's error alone.
// Only actions 12 and 92 also set the killed mark. The oversized case announces 65537 bytes and
// sends none, so the length in the header has to be enough to end the run without waiting for the
// data.
TEST_F(Frames, ControlFramesEndTheRunWithTheirCodes) {
    const struct {
        const char* name;
        std::string frame;
        int error;
        int killed;
    } cases[] = {
        {"session timeout", frame_server::frame(11), 7, 0},
        {"session invalid", frame_server::frame(12), 6, 1},
        {"killed by the gateway", frame_server::frame(92), 6, 1},
        {"start frame in the run", frame_server::frame(15), 1, 0},
        {"unknown action", frame_server::frame(200), 1, 0},
        {"oversized length", frame_server::frame(L4VPN_DATA, "127.0.0.1", 1, 1, "", 65537), 2, 0},
    };
    start_gateway();
    for (const auto& c : cases) {
        // Each case gets a fresh main session, so the error and the killed mark of the case before
        // must not show in this one. The gateway stays, which is why the frame goes to the newest
        // tunnel.
        connect_main();
        run_inline();
        ASSERT_TRUE(wait_ready()) << c.name;
        fs_->send(newest_tunnel(), {c.frame});
        ASSERT_TRUE(wait_done()) << c.name;
        runner_.join();
        EXPECT_EQ(result_, 0) << c.name;
        EXPECT_EQ(sess().error, c.error) << c.name;
        EXPECT_EQ(is_l4vpn_session_killed(), c.killed) << c.name;
        EXPECT_EQ(l4vpn_current_session(nullptr), nullptr) << c.name;
    }
}

TEST_F(Frames, FramesForUnknownClientsAreDropped) {
    start_gateway();
    backend_listener backend;
    connect_main();
    connect_client(backend);
    // One above the real client's port, so no client is known by it.
    uint16_t stranger = static_cast<uint16_t>(cli_port_ + 1);
    fs_->send(newest_tunnel(),
              {frame_server::frame(L4VPN_DATA, "127.0.0.1", backend.port(), stranger, "lost"),
               frame_server::frame(L4VPN_BACKEND_READY, "127.0.0.1", backend.port(), stranger),
               frame_server::frame(L4VPN_CONN_CLOSE, "127.0.0.1", backend.port(), stranger),
               frame_server::frame(L4VPN_DATA, "127.0.0.1", backend.port(), cli_port_, "kept")});
    // The frame for the real client is sent last. Its data can only arrive once the three before
    // it have been passed over, and "kept" coming first shows that "lost" did not go to the wrong
    // client.
    EXPECT_EQ(read_exactly(client_, 4), "kept");
    EXPECT_FALSE(run_done());
}

TEST_F(Frames, FramesHeldInOneRecordAreReadWithoutWaiting) {
    // keepalive answer and data in one record, and a frame split over two:
    // with a 60 s keepalive nothing may wait for the next wake-up.
    start_gateway();
    backend_listener backend;
    connect_main();
    connect_client(backend);
    std::string data_frame =
        frame_server::frame(L4VPN_DATA, "127.0.0.1", backend.port(), cli_port_, "abc");
    // Each string in the list is a record of its own. Joined into one string the two frames share
    // a record, so after the keepalive the data already lies in the TLS layer, where poll on the
    // socket doesn't show it.
    fs_->send(newest_tunnel(), {frame_server::frame(L4VPN_KEEPALIVE) + data_frame});
    EXPECT_EQ(read_exactly(client_, 3, 5000), "abc");
    std::string second =
        frame_server::frame(L4VPN_DATA, "127.0.0.1", backend.port(), cli_port_, "defgh");
    // Cut at 9, inside the 16-byte header, so the first record doesn't even hold a whole header.
    // The reader has to keep those bytes and go on with the next record.
    fs_->send(newest_tunnel(), {second.substr(0, 9), second.substr(9)});
    EXPECT_EQ(read_exactly(client_, 5, 5000), "defgh");
    // Several data frames in one record.
    fs_->send(newest_tunnel(), {data_frame + second + data_frame});
    // 3 + 5 + 3 bytes: every frame of the record must be handled, in order, not just the first.
    EXPECT_EQ(read_exactly(client_, 11, 5000), "abcdefghabc");
}

TEST_F(Frames, BackendDataTowardTheClientAndBothEndsClosing) {
    start_gateway();
    backend_listener backend;
    connect_main();
    connect_client(backend);
    // Larger than four full frames of 65536, so the gateway needs at least five and the client's
    // side has to join them in order.
    std::string data = pattern(300000);
    ASSERT_TRUE(send_all(server_, data));
    EXPECT_TRUE(same_bytes(read_exactly(client_, data.size()), data));
    // The client ends: a close frame with its port, the backend sees the end.
    shutdown(client_, SHUT_WR);
    ASSERT_TRUE(fs_->wait_for(
        [](const frame_server& fs) { return !fs.frames_of(L4VPN_CONN_CLOSE, false).empty(); }));
    EXPECT_EQ(sent(L4VPN_CONN_CLOSE)[0].cli_port, cli_port_);
    EXPECT_TRUE(closed_by_peer(server_));
}

TEST_F(Frames, BackendThatCannotBeReachedClosesTheLocalClient) {
    start_gateway();
    connect_main();
    run_inline();
    ASSERT_TRUE(wait_ready());
    // A port with no listener behind it, so the gateway's attempt to connect fails.
    uint16_t nobody = tervox_test::free_port(false);
    int client = connect_local(listener_to("127.0.0.1", nobody));
    ASSERT_GE(client, 0);
    EXPECT_TRUE(closed_by_peer(client));
    close(client);
    // The refusal is one close frame with no ready frame before it. The client's side closes the
    // local socket, sends no close of its own, and the run goes on for other connections.
    ASSERT_EQ(fs_->frames_of(L4VPN_CONN_CLOSE, true).size(), 1u);
    EXPECT_TRUE(fs_->frames_of(L4VPN_BACKEND_READY, true).empty());
    EXPECT_TRUE(sent(L4VPN_CONN_CLOSE).empty());
    EXPECT_FALSE(run_done());
}

TEST_F(Frames, AClientThatPausesItsReadsHoldsUpNoOtherConnection) {
    start_gateway();
    backend_listener backend;
    connect_main();
    connect_client(backend);
    local_connection other = connect_through(backend);
    ASSERT_GE(other.client, 0);
    // The first client takes none of this for now: far more than the
    // sockets between the backend and it hold.
    std::string big = pattern(12u << 20);
    // On its own thread because send_all blocks while the first client doesn't read. For the same
    // reason the join stands after the read: before it, both would wait for each other.
    std::thread writer([&] { send_all(server_, big); });
    // With 6 MiB already sent by the gateway, data for the silent client has piled up when the
    // other connection is tried.
    ASSERT_TRUE(fs_->wait_for(
        [](const frame_server& fs) { return fs.totals().data_to_client >= (6u << 20); }));
    ASSERT_TRUE(send_all(other.client, "ping"));
    EXPECT_EQ(read_exactly(other.server, 4), "ping");
    ASSERT_TRUE(send_all(other.server, "pong"));
    EXPECT_EQ(read_exactly(other.client, 4), "pong");
    // All of it arrives, in order, once it reads.
    EXPECT_TRUE(same_bytes(read_exactly(client_, big.size(), 20000), big));
    writer.join();
    EXPECT_FALSE(run_done());
}

TEST_F(Frames, ManyClientsThatDoNotReadHoldABoundedTotal) {
    // Each client stays under its own cap; together they pass the total cap
    // by far more than the sockets on the way hold.
    constexpr size_t kClients = 12;
    constexpr size_t kTotalCap = 64u << 20;
    constexpr size_t kOneFrame = 65536;
    // 12 clients with 7 MiB each make 84 MiB, 20 MiB more than the total cap of 64 MiB.
    const std::string big = pattern(7u << 20);
    start_gateway();
    backend_listener backend;
    connect_main();
    run_inline();
    ASSERT_TRUE(wait_ready());
    std::vector<local_connection> idle;
    for (size_t i = 0; i < kClients; ++i) {
        idle.push_back(connect_through(backend));
        ASSERT_GE(idle.back().client, 0) << i;
    }
    local_connection other = connect_through(backend);
    ASSERT_GE(other.client, 0);
    std::vector<std::thread> writers;
    for (auto& c : idle)
        writers.emplace_back([&big, fd = c.server] { send_all(fd, big); });

    // Until the gateway has sent nothing more for a second.
    size_t most_waiting = 0;
    uint64_t sent_before = 0;
    auto still_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - still_since < std::chrono::seconds(1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Sampled every 10 ms while the data flows, as the peak is what the cap limits. Each
        // change in the gateway's count starts the quiet second anew.
        most_waiting = std::max(most_waiting, l4vpn_clients_waiting_bytes());
        uint64_t sent_now = fs_->totals().data_to_client;
        if (sent_now != sent_before)
            still_since = std::chrono::steady_clock::now();
        sent_before = sent_now;
    }
    EXPECT_GT(most_waiting, kTotalCap - (4u << 20));
    // One frame above the cap is allowed: the total is still under it when the last frame is taken
    // in, and that frame can bring up to 65536 bytes. The lower bound shows that the cap was what
    // stopped the flow.
    EXPECT_LE(most_waiting, kTotalCap + kOneFrame);
    // Some of the 84 MiB must still be held back on the gateway's side, otherwise nothing was
    // paused.
    EXPECT_LT(sent_before, kClients * big.size()) << "the tunnel was not paused";

    // The way up still flows; the way down waits behind the idle clients' data.
    ASSERT_TRUE(send_all(other.client, "ping"));
    EXPECT_EQ(read_exactly(other.server, 4), "ping");
    ASSERT_TRUE(send_all(other.server, "pong"));
    // Empty is the expected result here: the answer sits in the same tunnel behind data that isn't
    // being read, so a short limit is enough.
    EXPECT_EQ(read_exactly(other.client, 4, 300), "");
    // They read all at once: one that waits for its rest while the others
    // still hold the total up would wait for ever.
    std::vector<std::string> got(kClients);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < kClients; ++i)
        readers.emplace_back(
            [&, i] { got[i] = read_exactly(idle[i].client, big.size(), 30000); });
    for (auto& t : readers)
        t.join();
    for (size_t i = 0; i < kClients; ++i)
        EXPECT_TRUE(same_bytes(got[i], big)) << i;
    // The answer held back above was only delayed: it arrives once the readers have brought the
    // total down and the tunnel is read again.
    EXPECT_EQ(read_exactly(other.client, 4), "pong");
    for (auto& t : writers)
        t.join();
    // Back to exactly 0: bytes counted but never taken off again would slowly eat up the cap for
    // later connections.
    EXPECT_EQ(l4vpn_clients_waiting_bytes(), 0u);
    EXPECT_FALSE(run_done());
}

}  // namespace
}  // namespace l4test
