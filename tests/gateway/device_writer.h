// The writes of one tunnel's packets to the gateway's device, on a thread of
// their own: a write into a tun device carries the packet through the
// kernel's forwarding and the far namespace's stack on the writing thread,
// which would otherwise leave the tunnel's poll loop the slower end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tun_device.h"
#include "platform/tun_offload.h"

namespace test_gateway {

class device_writer {
public:
    // A framed device takes each batch's packets joined into super-packets.
    device_writer(int fd, bool framed)
        : fd_(fd), coalescer_(framed ? std::make_unique<tun_coalescer>() : nullptr),
          thread_([this] { run(); }) {}
    ~device_writer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_one();
        thread_.join();
    }
    device_writer(const device_writer&) = delete;
    device_writer& operator=(const device_writer&) = delete;

    // Kept until the next hand_over.
    void add(const uint8_t* packet, size_t len) {
        gathered_.insert(gathered_.end(), packet, packet + len);
        gathered_lens_.push_back(len);
    }
    // What was added goes to the writing thread. Past `limit` bytes waiting
    // there, the device would have dropped them: so do we.
    void hand_over(size_t limit = 8u << 20) {
        if (gathered_lens_.empty()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queued_.size() + gathered_.size() <= limit) {
                queued_.insert(queued_.end(), gathered_.begin(), gathered_.end());
                queued_lens_.insert(queued_lens_.end(), gathered_lens_.begin(), gathered_lens_.end());
            }
        }
        gathered_.clear();
        gathered_lens_.clear();
        ready_.notify_one();
    }

private:
    void run() {
        std::vector<uint8_t> bytes;
        std::vector<size_t> lens;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !queued_lens_.empty(); });
                if (queued_lens_.empty()) return;
                bytes.swap(queued_);
                lens.swap(queued_lens_);
            }
            size_t at = 0;
            for (size_t len : lens) {
                if (coalescer_)
                    coalesce(bytes.data() + at, len);
                else
                    tun_device_write(fd_, bytes.data() + at, len);
                at += len;
            }
            if (coalescer_ && !coalescer_->empty()) write_frame();
            bytes.clear();
            lens.clear();
        }
    }

    void coalesce(const uint8_t* packet, size_t len) {
        if (len > kMaxTunPacket) return;
        if (coalescer_->add(packet, len)) return;
        write_frame();
        coalescer_->add(packet, len);
    }
    void write_frame() {
        size_t len = 0;
        const uint8_t* frame = coalescer_->finish(&len);
        tun_device_write(fd_, frame, len);
        coalescer_->clear();
    }

    int fd_;
    std::unique_ptr<tun_coalescer> coalescer_;  // the writing thread's alone
    std::vector<uint8_t> gathered_;  // the poll loop's alone
    std::vector<size_t> gathered_lens_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<uint8_t> queued_;  // guarded by mutex_
    std::vector<size_t> queued_lens_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace test_gateway
