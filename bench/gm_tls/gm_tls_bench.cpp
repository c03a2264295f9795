// GM TLS between two processes over loopback, beside libssl's TLS 1.2
// ECDHE-ECDSA P-256 with the same set-up, in one run: full handshakes per
// second (chains verified: a root, an intermediate, the leaves) and bulk
// transfer each way beside the raw limit of the record layer's chosen SM4-CBC
// and HMAC-SM3. This process is the client; a forked child is the server.
//
// Bulk is measured on both ends: the wall-clock rate, and each side's bytes per
// second of its own CPU time, so that the slower side does not hide the other.
// At the end a table gives every figure as a ratio against its yardstick.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "cert_cache.h"
#include "gm/sm2.h"
#include "gm_crypto_ops.h"
#include "gm_ssl/ssl.h"
#include "record_crypto.h"
#include "ratio_report.h"
#include "record_mac.h"

namespace {

constexpr size_t kChunk = 16384;  // one full record per write
constexpr int kHandshakeLimit = 1000;

void must(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(what);
}

// This process's user-space CPU seconds: the record layer's own share, without
// the kernel's TCP work on loopback.
double user_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) * 1e-6;
}

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::string pki(const char* name) {
    return std::string(GM_BENCH_PKI_DIR) + "/" + name;
}

// ---- sockets and the server process ----

