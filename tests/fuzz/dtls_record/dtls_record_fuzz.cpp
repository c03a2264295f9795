// The speed tunnel's DTLS record reader, as a datagram from the gateway
// reaches it, on the keys of a real handshake (one of each MAC order, made
// once). The first byte picks the pair (bit 0: encrypt-then-MAC) and the
// form of the rest (bit 1). Raw: the rest is the datagram. Sealed: byte 1 is
// where one byte is flipped (0xFF: nowhere) and byte 2 the flip; then runs
// of type, 2-byte length and data, each sealed by the gateway's end as a
// record of the datagram. Every record must open within its work area, and
// an untouched datagram must give back exactly what was sealed.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dtls_records.h"
#include "test_gateway/dtls_pair.h"
#include "wire_io.h"

namespace {

constexpr uint8_t kUntouched = 0xFF;

test_gateway::dtls_pair* pair_for(bool encrypt_then_mac) {
    static test_gateway::dtls_pair* pairs[2] = {};
    test_gateway::dtls_pair*& p = pairs[encrypt_then_mac ? 1 : 0];
    if (p != nullptr) return p;
    std::string dir = (std::filesystem::temp_directory_path() / "dtls-record-fuzz-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) abort();
    p = new test_gateway::dtls_pair;
    bool ok = p->make(dir, "ECDHE-ECDSA-AES128-SHA", encrypt_then_mac) && p->shake();
    std::filesystem::remove_all(dir);
    if (!ok) abort();
    return p;
}

struct sealed_record {
    uint8_t type;
    std::string data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    test_gateway::dtls_pair* pair = pair_for((data[0] & 1) != 0);
    // Fresh states: a raw datagram may move the window anywhere.
    dtls_records* gateway = dtls_records_new(pair->server, pair->server_watch);
    dtls_records* client = dtls_records_new(pair->client, pair->client_watch);
    if (gateway == nullptr || client == nullptr) abort();
    std::vector<uint8_t> datagram;
    std::vector<sealed_record> sealed;
    bool untouched = false;
    wire_reader in(data + 1, size - 1);
    if ((data[0] & 2) == 0) {
        datagram.assign(in.data(), in.data() + in.remaining());
    } else {
        uint8_t flip_at = 0, flip = 0;
        if (!in.u8(&flip_at) || !in.u8(&flip)) flip_at = kUntouched;
        uint8_t type = 0;
        wire_reader body;
        while (in.u8(&type) && in.prefixed_be(2, &body)) {
            sealed.push_back({type, std::string(reinterpret_cast<const char*>(body.data()), body.remaining())});
            size_t at = datagram.size();
            datagram.resize(at + body.remaining() + kDtlsRecordOverhead);
            size_t n = dtls_records_seal(gateway, type, body.data(), body.remaining(), datagram.data() + at,
                                         body.remaining() + kDtlsRecordOverhead);
            if (n == 0) abort();
            datagram.resize(at + n);
        }
        untouched = flip_at == kUntouched || flip == 0 || datagram.empty();
        if (!untouched) datagram[flip_at % datagram.size()] ^= flip;
    }
    wire_reader records(datagram.data(), datagram.size());
    dtls_opened_record rec;
    size_t opened = 0;
    for (dtls_record_verdict v; (v = dtls_records_open_next(client, &records, &rec)) != dtls_record_verdict::end;) {
        if (v != dtls_record_verdict::opened) {
            if (untouched && !sealed.empty()) abort();
            continue;
        }
        if (rec.len > kDtlsMaxPlain) abort();
        if (untouched && !sealed.empty()) {
            if (opened >= sealed.size() || rec.type != sealed[opened].type ||
                std::string(reinterpret_cast<const char*>(rec.data), rec.len) != sealed[opened].data)
                abort();
        }
        ++opened;
    }
    if (untouched && opened != sealed.size()) abort();
    dtls_records_free(gateway);
    dtls_records_free(client);
    return 0;
}
