// The daemon side: requests and their one answer, the registration tries, the
// event task, and the relay to the notify listeners with their queues.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "bridge_test_util.h"
#include "daemon_messaging.h"
#include "messages.h"
#include "notify_hub.h"
#include "options.h"
#include "platform/clock_double.h"
#include "test_util.h"
#include "daemon_double.h"

namespace {

using namespace qhttpd;
using tervox_test::DaemonDouble;
using tervox_test::datagram_bytes;

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(SendMsgTo, OneDatagramAndOneWholeAnswer) {
    DaemonDouble daemon;
    const std::string big(60000, 'e');
    daemon.answer_with([big](const std::string&) { return "\xe2\x82\xac" + big; });
    DaemonReply reply = sendMsgTo(daemon.port(), "{\"q\":1}", true, 1000);
    EXPECT_FALSE(reply.failed) << reply.error;
    EXPECT_EQ(reply.answer, "\xe2\x82\xac" + big);
    EXPECT_EQ(datagram_bytes(daemon.received()), std::vector<std::string>{"{\"q\":1}"});

    DaemonReply no_wait = sendMsgTo(daemon.port(), "x", false, 1000);
    EXPECT_FALSE(no_wait.failed);
    EXPECT_TRUE(no_wait.answer.empty());
    EXPECT_TRUE(sendMsgTo(70000, "x", true, 1000).failed);
}

TEST(SendMsgTo, SilenceTimesOutAndRefusalIsImmediate) {
    DaemonDouble silent;
    auto start = std::chrono::steady_clock::now();
    DaemonReply timed_out = sendMsgTo(silent.port(), "x", true, 300);
    EXPECT_TRUE(timed_out.failed);
    EXPECT_NE(timed_out.error.find("i/o timeout"), std::string::npos) << timed_out.error;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));

    DaemonReply refused = sendMsgTo(tervox_test::free_port(true), "x", true, 1000);
    EXPECT_TRUE(refused.failed);
    EXPECT_NE(refused.error.find("connection refused"), std::string::npos) << refused.error;
}

TEST(SendMsgTo, TheWaitForTheAnswerEndsByTheClock) {
    DaemonDouble silent;
    clock_double clock;
    clock.advance_per_reading_ms(61000);  // a minute passes between two looks
    auto start = std::chrono::steady_clock::now();
    DaemonReply timed_out = sendMsgTo(silent.port(), "x", true, 60000);
    EXPECT_TRUE(timed_out.failed);
    EXPECT_NE(timed_out.error.find("i/o timeout"), std::string::npos) << timed_out.error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(RegisterMonitor, FirstAnsweredTryEndsIt) {
    DaemonDouble daemon;
    daemon.answer_with([](const std::string&) { return std::string(); });  // empty answer
    qhttpd_test::use_default_settings(daemon.port());
    registerMonitor(54321);
    EXPECT_EQ(
        datagram_bytes(daemon.received()),
        std::vector<std::string>{
            R"({"error":0,"message":"register monitor client","action":0,"data":{"action":2,"port":54321}})"});
}

TEST(RegisterMonitor, EightRefusedTriesFollowEachOtherAtOnce) {
    qhttpd_test::use_default_settings(tervox_test::free_port(true));
    qhttpd_test::LogCapture log;
    auto start = std::chrono::steady_clock::now();
    registerMonitor(1234);
    // Eight 1-s waits would take 8 s; refusals come back at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(count_of(log.stop(), "send register msg error:  read udp"), 8u);
}

TEST(RegisterMonitor, SilentDaemonGetsEightTriesOfOneSecond) {
    DaemonDouble daemon;
    qhttpd_test::use_default_settings(daemon.port());
    auto start = std::chrono::steady_clock::now();
    registerMonitor(1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7900));
    // Only its own: an earlier test's registration may still be trying.
    const std::string mine =
        R"({"error":0,"message":"register monitor client","action":0,"data":{"action":2,"port":1}})";
    size_t tries = 0;
    for (const std::string& bytes : datagram_bytes(daemon.received()))
        tries += bytes == mine;
    EXPECT_EQ(tries, 8u);
}