int listen_loopback(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    must(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
    must(listen(fd, 64) == 0, "listen");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

void tune(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    must(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "connect");
    tune(fd);
    // Reset on close: thousands of handshakes leave no TIME_WAIT behind.
    linger off{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    return fd;
}

// What a server child reports when its connection ends: bytes moved and the
// CPU seconds its transfer took.
struct server_report {
    double bytes = 0;
    double cpu = 0;
    double user = 0;
    double limit = 0;  // the side's limit around its transfer, MB per CPU second
    double serial_limit = 0;  // the same, one record after another
};

// A forked server: `serve(fd, report_fd)` runs for each accepted connection.
template <typename Serve>
class server_process {
public:
    explicit server_process(Serve serve) {
        int listener = listen_loopback(&port_);
        int fds[2];
        must(pipe(fds) == 0, "pipe");
        pid_ = fork();
        must(pid_ >= 0, "fork");
        if (pid_ == 0) {
            close(fds[0]);
            for (;;) {
                int fd = accept(listener, nullptr, nullptr);
                if (fd < 0)
                    continue;
                tune(fd);
                serve(fd, fds[1]);
                close(fd);
            }
        }
        close(listener);
        close(fds[1]);
        report_fd_ = fds[0];
    }
    ~server_process() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(report_fd_);
    }
    int port() const { return port_; }
    server_report next_report() const {
        server_report r;
        must(read(report_fd_, &r, sizeof r) == ssize_t(sizeof r), "server report");
        return r;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int report_fd_ = -1;
};

void send_report(int report_fd, double bytes, double cpu, double user = 0, double limit = 0,
                 double serial_limit = 0) {
    server_report r{bytes, cpu, user, limit, serial_limit};
    (void)!write(report_fd, &r, sizeof r);
}

// ---- GM ----

gmtls::SSL_CTX* gm_server_ctx(bool mutual) {
    gmtls::SSL_CTX* ctx = gmtls::SSL_CTX_new(gmtls::TLS_server_method());
    must(gmtls::SSL_CTX_use_certificate_file_ext(
             ctx, pki("srv_enc.pem").c_str(), pki("srv_sign.pem").c_str(), SSL_FILETYPE_PEM) == 1,
         "gm certs");
    must(gmtls::SSL_CTX_use_PrivateKey_file_ext(ctx, pki("srv_enc.key").c_str(),
                                                pki("srv_sign.key").c_str(), SSL_FILETYPE_PEM) == 1,
         "gm keys");
    // The intermediate goes out with the leaves, as a gateway sends it.
    FILE* f = fopen(pki("inter.pem").c_str(), "r");
    must(f != nullptr, "inter.pem");
    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, PEM_read_X509(f, nullptr, nullptr, nullptr));
    fclose(f);
    must(SSL_CTX_set1_chain(ctx, chain) == 1, "gm chain");
    sk_X509_pop_free(chain, X509_free);
    must(gmtls::SSL_CTX_set_cipher_list(ctx, "HIGH") == 1, "gm ciphers");
    if (mutual) {
        gmtls::SSL_CTX_load_verify_locations(ctx, pki("ca.pem").c_str(), nullptr);
        gmtls::SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return ctx;
}

gmtls::SSL_CTX* gm_client_ctx(const char* suite, bool mutual) {
    gmtls::SSL_CTX* ctx = gmtls::SSL_CTX_new(gmtls::TLS_client_method());
    gmtls::SSL_CTX_set_options(ctx, 0x3e000000);
    gmtls::SSL_CTX_clear_options(ctx, SSL_OP_NO_TLSv1_1);
    gmtls::SSL_CTX_set_handshake_type(ctx, gmtls::HANDSHAKE_TYPE_SM2);
    must(gmtls::SSL_CTX_set_cipher_list(ctx, suite) == 1, "gm client ciphers");
    must(gmtls::SSL_CTX_load_verify_locations(ctx, pki("ca.pem").c_str(), nullptr) == 1, "gm ca");
    gmtls::SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (mutual) {
        gmtls::SSL_CTX_use_certificate_file_ext(ctx, pki("cli_enc.pem").c_str(),
                                                pki("cli_sign.pem").c_str(), SSL_FILETYPE_PEM);
        gmtls::SSL_CTX_use_PrivateKey_file_ext(ctx, pki("cli_enc.key").c_str(),
                                               pki("cli_sign.key").c_str(), SSL_FILETYPE_PEM);
    }
    return ctx;
}

// The two TLS flavours behind one shape, for the loops below.
struct gm_flavour {
    using ctx_t = gmtls::SSL_CTX;
    using ssl_t = gmtls::SSL;
    static ssl_t* make(ctx_t* ctx, int fd) {
        ssl_t* s = gmtls::SSL_new(ctx);
        gmtls::SSL_set_fd(s, fd);
        return s;
    }
    static int connect(ssl_t* s) { return gmtls::SSL_connect(s); }
    static int accept(ssl_t* s) { return gmtls::SSL_accept(s); }
    static long verify_result(ssl_t* s) { return gmtls::SSL_get_verify_result(s); }
    static size_t write(ssl_t* s, const uint8_t* p, size_t n) {
        size_t w = 0;
        return gmtls::SSL_write_ex(s, p, n, &w) == 1 ? w : 0;
    }
    static size_t read(ssl_t* s, uint8_t* p, size_t n) {
        size_t r = 0;
        return gmtls::SSL_read_ex(s, p, n, &r) == 1 ? r : 0;
    }
    static void free(ssl_t* s) { gmtls::SSL_free(s); }
    // The parsed certificates and checked signatures a repeated chain reuses.
    static void forget() {
        gmtls::cert_cache_clear();
        gm::X509_verify_sm2_forget();
    }
};

// ---- libssl ----

struct tls_pki {
    EVP_PKEY* root_key = EVP_EC_gen("P-256");
    EVP_PKEY* mid_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    EVP_PKEY* client_key = EVP_EC_gen("P-256");
    X509* root;
    X509* mid;
    X509* server;
    X509* client;
    tls_pki() {
        root = issue(root_key, "bench root", nullptr, root_key, true);
        mid = issue(mid_key, "bench intermediate", root, root_key, true);
        server = issue(server_key, "bench server", mid, mid_key, false);
        client = issue(client_key, "bench client", root, root_key, false);
    }
    static X509* issue(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                       bool ca) {
        static long serial = 1;
        X509* x = X509_new();
        X509_set_version(x, X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_set_pubkey(x, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
        X509_set_issuer_name(x, X509_get_subject_name(issuer != nullptr ? issuer : x));
        X509V3_CTX v3;
        X509V3_set_ctx(&v3, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
        const char* usage = ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature";
        for (auto [nid, value] : {std::pair{NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE"},
                                  std::pair{NID_key_usage, usage}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(x, issuer_key, EVP_sha256());
        return x;
    }
};

const tls_pki& tls_certs() {
    static const tls_pki pki;
    return pki;
}

SSL_CTX* tls_ctx(bool server, bool mutual) {
    const tls_pki& p = tls_certs();
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    must(SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256") == 1, "tls ciphers");
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), p.root);
    if (server) {
        SSL_CTX_use_certificate(ctx, p.server);
        SSL_CTX_use_PrivateKey(ctx, p.server_key);
        X509_up_ref(p.mid);
        SSL_CTX_add_extra_chain_cert(ctx, p.mid);
    } else if (mutual) {
        SSL_CTX_use_certificate(ctx, p.client);
        SSL_CTX_use_PrivateKey(ctx, p.client_key);
    }
    if (!server || mutual)
        SSL_CTX_set_verify(ctx, server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                                       : SSL_VERIFY_PEER,
                           nullptr);
    return ctx;
}

struct tls_flavour {
    using ctx_t = SSL_CTX;
    using ssl_t = SSL;
    static ssl_t* make(ctx_t* ctx, int fd) {
        ssl_t* s = SSL_new(ctx);
        SSL_set_fd(s, fd);
        return s;
    }
    static int connect(ssl_t* s) { return SSL_connect(s); }
    static int accept(ssl_t* s) { return SSL_accept(s); }
    static long verify_result(ssl_t* s) { return SSL_get_verify_result(s); }
    static size_t write(ssl_t* s, const uint8_t* p, size_t n) {
        size_t w = 0;
        return SSL_write_ex(s, p, n, &w) == 1 ? w : 0;
    }
    static size_t read(ssl_t* s, uint8_t* p, size_t n) {
        size_t r = 0;
        return SSL_read_ex(s, p, n, &r) == 1 ? r : 0;
    }
    static void free(ssl_t* s) { SSL_free(s); }
    static void forget() {}
};

// ---- handshakes ----

// Cold: both ends forget what earlier connections left (parsed certificates,
// checked signatures), as on the first connection to a gateway.
template <typename F>
void handshakes(benchmark::State& state, typename F::ctx_t* cctx, typename F::ctx_t* sctx,
                bool cold = false) {
    server_process server([&](int fd, int) {
        if (cold)
            F::forget();
        typename F::ssl_t* s = F::make(sctx, fd);
        uint8_t b;
        // The client closes once it is through; the read sees that.
        if (F::accept(s) == 1)
            F::read(s, &b, 1);
        F::free(s);
    });
    for (auto _ : state) {
        if (cold)
            F::forget();
        int fd = connect_loopback(server.port());
        typename F::ssl_t* c = F::make(cctx, fd);
        must(F::connect(c) == 1 && F::verify_result(c) == X509_V_OK, "handshake");
        F::free(c);
        close(fd);
    }
    state.counters["handshakes/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GmHandshake(benchmark::State& state, const char* suite, bool mutual, bool cold) {
    gmtls::SSL_CTX* sctx = gm_server_ctx(mutual);
    gmtls::SSL_CTX* cctx = gm_client_ctx(suite, mutual);
    handshakes<gm_flavour>(state, cctx, sctx, cold);
    gmtls::SSL_CTX_free(cctx);
    gmtls::SSL_CTX_free(sctx);
}
BENCHMARK_CAPTURE(BM_GmHandshake, ECC_SM4_SM3, "ECC-SM4-SM3", false, false)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_GmHandshake, ECDHE_SM4_SM3_mutual, "ECDHE-SM4-SM3", true, false)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_GmHandshake, ECC_SM4_SM3_cold, "ECC-SM4-SM3", false, true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_GmHandshake, ECDHE_SM4_SM3_mutual_cold, "ECDHE-SM4-SM3", true, true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_TlsHandshake(benchmark::State& state, bool mutual) {
    SSL_CTX* sctx = tls_ctx(true, mutual);
    SSL_CTX* cctx = tls_ctx(false, mutual);
    handshakes<tls_flavour>(state, cctx, sctx);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
}
BENCHMARK_CAPTURE(BM_TlsHandshake, ECDHE_ECDSA_P256, false)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TlsHandshake, ECDHE_ECDSA_P256_mutual, true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// ---- first connections, a fresh process each ----

// Each handshake runs in a process of its own, started from this program, as
// every run of the agent that talks to a gateway does: nothing a process builds
// on first use or keeps from earlier connections is there. Its bare start, the
// same child doing everything but the handshake (library set-up, certificates
// loaded, the connection opened and closed), is measured beside it, and so is a
// repeat handshake of this process, whose caches are warm. The servers are
// long-lived, as gateways are. Rows are interleaved, each round taking every row
// once in a rotating order; medians over the rounds.
constexpr int kFirstConnectionRounds = 41;
constexpr int kRepeatBatch = 8;  // repeat handshakes a round times together
constexpr char kChildFlag[] = "--first-connection-child";

struct first_row {
    const char* name;  // the child's argument, and the counter's name
    bool gm;
    bool mutual;
    bool handshake;
    bool repeat;  // in this process, not a child's
};
// Each child's handshake row is followed by its bare row. A child's row has at
// most 15 letters: the child takes it as its process name.
constexpr first_row kFirstRows[] = {
    {"gm_ecc", true, false, true, false},
    {"gm_ecc_bare", true, false, false, false},
    {"gm_mutual", true, true, true, false},
    {"gm_mutual_bare", true, true, false, false},
    {"tls", false, false, true, false},
    {"tls_bare", false, false, false, false},
    {"tls_mutual", false, true, true, false},
    {"tls_mutual_bare", false, true, false, false},
    {"gm_ecc_repeat", true, false, true, true},
    {"gm_mutual_repeat", true, true, true, true},
};

// libssl's certificates and keys as files, for the children to load as a
// program loads them; removed with the run.
class tls_pki_files {
public:
    tls_pki_files() {
        const char* tmp = getenv("TMPDIR");
        std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                           "/gm_tls_bench.XXXXXX";
        must(mkdtemp(name.data()) != nullptr, "mkdtemp");
        dir_ = name;
        const tls_pki& p = tls_certs();
        save("root.pem", p.root, nullptr);
        save("client.pem", p.client, nullptr);
        save("client.key", nullptr, p.client_key);
    }
    ~tls_pki_files() {
        for (const char* file : kFiles)
            unlink((dir_ + "/" + file).c_str());
        rmdir(dir_.c_str());
    }
    const std::string& dir() const { return dir_; }

private:
    static constexpr const char* kFiles[] = {"root.pem", "client.pem", "client.key"};
    void save(const char* file, X509* cert, EVP_PKEY* key) {
        FILE* f = fopen((dir_ + "/" + file).c_str(), "w");
        must(f != nullptr, file);
        const bool written =
            cert != nullptr
                ? PEM_write_X509(f, cert) == 1
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        fclose(f);
        must(written, file);
    }
    std::string dir_;
};

// The child: one connection to `port` as the row says; 0 when it went through.
int first_connection_child(const first_row& row, int port, const std::string& tls_dir) {
    // Named for its row, so that a profile of a run can pick the children out.
    prctl(PR_SET_NAME, row.name);
    signal(SIGPIPE, SIG_IGN);
    if (row.gm) {
        gmtls::gmc::init();
        gmtls::SSL_CTX* ctx =
            gm_client_ctx(row.mutual ? "ECDHE-SM4-SM3" : "ECC-SM4-SM3", row.mutual);
        const int fd = connect_loopback(port);
        bool ok = true;
        if (row.handshake) {
            gmtls::SSL* s = gm_flavour::make(ctx, fd);
            ok = gm_flavour::connect(s) == 1 && gm_flavour::verify_result(s) == X509_V_OK;
            gm_flavour::free(s);
        }
        close(fd);
        gmtls::SSL_CTX_free(ctx);
        return ok ? 0 : 1;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    bool ok = SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256") == 1 &&
              SSL_CTX_load_verify_locations(ctx, (tls_dir + "/root.pem").c_str(), nullptr) == 1;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (row.mutual)
        ok = ok &&
             SSL_CTX_use_certificate_file(ctx, (tls_dir + "/client.pem").c_str(),
                                          SSL_FILETYPE_PEM) == 1 &&
             SSL_CTX_use_PrivateKey_file(ctx, (tls_dir + "/client.key").c_str(),
                                         SSL_FILETYPE_PEM) == 1;
    const int fd = connect_loopback(port);
    if (ok && row.handshake) {
        SSL* s = tls_flavour::make(ctx, fd);
        ok = tls_flavour::connect(s) == 1 && tls_flavour::verify_result(s) == X509_V_OK;
        tls_flavour::free(s);
    }
    close(fd);
    SSL_CTX_free(ctx);
    return ok ? 0 : 1;
}

// Wall-clock microseconds from starting the child to its exit; `cpu_us` gets
// the child's own CPU time, which a machine's changing load moves less.
double run_child(const first_row& row, int port, const std::string& dir, double* cpu_us) {
    const std::string port_text = std::to_string(port);
    char* const args[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(kChildFlag),
                          const_cast<char*>(row.name), const_cast<char*>(port_text.c_str()),
                          const_cast<char*>(dir.c_str()), nullptr};
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const pid_t pid = fork();
    must(pid >= 0, "fork");
    if (pid == 0) {
        execv("/proc/self/exe", args);
        _exit(127);
    }
    int status = 0;
    rusage used{};
    must(wait4(pid, &status, 0, &used) == pid, "wait4");
    clock_gettime(CLOCK_MONOTONIC, &t1);
    must(WIFEXITED(status) && WEXITSTATUS(status) == 0, row.name);
    *cpu_us = double(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1e6 +
              double(used.ru_utime.tv_usec + used.ru_stime.tv_usec);
    return double(t1.tv_sec - t0.tv_sec) * 1e6 + double(t1.tv_nsec - t0.tv_nsec) * 1e-3;
}

// Microseconds per handshake of this process's repeat connections; `cpu_us`
// gets this process's CPU time per handshake (the server's is its own).
double repeat_handshakes(gmtls::SSL_CTX* ctx, int port, double* cpu_us) {
    timespec t0{}, t1{};
    const double cpu_start = cpu_seconds();
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < kRepeatBatch; ++i) {
        const int fd = connect_loopback(port);
        gmtls::SSL* s = gm_flavour::make(ctx, fd);
        must(gm_flavour::connect(s) == 1 && gm_flavour::verify_result(s) == X509_V_OK,
             "repeat handshake");
        gm_flavour::free(s);
        close(fd);
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    *cpu_us = (cpu_seconds() - cpu_start) * 1e6 / kRepeatBatch;
    return (double(t1.tv_sec - t0.tv_sec) * 1e6 + double(t1.tv_nsec - t0.tv_nsec) * 1e-3) /
           kRepeatBatch;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One long-lived server per row kind, accepting the children's connections.
template <typename F>
auto first_connection_server(typename F::ctx_t* sctx) {
    return server_process([sctx](int fd, int) {
        typename F::ssl_t* s = F::make(sctx, fd);
        uint8_t b;
        if (F::accept(s) == 1)
            F::read(s, &b, 1);
        F::free(s);
    });
}

void BM_FirstConnections(benchmark::State& state) {
    gmtls::SSL_CTX* gm_sctx = gm_server_ctx(false);
    gmtls::SSL_CTX* gm_mutual_sctx = gm_server_ctx(true);
    SSL_CTX* tls_sctx = tls_ctx(true, false);
    SSL_CTX* tls_mutual_sctx = tls_ctx(true, true);
    auto gm_server = first_connection_server<gm_flavour>(gm_sctx);
    auto gm_mutual_server = first_connection_server<gm_flavour>(gm_mutual_sctx);
    auto tls_server = first_connection_server<tls_flavour>(tls_sctx);
    auto tls_mutual_server = first_connection_server<tls_flavour>(tls_mutual_sctx);
    auto port_of = [&](const first_row& row) {
        return row.gm ? (row.mutual ? gm_mutual_server.port() : gm_server.port())
                      : (row.mutual ? tls_mutual_server.port() : tls_server.port());
    };
    const tls_pki_files tls_files;
    gmtls::SSL_CTX* gm_cctx = gm_client_ctx("ECC-SM4-SM3", false);
    gmtls::SSL_CTX* gm_mutual_cctx = gm_client_ctx("ECDHE-SM4-SM3", true);
    auto measure = [&](const first_row& row, double* cpu_us) {
        if (row.repeat)
            return repeat_handshakes(row.mutual ? gm_mutual_cctx : gm_cctx, port_of(row), cpu_us);
        return run_child(row, port_of(row), tls_files.dir(), cpu_us);
    };
    // The repeat rows' caches filled before the first round.
    for (const first_row& row : kFirstRows) {
        double cpu_us = 0;
        if (row.repeat)
            measure(row, &cpu_us);
    }
    constexpr size_t kRows = sizeof kFirstRows / sizeof kFirstRows[0];
    std::vector<double> times[kRows], cpu_times[kRows];
    for (auto _ : state) {
        for (int round = 0; round < kFirstConnectionRounds; ++round) {
            for (size_t i = 0; i < kRows; ++i) {
                const size_t row = (i + size_t(round)) % kRows;
                double cpu_us = 0;
                times[row].push_back(measure(kFirstRows[row], &cpu_us));
                cpu_times[row].push_back(cpu_us);
            }
        }
    }
    for (size_t row = 0; row < kRows; ++row) {
        const std::string name = kFirstRows[row].name;
        state.counters[name + "_us"] = median(times[row]);
        state.counters[name + "_cpu_us"] = median(cpu_times[row]);
        // A handshake row's cost is taken round by round against its bare row,
        // started next to it, so that a load that changes between rounds cancels.
        if (kFirstRows[row].handshake && !kFirstRows[row].repeat) {
            std::vector<double> less_bare, cpu_less_bare;
            for (size_t r = 0; r < times[row].size(); ++r) {
                less_bare.push_back(times[row][r] - times[row + 1][r]);
                cpu_less_bare.push_back(cpu_times[row][r] - cpu_times[row + 1][r]);
            }
            state.counters[name + "_less_bare_us"] = median(less_bare);
            state.counters[name + "_cpu_less_bare_us"] = median(cpu_less_bare);
        }
    }
    gmtls::SSL_CTX_free(gm_mutual_cctx);
    gmtls::SSL_CTX_free(gm_cctx);
    SSL_CTX_free(tls_mutual_sctx);
    SSL_CTX_free(tls_sctx);
    gmtls::SSL_CTX_free(gm_mutual_sctx);
    gmtls::SSL_CTX_free(gm_sctx);
}
BENCHMARK(BM_FirstConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the raw limits of the chosen cipher and MAC ----
//
// Serial: one 16 KiB record after another, as one record per write seals them.
// In lanes: a batch of records as one large write seals them, each MACed, then
// their CBC chains encrypted side by side. Received records are always opened
// one at a time (CBC decryption is parallel within a record).

struct record_keys {
    uint8_t key[16], iv[16], mac[32], header[gmtls::kMacHeaderLen];
    record_keys() {
        RAND_bytes(key, sizeof key);
        RAND_bytes(iv, sizeof iv);
        RAND_bytes(mac, sizeof mac);
        RAND_bytes(header, sizeof header);
    }
};

// `records` records' worth of the chosen cipher and MAC (one: serial), sent:
// the MAC over header and data, then CBC over data, MAC and padding; received:
// CBC decryption, then the constant-time MAC (of several records: in lanes).
class record_work {
public:
    record_work(bool write, size_t records) : write_(write), recs_(records) {
        must(gmtls::record_crypto_init(&c_, gmtls::gmc::sm4_cbc(), true, write, k_.key, k_.iv,
                                       k_.mac, 32),
             "record crypto");
        for (auto& rec : recs_) {
            rec.resize(kTotal);
            RAND_bytes(rec.data(), int(kTotal));
            jobs_.push_back({k_.iv, rec.data(), kTotal});
            macs_.push_back({k_.header, rec.data(), kChunk, rec.data() + kChunk});
            checks_.push_back({k_.header, rec.data(), kChunk, kTotal, mac_});
        }
    }
    ~record_work() { gmtls::record_crypto_clear(&c_); }
    size_t plain_bytes() const { return recs_.size() * kChunk; }
    void one() {
        if (write_ && recs_.size() == 1) {
            gmtls::record_mac_sent(&c_, k_.header, recs_[0].data(), kChunk, recs_[0].data() + kChunk);
            gmtls::record_cbc(&c_, k_.iv, recs_[0].data(), kTotal);
        } else if (write_) {
            gmtls::record_mac_sent_batch(&c_, macs_.data(), macs_.size());
            gmtls::record_cbc_batch(&c_, jobs_.data(), jobs_.size());
        }
        for (auto& rec : recs_) {
            if (!write_)
                gmtls::record_cbc(&c_, k_.iv, rec.data(), kTotal);
        }
        if (!write_ && recs_.size() > 1)
            gmtls::record_mac_received_batch(&c_, checks_.data(), checks_.size());
        for (auto& rec : recs_) {
            if (!write_ && recs_.size() == 1)
                gmtls::hmac_sm3_cbc_record(c_.mac, k_.header, rec.data(), kChunk, kTotal, mac_);
            benchmark::DoNotOptimize(rec.data());
        }
        benchmark::DoNotOptimize(mac_);
    }

private:
    static constexpr size_t kTotal = kChunk + 32 + 16;
    bool write_;
    record_keys k_;
    gmtls::record_crypto c_;
    std::vector<std::vector<uint8_t>> recs_;
    std::vector<gmtls::record_cbc_job> jobs_;
    std::vector<gmtls::record_mac_job> macs_;
    std::vector<gmtls::cbc_record_mac_job> checks_;
    uint8_t mac_[32] = {};
};

// Records a batch holds when the sender writes kSendWrite bytes at once.
constexpr size_t kSendWrite = gmtls::kWriteBatchRecords * kChunk;

// The limit in MB per CPU second, measured where it is called: a bulk run
// measures it on its own side just before and after its transfer, so that a
// machine whose load changes moves both alike.
double limit_now(bool write, size_t records) {
    record_work w(write, records);
    const double start = cpu_seconds();
    double bytes = 0;
    while (cpu_seconds() - start < 0.05) {
        w.one();
        bytes += double(w.plain_bytes());
    }
    return bytes / (cpu_seconds() - start) / 1e6;
}

// The serial and the lanes limits of one side, taken together.
struct side_limits {
    double serial = 0, lanes = 0;
    static side_limits now(bool write) {
        return {limit_now(write, 1), limit_now(write, gmtls::kWriteBatchRecords)};
    }
    void average_with(const side_limits& later) {
        serial = (serial + later.serial) / 2;
        lanes = (lanes + later.lanes) / 2;
    }
};

void record_limit(benchmark::State& state, bool write, size_t records) {
    record_work w(write, records);
    for (auto _ : state)
        w.one();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w.plain_bytes()));
}
// Serial and in lanes side by side, so a changing load falls on both.
void BM_RecordSendLimit(benchmark::State& state) {
    record_limit(state, true, 1);
}
void BM_RecordSendLanesLimit(benchmark::State& state) {
    record_limit(state, true, gmtls::kWriteBatchRecords);
}
void BM_RecordReceiveLimit(benchmark::State& state) {
    record_limit(state, false, 1);
}
void BM_RecordReceiveLanesLimit(benchmark::State& state) {
    record_limit(state, false, gmtls::kWriteBatchRecords);
}
BENCHMARK(BM_RecordSendLimit)->MinTime(1.0);
BENCHMARK(BM_RecordSendLanesLimit)->MinTime(1.0);
BENCHMARK(BM_RecordReceiveLimit)->MinTime(1.0);
BENCHMARK(BM_RecordReceiveLanesLimit)->MinTime(1.0);

// ---- bulk ----

// Records sealed ahead, for the receive-side runs: the receiver must never wait
// for a sender that is slower than itself (CBC encryption is serial, so every
// sender is), or its own rate would not show.
constexpr int kSealedRecords = 8192;  // 128 MiB

std::vector<uint8_t> seal_ahead(gmtls::SSL* s, const std::vector<uint8_t>& data) {
    BIO* mem = BIO_new(BIO_s_mem());
    BIO* socket_bio = gmtls::SSL_get_rbio(s);
    gmtls::SSL_set_bio(s, socket_bio, mem);
    for (int i = 0; i < kSealedRecords; ++i)
        must(gm_flavour::write(s, data.data(), data.size()) == data.size(), "seal ahead");
    char* p = nullptr;
    long n = BIO_get_mem_data(mem, &p);
    std::vector<uint8_t> sealed(p, p + n);
    gmtls::SSL_set_bio(s, socket_bio, socket_bio);
    return sealed;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// One direction of one GM connection. A send-side run has the sender seal and
// write as it goes, kSendWrite bytes per write as the tunnel writes (the
// receiver keeps up); a receive-side run has the sender's records sealed ahead
// and written raw. The measured side's bytes per second of its own CPU time is
// the figure, beside its limits: in lanes (sending) and serial.
void BM_GmBulk(benchmark::State& state, bool client_sends, bool receive_side) {
    gmtls::SSL_CTX* sctx = gm_server_ctx(false);
    gmtls::SSL_CTX* cctx = gm_client_ctx("ECC-SM4-SM3", false);
    std::vector<uint8_t> data(kSendWrite);
    RAND_bytes(data.data(), int(data.size()));
    // Sealed ahead a record per write: the receiver's work is the same.
    const std::vector<uint8_t> record_data(data.begin(), data.begin() + kChunk);
    server_process server([&](int fd, int report_fd) {
        gmtls::SSL* s = gm_flavour::make(sctx, fd);
        std::vector<uint8_t> buf(kChunk);
        double moved = 0, cpu = 0, user = 0;
        side_limits limit;
        if (gm_flavour::accept(s) == 1) {
            std::vector<uint8_t> sealed;
            if (!client_sends && receive_side)
                sealed = seal_ahead(s, record_data);
            // The server measures when it is the side measured.
            const bool measured = client_sends == receive_side;
            if (measured)
                limit = side_limits::now(!client_sends);
            const double start = cpu_seconds(), user_start = user_seconds();
            if (!sealed.empty()) {
                if (write_all(fd, sealed.data(), sealed.size()))
                    moved = double(sealed.size());
            } else {
                for (;;) {
                    size_t n = client_sends ? gm_flavour::read(s, buf.data(), buf.size())
                                            : gm_flavour::write(s, data.data(), data.size());
                    if (n == 0)
                        break;
                    moved += double(n);
                }
            }
            cpu = cpu_seconds() - start;
            user = user_seconds() - user_start;
            if (measured)
                limit.average_with(side_limits::now(!client_sends));
        }
        send_report(report_fd, moved, cpu, user, limit.lanes, limit.serial);
        gm_flavour::free(s);
    });
    int fd = connect_loopback(server.port());
    gmtls::SSL* c = gm_flavour::make(cctx, fd);
    must(gm_flavour::connect(c) == 1, "bulk handshake");
    std::vector<uint8_t> sealed;
    if (client_sends && receive_side)
        sealed = seal_ahead(c, record_data);
    // A sending client moves a whole write per iteration.
    const size_t per_iteration = client_sends && !receive_side ? kSendWrite : kChunk;
    std::vector<uint8_t> got(kChunk);
    size_t sealed_at = 0;
    const bool client_measured = client_sends != receive_side;
    side_limits limit;
    if (client_measured)
        limit = side_limits::now(client_sends);
    const double start = cpu_seconds(), user_start = user_seconds();
    for (auto _ : state) {
        if (!sealed.empty()) {
            // Whole records, in pieces of about a record each.
            const size_t n = std::min(sealed.size() - sealed_at, kChunk + 64);
            must(write_all(fd, sealed.data() + sealed_at, n), "raw write");
            sealed_at += n;
            continue;
        }
        size_t done = 0;
        while (done < per_iteration) {
            size_t n = client_sends ? gm_flavour::write(c, data.data() + done, per_iteration - done)
                                    : gm_flavour::read(c, got.data(), per_iteration - done);
            must(n > 0, "bulk transfer");
            done += n;
        }
    }
    if (!sealed.empty())
        must(write_all(fd, sealed.data() + sealed_at, sealed.size() - sealed_at), "raw write");
    const double client_cpu = cpu_seconds() - start, client_user = user_seconds() - user_start;
    if (client_measured)
        limit.average_with(side_limits::now(client_sends));
    const double bytes = double(state.iterations()) * double(per_iteration);
    gm_flavour::free(c);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    // The server's figure covers its loop only; a sending server also wrote
    // what was still in flight when the client left.
    server_report r = server.next_report();
    const double client_bytes = sealed.empty() ? bytes : double(sealed.size());
    const double rate = client_measured ? client_bytes / client_cpu / 1e6 : r.bytes / r.cpu / 1e6;
    const double user_rate =
        client_measured ? client_bytes / client_user / 1e6 : r.bytes / r.user / 1e6;
    state.SetBytesProcessed(int64_t(bytes));
    state.counters[receive_side ? "receiver_MB_per_cpu_s" : "sender_MB_per_cpu_s"] = rate;
    state.counters["MB_per_user_cpu_s"] = user_rate;
    state.counters["limit_MB_per_cpu_s"] = client_measured ? limit.lanes : r.limit;
    state.counters["serial_limit_MB_per_cpu_s"] = client_measured ? limit.serial : r.serial_limit;
    gmtls::SSL_CTX_free(cctx);
    gmtls::SSL_CTX_free(sctx);
}
BENCHMARK_CAPTURE(BM_GmBulk, send_client_to_server, true, false)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_GmBulk, send_server_to_client, false, false)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(BM_GmBulk, receive_client_to_server, true, true)
    ->UseRealTime()
    ->Iterations(kSealedRecords);
BENCHMARK_CAPTURE(BM_GmBulk, receive_server_to_client, false, true)
    ->UseRealTime()
    ->Iterations(kSealedRecords);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], kChildFlag) == 0) {
        for (const first_row& row : kFirstRows) {
            if (strcmp(row.name, argv[2]) == 0)
                return first_connection_child(row, atoi(argv[3]), argv[4]);
        }
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    gmtls::gmc::init();
    benchmark::Initialize(&argc, argv);
    gm_bench::collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& chosen = gmtls::record_crypto_chosen();
    printf("\nrecord layer: SM4-CBC decryption by %s, encryption by OpenSSL (%s); HMAC-SM3 "
           "of sent records by %s (%s), of received records by ours (constant time, %s)\n",
           chosen.gcrypt_sm4_decrypt ? "libgcrypt" : "OpenSSL",
           chosen.sm4_lanes_encrypt ? "batches in lanes on AES-NI and AVX2" : "no lanes",
           chosen.gcrypt_sm3_mac ? "libgcrypt" : "ours",
           chosen.sm3_lanes_mac ? "batches by ours in AVX2 lanes" : "no lanes",
           chosen.sm3_lanes_mac ? "records read together in AVX2 lanes" : "no lanes");
    gm_bench::print_header();
    gm_bench::print_ratio("GM ECC-SM4-SM3 handshakes/s vs TLS 1.2 ECDHE-ECDSA",
                reporter.figure("BM_GmHandshake/ECC_SM4_SM3/", "handshakes/s"),
                reporter.figure("BM_TlsHandshake/ECDHE_ECDSA_P256/", "handshakes/s"), "hs/s", 1.0);
    gm_bench::print_ratio("  the same, first connection (nothing reused)",
                reporter.figure("BM_GmHandshake/ECC_SM4_SM3_cold", "handshakes/s"),
                reporter.figure("BM_TlsHandshake/ECDHE_ECDSA_P256/", "handshakes/s"), "hs/s", 0.0);
    gm_bench::print_ratio("GM ECDHE-SM4-SM3 mutual vs TLS 1.2 mutual",
                reporter.figure("BM_GmHandshake/ECDHE_SM4_SM3_mutual/", "handshakes/s"),
                reporter.figure("BM_TlsHandshake/ECDHE_ECDSA_P256_mutual", "handshakes/s"), "hs/s",
                0.0);
    gm_bench::print_ratio("  the same, first connection (nothing reused)",
                reporter.figure("BM_GmHandshake/ECDHE_SM4_SM3_mutual_cold", "handshakes/s"),
                reporter.figure("BM_TlsHandshake/ECDHE_ECDSA_P256_mutual", "handshakes/s"), "hs/s",
                0.0);
    // A fresh process's first handshake, less the same child's bare start.
    auto first_us = [&](const std::string& row) {
        return reporter.figure("BM_FirstConnections", row + "_less_bare_us");
    };
    auto per_s = [](double us) { return us > 0 ? 1e6 / us : 0; };
    printf("fresh process, median ms: GM ECC %.2f (bare start %.2f), GM ECDHE mutual %.2f (%.2f), "
           "TLS 1.2 %.2f (%.2f), TLS 1.2 mutual %.2f (%.2f)\n",
           reporter.figure("BM_FirstConnections", "gm_ecc_us") / 1e3,
           reporter.figure("BM_FirstConnections", "gm_ecc_bare_us") / 1e3,
           reporter.figure("BM_FirstConnections", "gm_mutual_us") / 1e3,
           reporter.figure("BM_FirstConnections", "gm_mutual_bare_us") / 1e3,
           reporter.figure("BM_FirstConnections", "tls_us") / 1e3,
           reporter.figure("BM_FirstConnections", "tls_bare_us") / 1e3,
           reporter.figure("BM_FirstConnections", "tls_mutual_us") / 1e3,
           reporter.figure("BM_FirstConnections", "tls_mutual_bare_us") / 1e3);
    // Against the repeat handshakes timed in the same rounds.
    gm_bench::print_ratio_at_most("GM ECC fresh process's first handshake vs a repeat one",
                                  first_us("gm_ecc"),
                                  reporter.figure("BM_FirstConnections", "gm_ecc_repeat_us"),
                                  "us", 2.5);
    gm_bench::print_ratio_at_most("GM ECDHE mutual, the same", first_us("gm_mutual"),
                                  reporter.figure("BM_FirstConnections", "gm_mutual_repeat_us"),
                                  "us", 2.5);
    // The client's own CPU time, which a loaded machine moves less than the wall clock.
    auto first_cpu_us = [&](const std::string& row) {
        return reporter.figure("BM_FirstConnections", row + "_cpu_less_bare_us");
    };
    gm_bench::print_ratio("  GM ECC, in the client's CPU time", first_cpu_us("gm_ecc"),
                          reporter.figure("BM_FirstConnections", "gm_ecc_repeat_cpu_us"), "us", 0);
    gm_bench::print_ratio("  GM ECDHE mutual, in the client's CPU time", first_cpu_us("gm_mutual"),
                          reporter.figure("BM_FirstConnections", "gm_mutual_repeat_cpu_us"), "us",
                          0);
    gm_bench::print_ratio("GM ECC first connections/s vs TLS 1.2's (fresh processes)",
                          per_s(first_us("gm_ecc")), per_s(first_us("tls")), "hs/s", 1.0);
    gm_bench::print_ratio("GM ECDHE mutual first connections/s vs TLS 1.2 mutual's",
                          per_s(first_us("gm_mutual")), per_s(first_us("tls_mutual")),
                          "hs/s", 1.0);
    gm_bench::print_ratio("  GM ECC, in the client's CPU time", per_s(first_cpu_us("gm_ecc")),
                          per_s(first_cpu_us("tls")), "hs/s", 0);
    gm_bench::print_ratio("  GM ECDHE mutual, in the client's CPU time",
                          per_s(first_cpu_us("gm_mutual")), per_s(first_cpu_us("tls_mutual")),
                          "hs/s", 0);
    printf("record layer limits: send %.1f MB/s serial, %.1f MB/s in lanes (%zu records a "
           "batch), receive %.1f MB/s serial, %.1f MB/s in lanes\n(the runs below measure their "
           "own side's limits around each transfer)\n",
           reporter.figure("BM_RecordSendLimit", "bytes_per_second") / 1e6,
           reporter.figure("BM_RecordSendLanesLimit", "bytes_per_second") / 1e6,
           gmtls::kWriteBatchRecords,
           reporter.figure("BM_RecordReceiveLimit", "bytes_per_second") / 1e6,
           reporter.figure("BM_RecordReceiveLanesLimit", "bytes_per_second") / 1e6);
    for (const char* way : {"client_to_server", "server_to_client"}) {
        for (const char* side : {"send", "receive"}) {
            const std::string run = std::string("BM_GmBulk/") + side + "_" + way;
            const bool send = side[0] == 's';
            gm_bench::print_ratio(
                std::string(side) + " side, CPU MB/s vs its limit, " + way,
                reporter.figure(run, send ? "sender_MB_per_cpu_s" : "receiver_MB_per_cpu_s"),
                reporter.figure(run, "limit_MB_per_cpu_s"), "MB/s", 0.85);
            gm_bench::print_ratio("  the same, user-space CPU only (no kernel TCP work)",
                                  reporter.figure(run, "MB_per_user_cpu_s"),
                                  reporter.figure(run, "limit_MB_per_cpu_s"), "MB/s", 0);
            gm_bench::print_ratio(
                std::string("  ") + side + " side vs the serial SM4-CBC + HMAC-SM3 limit",
                reporter.figure(run, send ? "sender_MB_per_cpu_s" : "receiver_MB_per_cpu_s"),
                reporter.figure(run, "serial_limit_MB_per_cpu_s"), "MB/s", send ? 1.5 : 0);
        }
        printf("  (%.1f MB/s on the wire, both ends working)\n",
               reporter.figure(std::string("BM_GmBulk/send_") + way, "bytes_per_second") / 1e6);
    }
    benchmark::Shutdown();
    return 0;
}
