// DTLS 1.0 records of a tunnel packet's size: libssl's record layer against
// ours, sealing alone and a record sealed on one side and opened on the
// other, MAC-then-encrypt (the combined cipher) and encrypt-then-MAC.
//
//   build-rel/bench/dtls_records/dtls_records_bench
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "dtls_records.h"
#include "test_gateway/pki.h"
#include "wire_io.h"

namespace {

constexpr size_t kPacket = 1400;

// A client and a server after a DTLS 1.0 handshake over loopback UDP; from
// then on libssl writes into and reads from memory.
struct handshaken {
    SSL* ends[2] = {};  // client, server
    dtls_handshake_watch watches[2];
    dtls_records* records[2] = {};
    bool ok = false;

    explicit handshaken(bool encrypt_then_mac) {
        char dir[] = "/tmp/dtls-records-bench-XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        test_gateway::pki_files pki = test_gateway::make_pki(dir);
        int fd[2];
        sockaddr_in at[2] = {};
        for (int i = 0; i < 2; ++i) {
            fd[i] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            at[i].sin_family = AF_INET;
            at[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof at[i];
            bind(fd[i], reinterpret_cast<sockaddr*>(&at[i]), len);
            getsockname(fd[i], reinterpret_cast<sockaddr*>(&at[i]), &len);
        }
        for (int i = 0; i < 2; ++i) {
            connect(fd[i], reinterpret_cast<sockaddr*>(&at[1 - i]), sizeof at[1 - i]);
            SSL_CTX* ctx = SSL_CTX_new(i == 0 ? DTLS_client_method() : DTLS_server_method());
            SSL_CTX_set_security_level(ctx, 0);
            SSL_CTX_set_max_proto_version(ctx, DTLS1_VERSION);
            SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-SHA");
            if (i == 1) {
                if (!encrypt_then_mac) SSL_CTX_set_options(ctx, SSL_OP_NO_ENCRYPT_THEN_MAC);
                SSL_CTX_use_certificate_chain_file(ctx, pki.server_cert.c_str());
                SSL_CTX_use_PrivateKey_file(ctx, pki.server_key.c_str(), SSL_FILETYPE_PEM);
            }
            ends[i] = SSL_new(ctx);
            SSL_CTX_free(ctx);
            BIO* bio = BIO_new_dgram(fd[i], BIO_CLOSE);
            BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &at[1 - i]);
            SSL_set_bio(ends[i], bio, bio);
            SSL_set_mtu(ends[i], 1500);
            dtls_handshake_watch_install(ends[i], &watches[i]);
            if (i == 0) SSL_set_connect_state(ends[i]);
            else SSL_set_accept_state(ends[i]);
        }
        int done = 0;
        for (int round = 0; round < 20000 && done != 3; ++round) {
            for (int i = 0; i < 2; ++i)
                if ((done & (1 << i)) == 0 && SSL_do_handshake(ends[i]) == 1) done |= 1 << i;
            usleep(100);
        }
        for (int i = 0; i < 2; ++i) {
            records[i] = dtls_records_new(ends[i], watches[i]);
            SSL_set_bio(ends[i], BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        }
        std::filesystem::remove_all(dir);
        ok = done == 3 && records[0] != nullptr && records[1] != nullptr;
    }
    ~handshaken() {
        for (int i = 0; i < 2; ++i) {
            dtls_records_free(records[i]);
            SSL_free(ends[i]);
        }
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
            wire_reader in(record.data(), n);
            dtls_opened_record rec;
            if (dtls_records_open_next(h.records[1], &in, &rec) != dtls_record_verdict::opened)
                return state.SkipWithError("not opened");
        } else {
            SSL_write(h.ends[0], packet.data(), kPacket);
            char* bytes = nullptr;
            long n = BIO_get_mem_data(client_out, &bytes);
            BIO_write(server_in, bytes, static_cast<int>(n));
            (void)BIO_reset(client_out);
            if (SSL_read(h.ends[1], plain.data(), static_cast<int>(plain.size())) != static_cast<int>(kPacket))
                return state.SkipWithError("not read");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}

void cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"ours", "etm"});
    for (int etm : {0, 1})
        for (int ours : {0, 1}) b->Args({ours, etm});
}

BENCHMARK(BM_Seal)->Apply(cases);
BENCHMARK(BM_SealAndOpen)->Apply(cases);

}  // namespace

BENCHMARK_MAIN();