// A listener that records what it is given.
struct RecordingListener : NotifyListener {
    std::mutex lock;
    std::vector<std::string> got;
    int closes = 0;
    void deliver(shared_message m) override {
        std::lock_guard<std::mutex> hold(lock);
        got.push_back(*m);
    }
    void close_queue() override {
        std::lock_guard<std::mutex> hold(lock);
        ++closes;
    }
};

TEST(NotifyHub, EveryListenerInOrderAndRemovalOnce) {
    NotifyHub hub;
    auto a = std::make_shared<RecordingListener>();
    auto b = std::make_shared<RecordingListener>();
    qhttpd_test::LogCapture log;
    hub.broadcast(std::make_shared<const std::string>("dropped"));
    hub.add(a);
    hub.add(b);
    hub.broadcast(std::make_shared<const std::string>("one"));
    hub.broadcast(std::make_shared<const std::string>("two"));
    hub.remove(a.get());
    hub.remove(a.get());
    hub.broadcast(std::make_shared<const std::string>("three"));
    EXPECT_EQ(a->got, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(b->got, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(a->closes, 1);
    EXPECT_EQ(b->closes, 0);
    EXPECT_EQ(hub.size(), 1u);
    std::string text = log.stop();
    EXPECT_NE(text.find("send message to javascript, number: 0"), std::string::npos);
    EXPECT_NE(text.find("websocket notify handler: add listener, number: 2"), std::string::npos);
    EXPECT_EQ(count_of(text, "websocket notify handler: delete listener, number: 1"), 1u);
}

TEST(DeliveryQueue, SixteenWaitBehindTheOneBeingWritten) {
    DeliveryQueue q;
    auto msg = [](int i) { return std::make_shared<const std::string>(std::to_string(i)); };
    ASSERT_TRUE(q.push(msg(0)));
    ASSERT_EQ(*q.start_write(), "0");
    EXPECT_EQ(q.start_write(), nullptr);  // one write in flight
    for (int i = 1; i <= 16; ++i)
        ASSERT_TRUE(q.push(msg(i))) << i;
    EXPECT_FALSE(q.push(msg(17)));  // full: this one is dropped
    q.finish_write();
    EXPECT_EQ(*q.start_write(), "1");
    EXPECT_TRUE(q.push(msg(18)));
    q.close();
    EXPECT_FALSE(q.push(msg(19)));
    EXPECT_FALSE(q.drained());  // what is queued is still written
    for (int expected : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18}) {
        q.finish_write();
        ASSERT_EQ(*q.start_write(), std::to_string(expected));
    }
    q.finish_write();
    EXPECT_TRUE(q.drained());
}

TEST(EventMonitor, RegistersItsPortAndRelaysDatagramsWhole) {
    DaemonDouble daemon;
    daemon.answer_with([](const std::string&) { return std::string("ok"); });
    qhttpd_test::use_default_settings(daemon.port());
    // The monitor runs for the life of the process: what it writes to outlives the test.
    struct relay_log {
        std::mutex lock;
        std::vector<std::string> relayed;
    };
    auto shared = std::make_shared<relay_log>();
    std::thread([shared] {
        vpnEventMonitor([shared](const shared_message& m) {
            std::lock_guard<std::mutex> hold(shared->lock);
            shared->relayed.push_back(*m);
        });
    }).detach();
    std::mutex& lock = shared->lock;
    std::vector<std::string>& relayed = shared->relayed;
    auto got = datagram_bytes(daemon.wait_for(1, 5000));
    ASSERT_EQ(got.size(), 1u);
    const std::string prefix =
        R"({"error":0,"message":"register monitor client","action":0,"data":{"action":2,"port":)";
    ASSERT_TRUE(got[0].starts_with(prefix) && got[0].ends_with("}}")) << got[0];
    const uint16_t event_port = static_cast<uint16_t>(std::stoi(got[0].substr(prefix.size())));
    EXPECT_EQ(monitorPort().load(), event_port);

    // Cut at 1,400 bytes this would end inside the three-byte character.
    std::string event = std::string(1399, 'a') + "\xe2\x82\xac" + std::string(600, 'b');
    DaemonDouble::send_to(event_port, event);
    DaemonDouble::send_to(event_port, "second");
    for (int i = 0; i < 250; ++i) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (relayed.size() >= 2)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(relayed, (std::vector<std::string>{event, "second"}));
}

}  // namespace
