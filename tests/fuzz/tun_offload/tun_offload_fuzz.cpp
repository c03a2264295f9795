// A frame as a tun device with offloads would give it, after one byte that
// picks the link's MTU: cut into packets, which must each fit the MTU and
// the room, then joined again as the receive side joins a batch, and every
// joined frame cut once more.
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/tun_offload.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t mtu = data[0] == 0 ? 0 : 68 + static_cast<size_t>(data[0]) * 8;
    static auto out = std::make_unique<uint8_t[]>(kTunSplitRoom);
    static auto again = std::make_unique<uint8_t[]>(kTunSplitRoom);
    static auto coalescer = std::make_unique<tun_coalescer>();
    static size_t lens[kTunSplitPackets];
    static size_t again_lens[kTunSplitPackets];
    size_t count = 0;
    tun_split_result r = tun_split_frame(data + 1, size - 1, mtu, out.get(), kTunSplitRoom, lens,
                                         kTunSplitPackets, &count);
    if (r != tun_split_result::ok) {
        check(count == 0);
        // The bytes as a packet from the tunnel, joined with nothing.
        if (size - 1 <= kMaxTunPacket) {
            coalescer->clear();
            check(coalescer->add(data + 1, size - 1));
        }
        return 0;
    }
    size_t total = 0;
    bool gso = size > 2 && data[2] != kVnetGsoNone;
    for (size_t i = 0; i < count; ++i) {
        check(lens[i] > 0);
        if (gso && mtu != 0) check(lens[i] <= mtu);
        total += lens[i];
    }
    check(total <= kTunSplitRoom);
    auto cut_again = [&] {
        size_t len = 0;
        const uint8_t* frame = coalescer->finish(&len);
        size_t n = 0;
        check(tun_split_frame(frame, len, 0, again.get(), kTunSplitRoom, again_lens, kTunSplitPackets, &n) ==
              tun_split_result::ok);
        coalescer->clear();
    };
    coalescer->clear();
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* pkt = out.get() + at;
        at += lens[i];
        if (coalescer->add(pkt, lens[i])) continue;
        cut_again();
        check(coalescer->add(pkt, lens[i]));
    }
    if (!coalescer->empty()) cut_again();
    return 0;
}
