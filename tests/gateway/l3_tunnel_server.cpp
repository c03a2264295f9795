// The gateway's layer-3 tunnel: the open reply, the configuration answers,
// then one poll loop per tunnel over the TLS socket, the gateway's device and
// a wake-up for the test's controls. Both directions drain what is ready on
// each wake-up, and device packets gathered in one wake-up go out in one write.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>

#include "gateway_parts.h"
#include "platform/tun_device.h"
#include "platform/tun_offload.h"
#include "device_writer.h"
#include "speed_tunnel_side.h"
#include "test_gateway/netdev.h"
#include "wire_io.h"

namespace test_gateway {

struct l3_tunnel_setup::tunnel_slot {
    int wake_fd = -1;
    std::mutex mutex;
    std::deque<std::string> outbox;        // guarded by mutex
    std::deque<std::string> speed_outbox;  // guarded by mutex
    bool dropped = false;            // guarded by mutex
};

namespace {

constexpr size_t kInBuffer = 256 * 1024;
constexpr size_t kMaxPacket = 65536;
constexpr size_t kGatherBytes = 256 * 1024;
constexpr int kGatherPackets = 128;
constexpr int kReadsPerWake = 32;
constexpr size_t kQueuedLimit = 4u << 20;
constexpr int kPollMs = 100;
constexpr int kDeviceQueue = 5000;

void wake(int fd) {
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
}

bool read_exact(tls_stream& stream, std::string* out, size_t n) {
    out->assign(n, '\0');
    size_t got = 0;
    while (got < n) {
        int r = stream.read(out->data() + got, static_cast<int>(n - got));
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool write_all(tls_stream& stream, const std::string& bytes) {
    size_t put = 0;
    while (put < bytes.size()) {
        int w = stream.write(bytes.data() + put, static_cast<int>(bytes.size() - put));
        if (w <= 0) return false;
        put += static_cast<size_t>(w);
    }
    return true;
}

std::string answer(char type, const std::string& payload, int64_t length) {
    uint32_t l = length < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(length);
    return config_head(type, l) + payload;
}

// The packet stream of one tunnel, and its speed tunnel beside it.
class tunnel_loop : public speed_tunnel_peer {
public:
    tunnel_loop(tls_stream& stream, const scenario& sc, l3_tunnel_setup& setup,
                l3_tunnel_setup::tunnel_slot* slot)
        : stream_(stream), setup_(setup), slot_(slot), in_(new uint8_t[kInBuffer]),
          speed_(setup, sc, *this) {}

    void run(const std::atomic<bool>& stopping) {
        int fd = stream_.fd();
        // One poll loop: no receive time-out, no blocking calls.
        timeval none{0, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        // Small packets (keepalive answers, ICMP) must not wait behind Nagle.
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        stream_.bulk_mode();
        int dev = setup_.use_device ? setup_.device_fd() : -1;
        if (dev >= 0) {
            framed_ = tun_device_vnet(dev) == 1;
            int mtu = tun_device_mtu(dev);
            mtu_ = mtu > 0 ? static_cast<size_t>(mtu) : 0;
            writer_ = std::make_unique<device_writer>(dev, framed_);
        }
        while (!stopping) {
            if (!take_outbox()) return;
            bool reading = !setup_.stop_reading;
            short tls_events = static_cast<short>((reading ? POLLIN : 0) | (writes_.empty() ? 0 : POLLOUT));
            pollfd fds[4] = {{fd, tls_events, 0},
                             {queued_ < kQueuedLimit ? dev : -1, POLLIN, 0},
                             {slot_->wake_fd, POLLIN, 0},
                             {speed_.fd(), POLLIN, 0}};
            int wait_ms = reading && stream_.pending() > 0 ? 0 : kPollMs;
            int timer_ms = speed_.wait_ms();
            if (timer_ms >= 0 && timer_ms < wait_ms) wait_ms = timer_ms;
            int ready = poll(fds, 4, wait_ms);
            if (ready < 0 && errno != EINTR) return;
            if (fds[2].revents & POLLIN) {
                uint64_t v;
                ssize_t ignored = read(slot_->wake_fd, &v, sizeof v);
                (void)ignored;
            }
            if (!reading && (fds[0].revents & (POLLHUP | POLLERR)) != 0) return;
            if (reading && (stream_.pending() > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0))
                if (!read_tls()) return;
            speed_.on_ready((fds[3].revents & (POLLIN | POLLERR)) != 0);
            if (writer_) writer_->hand_over();
            if (fds[1].revents & POLLIN) read_device(dev);
            if (!flush()) return;
        }
    }

private:
    bool take_outbox() {
        std::lock_guard<std::mutex> lock(slot_->mutex);
        if (slot_->dropped) return false;
        while (!slot_->outbox.empty()) {
            queue(std::move(slot_->outbox.front()));
            slot_->outbox.pop_front();
        }
        for (const std::string& p : slot_->speed_outbox)
            speed_.send(reinterpret_cast<const uint8_t*>(p.data()), p.size());
        slot_->speed_outbox.clear();
        return true;
    }

    void queue(std::string bytes) {
        queued_ += bytes.size();
        writes_.push_back(std::move(bytes));
    }

    bool read_tls() {
        for (int i = 0; i < kReadsPerWake; ++i) {
            int n = 0;
            tls_stream::io r = stream_.read_some(in_.get() + fill_, static_cast<int>(kInBuffer - fill_), &n);
            if (r != tls_stream::io::done) return r != tls_stream::io::ended;
            fill_ += static_cast<size_t>(n);
            if (!walk()) return false;
        }
        return true;
    }

    // Cuts the stream at IP headers, as the client does.
    bool walk() {
        size_t at = 0;
        while (fill_ - at >= 20) {
            const uint8_t* p = in_.get() + at;
            size_t len = (p[0] >> 4) == 6 ? (static_cast<size_t>(p[4]) << 8 | p[5]) + 40
                                          : static_cast<size_t>(p[2]) << 8 | p[3];
            if (len < 20 || len > kMaxPacket) return false;
            if (fill_ - at < len) break;
            if ((p[0] >> 4) != 6 && p[9] == 255)
                on_control(std::string(reinterpret_cast<const char*>(p), len));
            else
                on_data(p, len);
            at += len;
        }
        memmove(in_.get(), in_.get() + at, fill_ - at);
        fill_ -= at;
        return true;
    }

    void speed_data(const uint8_t* p, size_t len) override { deliver(p, len); }
    void speed_control(const std::string& pkt) override { on_control(pkt, true); }

    void on_data(const uint8_t* p, size_t len) {
        setup_.counters.tls_in.fetch_add(1, std::memory_order_relaxed);
        deliver(p, len);
    }

    void deliver(const uint8_t* p, size_t len) {
        if (writer_) {
            writer_->add(p, len);
            return;
        }
        setup_.record([&](l3_tunnel_seen& s) {
            s.data_packets.emplace_back(reinterpret_cast<const char*>(p), len);
        });
    }

    void on_control(const std::string& pkt, bool from_speed_tunnel = false) {
        uint16_t command = static_cast<uint16_t>(static_cast<uint8_t>(pkt[12]) << 8 |
                                                 static_cast<uint8_t>(pkt[13]));
        setup_.record([&](l3_tunnel_seen& s) {
            s.control_packets.push_back(pkt);
            if (command == 1) s.keepalive_paths.push_back(from_speed_tunnel ? "udp" : "tcp");
        });
        switch (command) {
            case 1:
                if (setup_.silent) break;
                if (from_speed_tunnel) {
                    std::string answer = control_packet(1, 0, 0);
                    speed_.send(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
                } else {
                    queue(control_packet(1, 0, 0));
                }
                break;
            case 4: {
                std::string offer = speed_.offer(stream_.fd());
                if (!offer.empty()) queue(offer);
                break;
            }
            case 5:
                // The client went back to TLS.
                speed_.close();
                queue(control_packet(5, 0, 0));
                break;
            case 6:
                queue(control_packet(6, 0, 0, setup_.info_answer));
                break;
            default:
                break;
        }
    }

    // The packets waiting on the device: those of the speed tunnel each in a
    // datagram, the others as one TLS write.
    void read_device(int dev) {
        if (framed_) return read_framed_device(dev);
        size_t used = 0;
        for (int i = 0; i < kGatherPackets && used < kGatherBytes; ++i) {
            uint8_t* at = gather_.get() + used;
            ssize_t n = tun_device_read(dev, at, kGatherBytes + kMaxPacket - used);
            if (n <= 0) break;
            if (speed_.carries(at, static_cast<size_t>(n))) {
                speed_.queue(at, static_cast<size_t>(n));
                continue;
            }
            setup_.counters.tls_out.fetch_add(1, std::memory_order_relaxed);
            used += static_cast<size_t>(n);
        }
        speed_.flush();
        if (used != 0) queue(std::string(reinterpret_cast<char*>(gather_.get()), used));
    }

    // The same from a device with offloads: each super-packet cut into packets
    // of the link's MTU, as the client's tun thread cuts them.
    void read_framed_device(int dev) {
        size_t used = 0;
        size_t lens[kTunSplitPackets];
        for (int i = 0; i < kGatherPackets && used < kGatherBytes; ++i) {
            ssize_t n = tun_device_read(dev, frame_.get(), kMaxTunFrame);
            if (n <= 0) break;
            uint8_t* at = gather_.get() + used;
            size_t count = 0;
            if (tun_split_frame(frame_.get(), static_cast<size_t>(n), mtu_, at, kGatherBytes + kTunSplitRoom - used,
                                lens, kTunSplitPackets, &count) != tun_split_result::ok)
                continue;
            for (size_t k = 0; k < count; ++k) {
                if (speed_.carries(at, lens[k])) {
                    speed_.queue(at, lens[k]);
                } else {
                    if (at != gather_.get() + used) memmove(gather_.get() + used, at, lens[k]);
                    setup_.counters.tls_out.fetch_add(1, std::memory_order_relaxed);
                    used += lens[k];
                }
                at += lens[k];
            }
        }
        speed_.flush();
        if (used != 0) queue(std::string(reinterpret_cast<char*>(gather_.get()), used));
    }

    bool flush() {
        while (!writes_.empty()) {
            const std::string& front = writes_.front();
            int n = 0;
            tls_stream::io r =
                stream_.write_some(front.data() + write_at_, static_cast<int>(front.size() - write_at_), &n);
            if (r != tls_stream::io::done) return r != tls_stream::io::ended;
            write_at_ += static_cast<size_t>(n);
            if (write_at_ == front.size()) {
                queued_ -= front.size();
                writes_.pop_front();
                write_at_ = 0;
            }
        }
        return true;
    }

    tls_stream& stream_;
    l3_tunnel_setup& setup_;
    l3_tunnel_setup::tunnel_slot* slot_;
    std::unique_ptr<uint8_t[]> in_;
    size_t fill_ = 0;
    // Room past kGatherBytes for a whole packet or the pieces of one super-packet.
    std::unique_ptr<uint8_t[]> gather_{new uint8_t[kGatherBytes + kTunSplitRoom]};
    std::unique_ptr<uint8_t[]> frame_{new uint8_t[kMaxTunFrame]};
    bool framed_ = false;
    size_t mtu_ = 0;
    std::deque<std::string> writes_;  // each one TLS write (a record for pieces up to 16 KiB)
    size_t write_at_ = 0;
    size_t queued_ = 0;
    speed_tunnel_side speed_;
    std::unique_ptr<device_writer> writer_;
};

bool status_opens(const std::string& reply) {
    return strncasecmp(reply.c_str(), "HTTP/1.1 200 OK", 15) == 0 ||
           strncasecmp(reply.c_str(), "HTTP/1.1 201 OK", 15) == 0;
}

}  // namespace

std::string config_head(char type, uint32_t length) {
    uint8_t head[16];
    wire_writer w(head, sizeof head);
    w.u8(static_cast<uint8_t>(type)).fill(0, 11).u32_le(length);
    return std::string(reinterpret_cast<char*>(head), sizeof head);
}

std::string control_packet(uint16_t command, uint8_t byte14, uint32_t argument,
                           const std::string& payload, uint16_t total) {
    std::string out(20 + payload.size(), '\0');
    wire_writer w(out.data(), out.size());
    uint16_t len = total != 0 ? total : static_cast<uint16_t>(20 + payload.size());
    w.u8(0x45).u8(0).u16_be(len).fill(0, 5).u8(255).u16_be(0);
    w.u16_be(command).u8(byte14).u8(0).u32_be(argument).bytes(payload.data(), payload.size());
    return out;
}

uint32_t json_addr(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
    return static_cast<uint32_t>(b[0]) | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

std::string legacy_common_bytes(const legacy_common_config& c) {
    std::string hostmap;
    for (const legacy_host& h : c.hostmap) {
        uint8_t head[8];
        wire_writer w(head, sizeof head);
        w.bytes(&h.ip_net, 4).u32_be(static_cast<uint32_t>(h.name.size()));
        hostmap.append(reinterpret_cast<char*>(head), sizeof head).append(h.name);
    }
    auto commands = [](const std::vector<std::string>& list) {
        std::string out;
        for (const std::string& cmd : list) {
            uint8_t len[4];
            wire_writer(len, 4).u32_be(static_cast<uint32_t>(cmd.size()));
            out.append(reinterpret_cast<char*>(len), 4).append(cmd);
        }
        return out;
    };
    std::string launch = commands(c.launch_cmds);
    std::string disconnect = commands(c.disconnect_cmds);
    uint8_t rec[56];
    wire_writer w(rec, sizeof rec);
    w.fill(0, 4).u32_le(c.netpool_flag).u32_le(c.keepalive_interval).fill(0, 28);
    w.u32_le(static_cast<uint32_t>(hostmap.size())).u32_le(static_cast<uint32_t>(launch.size()));
    w.u32_le(static_cast<uint32_t>(disconnect.size()));
    w.u8(c.allow_speed_tunnel).u8(c.speed_tunnel_encryption).fill(0, 2);
    return std::string(reinterpret_cast<char*>(rec), sizeof rec) + hostmap + launch + disconnect;
}

std::string legacy_network_bytes(const legacy_network_config& c) {
    uint8_t rec[36];
    wire_writer w(rec, sizeof rec);
    w.u32_le(c.resource_flags).u32_le(static_cast<uint32_t>(c.include.size()));
    w.u32_le(static_cast<uint32_t>(c.exclude.size())).u32_le(c.has_proxy ? 1 : 0);
    w.bytes(&c.virtual_ip_net, 4).bytes(&c.netmask_net, 4);
    w.u32_le(static_cast<uint32_t>(c.dns.size())).u32_le(static_cast<uint32_t>(c.wins.size()));
    w.u32_le(static_cast<uint32_t>(c.search_domain.size()));
    std::string out(reinterpret_cast<char*>(rec), sizeof rec);
    for (const auto* list : {&c.include, &c.exclude})
        for (const legacy_network_record& r : *list) {
            std::string one(280, '\0');
            memcpy(one.data(), &r.addr_net, 4);
            memcpy(one.data() + 4, &r.mask_net, 4);
            one[20] = static_cast<char>(r.type);
            out += one;
        }
    if (c.has_proxy) {
        uint8_t head[8];
        wire_writer(head, 8).u32_be(c.proxy_type).u32_be(static_cast<uint32_t>(c.proxy_text.size()));
        out.append(reinterpret_cast<char*>(head), 8).append(c.proxy_text).push_back('\0');
    }
    for (uint32_t a : c.dns) out.append(reinterpret_cast<const char*>(&a), 4);
    for (uint32_t a : c.wins) out.append(reinterpret_cast<const char*>(&a), 4);
    return out + c.search_domain;
}

bool is_tunnel_open(const std::string& request) {
    size_t line_end = request.find("\r\n");
    std::string line = request.substr(0, line_end);
    // The layer-4 tunnel and the tunnel service name themselves "Lumenfold":
    // those go to the routes (the frame server's, when it serves beside).
    return line.rfind("GET ", 0) == 0 && line.find("/vpntunnel ") != std::string::npos &&
           request.find("\r\nAppid:Lumenfold\r\n") == std::string::npos;
}

void serve_l3_tunnel(tls_stream& stream, const scenario& sc, l3_tunnel_setup& setup,
                     const std::string& request, const std::atomic<bool>& stopping) {
    setup.record([&](l3_tunnel_seen& s) { s.open_requests.push_back(request); });
    if (!write_all(stream, setup.open_reply + "\r\n\r\n") || !status_opens(setup.open_reply)) return;
    std::string common;
    if (!read_exact(stream, &common, 16)) return;
    setup.record([&](l3_tunnel_seen& s) { s.common_requests.push_back(common); });
    if (!write_all(stream, answer(setup.common_type, setup.common_payload, setup.common_length)) ||
        setup.close_after_common)
        return;
    std::string network;
    if (!read_exact(stream, &network, 48)) return;
    setup.record([&](l3_tunnel_seen& s) { s.network_requests.push_back(network); });
    if (!write_all(stream, answer(setup.network_type, setup.network_payload, setup.network_length)) ||
        setup.close_after_config)
        return;
    l3_tunnel_setup::tunnel_slot* slot = setup.join();
    if (slot == nullptr) return;
    tunnel_loop(stream, sc, setup, slot).run(stopping);
    setup.leave(slot);
}

l3_tunnel_setup::~l3_tunnel_setup() {
    if (device_fd_ >= 0) tun_device_close(device_fd_);
}

bool l3_tunnel_setup::open_device(uint32_t addr_net, uint32_t mask_net, int mtu, std::string* name) {
    char ifname[16] = {};
    unsigned offloads = 0;
    device_fd_ = tun_device_open_offload(ifname, sizeof ifname, &offloads);
    if (device_fd_ < 0) return false;
    use_device = true;
    if (name != nullptr) *name = ifname;
    // The gateway reads its device in bursts between other work; a deep queue
    // keeps it from being the end that drops.
    return netdev_set_ipv4(ifname, addr_net, mask_net) && netdev_set_mtu(ifname, mtu) &&
           netdev_set_txqueuelen(ifname, kDeviceQueue) && netdev_set_up(ifname);
}

l3_tunnel_setup::tunnel_slot* l3_tunnel_setup::join() {
    auto slot = std::make_unique<tunnel_slot>();
    slot->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (slot->wake_fd < 0) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    running_.push_back(slot.get());
    seen_.tunnels_started++;
    changed_.notify_all();
    return slot.release();
}

void l3_tunnel_setup::leave(tunnel_slot* slot) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase(running_, slot);
        seen_.tunnels_ended++;
        changed_.notify_all();
    }
    close(slot->wake_fd);
    delete slot;
}

void l3_tunnel_setup::to_every_tunnel(const std::function<void(tunnel_slot&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (tunnel_slot* slot : running_) {
        std::lock_guard<std::mutex> slot_lock(slot->mutex);
        change(*slot);
        wake(slot->wake_fd);
    }
}

void l3_tunnel_setup::send(const std::string& record) {
    to_every_tunnel([&](tunnel_slot& slot) { slot.outbox.push_back(record); });
}

void l3_tunnel_setup::send_speed(const std::string& packet) {
    to_every_tunnel([&](tunnel_slot& slot) { slot.speed_outbox.push_back(packet); });
}

void l3_tunnel_setup::drop() {
    to_every_tunnel([](tunnel_slot& slot) { slot.dropped = true; });
}

void l3_tunnel_setup::record(const std::function<void(l3_tunnel_seen&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(seen_);
    changed_.notify_all();
}

l3_tunnel_seen l3_tunnel_setup::seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

bool l3_tunnel_setup::wait_for(const std::function<bool(const l3_tunnel_seen&)>& pred,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(seen_); });
}

}  // namespace test_gateway
