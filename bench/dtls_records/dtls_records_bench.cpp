// DTLS 1.0 records of a tunnel packet's size: libssl's record layer against
// ours, sealing alone and a record sealed on one side and opened on the
// other, MAC-then-encrypt (the combined cipher) and encrypt-then-MAC.
//
//   build-rel/bench/dtls_records/dtls_records_bench
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "dtls_records.h"
#include "test_gateway/dtls_pair.h"
#include "wire_io.h"

namespace {

constexpr size_t kPacket = 1400;

// A client and a server after a DTLS 1.0 handshake over loopback UDP; from
// then on libssl writes into and reads from memory.
struct handshaken {
    // The SSL objects live in pair; ends only borrows them. The destructor body runs before pair
    // is destroyed, so the record objects are freed while their SSL ends still exist.
    test_gateway::dtls_pair pair;
    SSL* ends[2] = {};  // client, server
    dtls_records* records[2] = {};
    bool ok = false;

    // Each early return leaves ok false and both records null, so a caller has to test ok before
    // using ends or records.
    explicit handshaken(bool encrypt_then_mac) {
        char dir[] = "/tmp/dtls-records-bench-XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        ok = pair.make(dir, "ECDHE-ECDSA-AES128-SHA", encrypt_then_mac) && pair.shake();
        // Runs before the check of ok, so a failed handshake leaves no directory behind either.
        std::filesystem::remove_all(dir);
        if (!ok) return;
        ends[0] = pair.client;
        ends[1] = pair.server;
        records[0] = dtls_records_new(pair.client, pair.client_watch);
        records[1] = dtls_records_new(pair.server, pair.server_watch);
        // SSL_set_bio takes ownership of the new BIOs and releases the socket ones. Reading and
        // writing get separate buffers, so an end never reads back its own output and the
        // benchmark must carry records across itself.
        for (SSL* end : ends) SSL_set_bio(end, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        ok = records[0] != nullptr && records[1] != nullptr;
    }
    ~handshaken() {
        for (dtls_records* r : records) dtls_records_free(r);
    }
};

// range(0): 1 ours, 0 libssl; range(1): 1 encrypt-then-MAC.
void BM_Seal(benchmark::State& state) {
    handshaken h(state.range(1) != 0);
    if (!h.ok) return state.SkipWithError("no handshake");
    std::string packet(kPacket, 'p'), out(kPacket + kDtlsRecordOverhead, '\0');
    BIO* wire = SSL_get_wbio(h.ends[0]);
    for (auto _ : state) {
        if (state.range(0) != 0) {
            benchmark::DoNotOptimize(dtls_records_seal(h.records[0], kDtlsApplicationData, packet.data(),
                                                       kPacket, reinterpret_cast<uint8_t*>(out.data()),
                                                       out.size()));
        } else {
            // A memory BIO keeps what is written until it is read or reset. Without the reset
            // after each write it would grow by one record per iteration.
            SSL_write(h.ends[0], packet.data(), kPacket);
            (void)BIO_reset(wire);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}

void BM_SealAndOpen(benchmark::State& state) {
    handshaken h(state.range(1) != 0);
    if (!h.ok) return state.SkipWithError("no handshake");
    std::string packet(kPacket, 'p'), record(kPacket + kDtlsRecordOverhead, '\0'), plain(kPacket, '\0');
    BIO* client_out = SSL_get_wbio(h.ends[0]);
    BIO* server_in = SSL_get_rbio(h.ends[1]);
    for (auto _ : state) {
        if (state.range(0) != 0) {
            size_t n = dtls_records_seal(h.records[0], kDtlsApplicationData, packet.data(), kPacket,
                                         reinterpret_cast<uint8_t*>(record.data()), record.size());
            // The reader is bounded by the sealed length n, not by the larger capacity of the
            // record buffer.
            wire_reader in(record.data(), n);
            dtls_opened_record rec;
            if (dtls_records_open_next(h.records[1], &in, &rec) != dtls_record_verdict::opened)
                return state.SkipWithError("not opened");
        } else {
            SSL_write(h.ends[0], packet.data(), kPacket);
            char* bytes = nullptr;
            // This yields a pointer into the BIO's own buffer, not a copy, so the bytes must be
            // passed to server_in before client_out is reset.
            long n = BIO_get_mem_data(client_out, &bytes);
            BIO_write(server_in, bytes, static_cast<int>(n));
            (void)BIO_reset(client_out);
            if (SSL_read(h.ends[1], plain.data(), static_cast<int>(plain.size())) != static_cast<int>(kPacket))
                return state.SkipWithError("not read");
        }
    }
    // The packet counts once per iteration although it is both sealed and opened.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}

void cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"ours", "etm"});
    // Four runs per benchmark, libssl before ours within each MAC mode. The order inside Args must
    // stay ours, then etm, because the bodies read them as range(0) and range(1).
    for (int etm : {0, 1})
        for (int ours : {0, 1}) b->Args({ours, etm});
}

BENCHMARK(BM_Seal)->Apply(cases);
BENCHMARK(BM_SealAndOpen)->Apply(cases);

}  // namespace

BENCHMARK_MAIN();
