// The added SM4 core, SMS4-CBC, SMS4-GCM and SMS4-CCM against OpenSSL 3's SM4
// (ECB, CBC, CTR) at 16 B, 1 KiB and 16 KiB; our SM2 sign, verify, encrypt,
// decrypt, key agreement and key generation against OpenSSL's SM2 and OpenSSL's
// ECDSA P-256, with the ratios against the goals at the end.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <vector>

#include "gm/evp.h"
#include "gm/objects.h"
#include "gm/ossl_ptr.h"
#include "gm/sm2.h"
#include "gm/sm2_core.h"
#include "gm/sm2_kap.h"
#include "ratio_report.h"
#include "gm/sms4.h"
#include "gm/sms4_lanes.h"
#include "gm/sm3.h"
#include "gm/sm3_lanes.h"

namespace {

// Also called by the initialisers of the namespace-scope constants, so it first runs before main.
// Those keys, IVs and messages differ between processes but stay fixed within one.
std::vector<unsigned char> random_bytes(size_t n) {
    std::vector<unsigned char> b(n);
    RAND_bytes(b.data(), int(n));
    return b;
}

const std::vector<unsigned char> kKey = random_bytes(16);
const std::vector<unsigned char> kIv = random_bytes(16);

// All three sizes are multiples of the 16-byte block. The core loop steps by whole blocks and the
// stream ciphers run without padding, so another size must keep to this.
void sizes(benchmark::internal::Benchmark* b) { b->Arg(16)->Arg(1024)->Arg(16384); }

// Encrypts the buffer in place, so each iteration's output is the next one's input. The key
// schedule is computed once, outside the timing; at 1024 bytes an iteration is 64 single-block
// calls.
void BM_Sm4Core(benchmark::State& state) {
    size_t len = size_t(state.range(0));
    std::vector<unsigned char> buf = random_bytes(len);
    uint32_t rk[gm::SMS4_NUM_ROUNDS];
    gm::sms4_set_encrypt_key(rk, kKey.data());
    for (auto _ : state) {
        for (size_t off = 0; off < len; off += 16)
            gm::sms4_encrypt(buf.data() + off, buf.data() + off, rk);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}
BENCHMARK(BM_Sm4Core)->Apply(sizes);

// One keyed context, a fresh IV per message (for the chaining modes), one update.
void run_stream_cipher(benchmark::State& state, const EVP_CIPHER* cipher, bool has_iv) {
    size_t len = size_t(state.range(0));
    std::vector<unsigned char> in = random_bytes(len), out(len + 16);
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // Cipher and key are set here, outside the timed loop. The init inside the loop passes null
    // for both, which keeps the key schedule and only restarts the chain from kIv.
    EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, kKey.data(), has_iv ? kIv.data() : nullptr);
    // The loop never calls a final step. With padding off and whole blocks as input, the update
    // alone produces the complete output.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int n = 0;
    for (auto _ : state) {
        if (has_iv)
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, kIv.data());
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), int(len));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

void BM_OpenSsl_Sm4Ecb(benchmark::State& s) { run_stream_cipher(s, EVP_get_cipherbyname("SM4-ECB"), false); }
void BM_OpenSsl_Sm4Cbc(benchmark::State& s) { run_stream_cipher(s, EVP_get_cipherbyname("SM4-CBC"), true); }
void BM_OpenSsl_Sm4Ctr(benchmark::State& s) { run_stream_cipher(s, EVP_get_cipherbyname("SM4-CTR"), true); }
// Shares the loop and IV handling with the OpenSSL modes, so the CBC figures differ only by the
// cipher implementation behind the EVP interface.
void BM_Sms4Cbc(benchmark::State& s) { run_stream_cipher(s, gm::EVP_sms4(), true); }
BENCHMARK(BM_OpenSsl_Sm4Ecb)->Apply(sizes);
BENCHMARK(BM_OpenSsl_Sm4Cbc)->Apply(sizes);
BENCHMARK(BM_OpenSsl_Sm4Ctr)->Apply(sizes);
BENCHMARK(BM_Sms4Cbc)->Apply(sizes);

// SM4-CBC of `lanes` independent 16 KiB chains at once, each with its own IV,
// one block of every lane per step; the bytes counted are all lanes' together.
void BM_Sm4CbcLanes(benchmark::State& state) {
    // Tested before any lane function is called, so a machine lacking the instructions reports a
    // skipped run.
    if (!gm::sms4_lanes_available()) {
        state.SkipWithError("no AES-NI and AVX2");
        return;
    }
    const size_t lanes = size_t(state.range(0)), len = 16384;
    std::vector<std::vector<unsigned char>> bufs(lanes);
    std::vector<unsigned char*> data(lanes);
    // One flat array holds all IVs; the cast below views it as rows of 16 bytes, so lane i starts
    // at byte 16 * i.
    std::vector<unsigned char> ivs = random_bytes(16 * lanes);
    for (size_t i = 0; i < lanes; ++i) {
        bufs[i] = random_bytes(len);
        // Taken after the assignment, which replaces the vector's storage; a pointer taken earlier
        // would not refer to the filled buffer.
        data[i] = bufs[i].data();
    }
    uint32_t rk[gm::SMS4_NUM_ROUNDS];
    gm::sms4_lanes_set_key(rk, kKey.data());
    for (auto _ : state) {
        // The last argument counts blocks per lane, not bytes: 16384 / 16 = 1024. The buffers in
        // data serve as both input and output.
        gm::sms4_cbc_encrypt_lanes(rk, data.data(), reinterpret_cast<unsigned char (*)[16]>(ivs.data()),
                                   lanes, len / 16);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len * lanes));
}
BENCHMARK(BM_Sm4CbcLanes)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16);

// SM3 compression of 16 KiB: our block function, then `lanes` messages side
// by side in eight lanes (the unused ones idle); all lanes' bytes counted.
void BM_Sm3Compress(benchmark::State& state) {
    std::vector<unsigned char> buf = random_bytes(16384);
    gm::sm3_state st;
    gm::sm3_state_init(&st);
    for (auto _ : state) {
        // The state carries over from one iteration to the next, as within one long message, so
        // only compression is timed, with no padding or final step. Each call handles 16384 / 64 =
        // 256 blocks.
        gm::sm3_compress(&st, buf.data(), buf.size() / 64);
        benchmark::DoNotOptimize(st);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_Sm3Compress);

void BM_Sm3CompressLanes(benchmark::State& state) {
    const size_t lanes = size_t(state.range(0)), len = 16384;
    // Eight separate buffers with the same random content, since the vector constructor copies one
    // value into each element.
    std::vector<std::vector<unsigned char>> bufs(gm::SM3_LANES, random_bytes(len));
    gm::sm3_lanes_state st{};
    for (auto _ : state) {
        for (size_t at = 0; at < len; at += 64) {
            const uint8_t* in[gm::SM3_LANES];
            for (size_t l = 0; l < gm::SM3_LANES; ++l)
                in[l] = bufs[l < lanes ? l : 0].data() + at;
            gm::sm3_lanes_compress(&st, in);
        }
        benchmark::DoNotOptimize(st);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len * lanes));
}
BENCHMARK(BM_Sm3CompressLanes)->Arg(1)->Arg(2)->Arg(4)->Arg(8);

// A sealed message per iteration: IV, 13 bytes of AAD, the data, the tag.
void BM_Sms4Gcm(benchmark::State& state) {
    size_t len = size_t(state.range(0));
    std::vector<unsigned char> in = random_bytes(len), out(len), aad = random_bytes(13);
    unsigned char tag[16];
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    EVP_EncryptInit_ex(ctx.get(), gm::EVP_sms4_gcm(), nullptr, kKey.data(), nullptr);
    int n = 0;
    for (auto _ : state) {
        // Only the IV is given, which starts a new message under the key already set.
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, kIv.data());
        // A null output marks the input as AAD, which has to go in before any data.
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size()));
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), int(len));
        // The tag is complete only after the final call, so the order of these two lines matters.
        EVP_EncryptFinal_ex(ctx.get(), out.data(), &n);
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}
BENCHMARK(BM_Sms4Gcm)->Apply(sizes);

void BM_Sms4Ccm(benchmark::State& state) {
    size_t len = size_t(state.range(0));
    std::vector<unsigned char> in = random_bytes(len), out(len), aad = random_bytes(13);
    unsigned char tag[16];
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    EVP_EncryptInit_ex(ctx.get(), gm::EVP_sms4_ccm(), nullptr, nullptr, nullptr);
    // The nonce and tag lengths are set before the key. A 12-byte nonce leaves 15 - 12 = 3 bytes
    // for CCM's length field, so a message may reach 16777215 bytes, well above the 16384 used
    // here. Only the first 12 bytes of kIv are then used.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, nullptr);
    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, kKey.data(), nullptr);
    int n = 0;
    for (auto _ : state) {
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, kIv.data());
        // With input and output both null, this declares the total data length. CCM authenticates
        // that length in its first block, so it must be known before the AAD.
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, nullptr, int(len));
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size()));
        // CCM takes the whole message in a single update, after which the tag can be read; hence
        // no final call, unlike the GCM run.
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), int(len));
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}
BENCHMARK(BM_Sms4Ccm)->Apply(sizes);

// ---- SM2: ours, OpenSSL's SM2 and OpenSSL's ECDSA P-256 as the yardstick ----
//
// Every signing and verification run starts from the message, as TLS does:
// ours computes Z and e = SM3(Z || message) and signs e; OpenSSL's SM2 runs its
// digest-sign with the default id; P-256 its digest-sign with SHA-256. Each
// run builds its contexts afresh, the same for all three.

EVP_PKEY* bench_key() {
    // Created on the first call and kept until the process ends, so callers must not free it. Our
    // SM2 sign, verify, encrypt and decrypt runs and OpenSSL's all work with this same pair.
    static EVP_PKEY* const key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    return key;
}

EVP_PKEY* p256_key() {
    static EVP_PKEY* const key = EVP_EC_gen("P-256");
    return key;
}

const std::vector<unsigned char> kMessage = random_bytes(32);
const std::vector<unsigned char> kPremaster = random_bytes(48);

std::vector<unsigned char> z_digest(EVP_PKEY* key) {
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    unsigned char e[32];
    // Passing the key to the init is what puts Z ahead of the message in the hash. The signing and
    // verifying benchmarks call this inside their timed loops.
    gm::EVP_DigestInit_ext(md.get(), EVP_sm3(), nullptr, key);
    EVP_DigestUpdate(md.get(), kMessage.data(), kMessage.size());
    EVP_DigestFinal_ex(md.get(), e, nullptr);
    return std::vector<unsigned char>(e, e + 32);
}

// A digest-sign or digest-verify start; the SM2 one with the default id.
EvpMdCtxPtr digest_start(EVP_PKEY* key, const EVP_MD* md, bool sign, bool sm2_id) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (sign)
        EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key);
    else
        EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key);
    // pctx exists only after the init above and belongs to ctx, so it is not freed here. The id
    // must be set before any message bytes are hashed, since Z, which depends on it, comes first.
    if (sm2_id)
        EVP_PKEY_CTX_set1_id(pctx, gm::SM2_DEFAULT_USER_ID, 16);
    return ctx;
}

std::vector<unsigned char> library_signature(EVP_PKEY* key, const EVP_MD* md, bool sm2_id) {
    EvpMdCtxPtr ctx = digest_start(key, md, true, sm2_id);
    // Enough for a DER signature over a 256-bit curve: two integers of at most 2 + 33 bytes and a
    // 2-byte header make 72. The call replaces len with the real size, to which the vector is then
    // cut.
    std::vector<unsigned char> sig(80);
    size_t len = sig.size();
    EVP_DigestSign(ctx.get(), sig.data(), &len, kMessage.data(), kMessage.size());
    sig.resize(len);
    return sig;
}

void BM_Sm2Sign(benchmark::State& state) {
    EVP_PKEY* key = bench_key();
    unsigned char sig[80];
    for (auto _ : state) {
        std::vector<unsigned char> e = z_digest(key);
        // Reset on every run because len is passed by pointer as the capacity and may come back as
        // the signature's length.
        size_t len = sizeof(sig);
        gm::pkey_ec_sign(key, sig, &len, e.data(), e.size());
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(BM_Sm2Sign);

void BM_Sm2Verify(benchmark::State& state) {
    EVP_PKEY* key = bench_key();
    // OpenSSL makes the signature once, outside the timing. For ours to accept it, z_digest must
    // yield the same hash as OpenSSL's digest-sign with the default id.
    std::vector<unsigned char> sig = library_signature(key, EVP_sm3(), true);
    for (auto _ : state) {
        std::vector<unsigned char> e = z_digest(key);
        benchmark::DoNotOptimize(gm::pkey_ec_verify(key, sig.data(), sig.size(), e.data(), e.size()));
    }
}
BENCHMARK(BM_Sm2Verify);

void library_sign(benchmark::State& state, EVP_PKEY* key, const EVP_MD* md, bool sm2_id) {
    unsigned char sig[80];
    for (auto _ : state) {
        EvpMdCtxPtr ctx = digest_start(key, md, true, sm2_id);
        size_t len = sizeof(sig);
        EVP_DigestSign(ctx.get(), sig, &len, kMessage.data(), kMessage.size());
        benchmark::DoNotOptimize(sig);
    }
}

void library_verify(benchmark::State& state, EVP_PKEY* key, const EVP_MD* md, bool sm2_id) {
    std::vector<unsigned char> sig = library_signature(key, md, sm2_id);
    for (auto _ : state) {
        // A context serves one verification, so each run builds its own and its setup is part of
        // the measured time.
        EvpMdCtxPtr ctx = digest_start(key, md, false, sm2_id);
        benchmark::DoNotOptimize(EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                                                  kMessage.data(), kMessage.size()));
    }
}

void BM_OpenSsl_Sm2Sign(benchmark::State& s) { library_sign(s, bench_key(), EVP_sm3(), true); }
void BM_OpenSsl_Sm2Verify(benchmark::State& s) { library_verify(s, bench_key(), EVP_sm3(), true); }
void BM_OpenSsl_P256Sign(benchmark::State& s) { library_sign(s, p256_key(), EVP_sha256(), false); }
void BM_OpenSsl_P256Verify(benchmark::State& s) { library_verify(s, p256_key(), EVP_sha256(), false); }
BENCHMARK(BM_OpenSsl_Sm2Sign);
BENCHMARK(BM_OpenSsl_Sm2Verify);
BENCHMARK(BM_OpenSsl_P256Sign);
BENCHMARK(BM_OpenSsl_P256Verify);

std::vector<unsigned char> library_ciphertext() {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(bench_key(), nullptr));
    // Room for the DER ciphertext of 48 bytes: two coordinates of up to 35 bytes, a 34-byte hash
    // field, a 50-byte data field and a 3-byte header give at most 157.
    std::vector<unsigned char> out(200);
    size_t len = out.size();
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_encrypt(ctx.get(), out.data(), &len, kPremaster.data(), kPremaster.size());
    out.resize(len);
    return out;
}

// A 48-byte pre-master secret, as the ECC suites send it, encrypted or (from
// OpenSSL's ciphertext) decrypted; ours, or OpenSSL's with a fresh context.
void sm2_crypt(benchmark::State& state, bool encrypt, bool ours) {
    EVP_PKEY* key = bench_key();
    // Chosen once before timing. Ours decrypts OpenSSL's output too, so it has to accept the same
    // ciphertext encoding.
    const std::vector<unsigned char> in = encrypt ? kPremaster : library_ciphertext();
    unsigned char out[200];
    for (auto _ : state) {
        // Holds the capacity going in and the result's length coming out, so it starts afresh each
        // time.
        size_t len = sizeof(out);
        if (ours) {
            if (encrypt)
                gm::pkey_ec_encrypt(key, nullptr, out, &len, in.data(), in.size());
            else
                gm::pkey_ec_decrypt(key, nullptr, out, &len, in.data(), in.size());
        } else {
            // Freed at the end of this block, so creating and destroying the context counts
            // towards OpenSSL's time; our calls take the key directly.
            EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
            if (encrypt) {
                EVP_PKEY_encrypt_init(ctx.get());
                EVP_PKEY_encrypt(ctx.get(), out, &len, in.data(), in.size());
            } else {
                EVP_PKEY_decrypt_init(ctx.get());
                EVP_PKEY_decrypt(ctx.get(), out, &len, in.data(), in.size());
            }
        }
        benchmark::DoNotOptimize(out);
    }
}
void BM_Sm2Encrypt(benchmark::State& s) { sm2_crypt(s, true, true); }
void BM_Sm2Decrypt(benchmark::State& s) { sm2_crypt(s, false, true); }
void BM_OpenSsl_Sm2Encrypt(benchmark::State& s) { sm2_crypt(s, true, false); }
void BM_OpenSsl_Sm2Decrypt(benchmark::State& s) { sm2_crypt(s, false, false); }
BENCHMARK(BM_Sm2Encrypt);
BENCHMARK(BM_Sm2Decrypt);
BENCHMARK(BM_OpenSsl_Sm2Encrypt);
BENCHMARK(BM_OpenSsl_Sm2Decrypt);

// Key generation: a fresh pair per run (an ECDHE suite's ephemeral key).
void BM_Sm2KeyGen(benchmark::State& state) {
    // The public key is an uncompressed point: one format byte and two 32-byte coordinates, 65 in
    // all. This run produces raw bytes, while the OpenSSL ones build and free a whole EVP_PKEY per
    // iteration.
    unsigned char d[32], pub[65];
    for (auto _ : state) {
        gm::sm2::generate_key(d, pub);
        benchmark::DoNotOptimize(pub);
    }
}
BENCHMARK(BM_Sm2KeyGen);

void BM_OpenSsl_Sm2KeyGen(benchmark::State& state) {
    for (auto _ : state)
        EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
}
BENCHMARK(BM_OpenSsl_Sm2KeyGen);

void BM_OpenSsl_P256KeyGen(benchmark::State& state) {
    for (auto _ : state)
        EvpPkeyPtr key(EVP_EC_gen("P-256"));
}
BENCHMARK(BM_OpenSsl_P256KeyGen);

// The caller owns the returned certificate; agreement_parties hands it to an X509Ptr.
X509* self_signed(EVP_PKEY* key) {
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    // The two -1 values mean that the text's length is measured and the entry is appended; the 0
    // starts a new name component.
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    gm::EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key);
    // The signature covers the encoded certificate body, so the names and the public key have to
    // be in place by now.
    X509_sign_ctx(cert, md.get());
    return cert;
}

// The parties of one key agreement: static and ephemeral keys of both ends.
struct agreement_parties {
    EvpPkeyPtr own{EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")};
    EvpPkeyPtr peer{EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")};
    EvpPkeyPtr own_eph{EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")};
    EvpPkeyPtr peer_eph{EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")};
    // Members are initialised in declaration order, and these certificates are signed with own and
    // peer. Moving them above the keys would sign with pointers not yet set.
    X509Ptr own_cert{self_signed(own.get())}, peer_cert{self_signed(peer.get())};
    unsigned char point[65];
    size_t point_len = 0;
    agreement_parties() {
        // The peer's ephemeral key is needed as an encoded point, the form in which
        // SM2_compute_key takes it.
        EVP_PKEY_get_octet_string_param(peer_eph.get(), "pub", point, sizeof(point), &point_len);
    }
};

// The 48-byte ECDHE pre-master secret of one side.
void BM_Sm2KeyAgreement(benchmark::State& state) {
    agreement_parties p;
    // Holds raw pointers into p, which is declared first and so outlives it. All keys and
    // certificates are made before the loop; only the agreement is timed.
    gm::sm2_kap_connection s{p.own_cert.get(), p.own.get(), p.peer_cert.get(), 1};
    unsigned char out[48];
    for (auto _ : state)
        benchmark::DoNotOptimize(gm::SM2_compute_key(s, p.own_eph.get(), p.point, p.point_len, out));
}
BENCHMARK(BM_Sm2KeyAgreement);

// The same agreement point on OpenSSL's SM2 curve arithmetic (OpenSSL has no
// SM2 key agreement of its own): V = [d + x̄1 r](P_B + [x̄2]R_B).
BignumPtr private_number(EVP_PKEY* key) {
    // Starting from null makes OpenSSL allocate the number, which the returned BignumPtr then
    // owns.
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(key, "priv", &d);
    return BignumPtr(d);
}

// Stops at the encoded point V and derives no key from it, whereas BM_Sm2KeyAgreement goes on to
// 48 bytes of output. The yardstick therefore covers less work.
void BM_OpenSsl_Sm2KeyAgreementPoint(benchmark::State& state) {
    agreement_parties p;
    EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
    BnCtxPtr bn(BN_CTX_new());
    BignumPtr d = private_number(p.own.get()), r = private_number(p.own_eph.get());
    unsigned char own_point[65], peer_static[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(p.own_eph.get(), "pub", own_point, sizeof own_point, &len);
    EVP_PKEY_get_octet_string_param(p.peer.get(), "pub", peer_static, sizeof peer_static, &len);
    // Belongs to the group and must not be freed.
    const BIGNUM* n = EC_GROUP_get0_order(group.get());
    for (auto _ : state) {
        EcPointPtr ra(EC_POINT_new(group.get())), rb(EC_POINT_new(group.get())),
            pb(EC_POINT_new(group.get()));
        // Decoding is inside the loop, so its cost, including OpenSSL's check that each point lies
        // on the curve, is part of every run.
        EC_POINT_oct2point(group.get(), ra.get(), own_point, 65, bn.get());
        EC_POINT_oct2point(group.get(), rb.get(), p.point, 65, bn.get());
        EC_POINT_oct2point(group.get(), pb.get(), peer_static, 65, bn.get());
        BignumPtr x1(BN_new()), x2(BN_new()), t(BN_new());
        EC_POINT_get_affine_coordinates(group.get(), ra.get(), x1.get(), nullptr, bn.get());
        EC_POINT_get_affine_coordinates(group.get(), rb.get(), x2.get(), nullptr, bn.get());
        // Computes x̄ = 2^127 + (x mod 2^127): the mask keeps bits 0 to 126, then bit 127 is set.
        // For example, x = 2^200 + 5 becomes 2^127 + 5. If x is already too short to mask, it
        // stays unchanged, which is the same remainder.
        for (BIGNUM* x : {x1.get(), x2.get()}) {
            BN_mask_bits(x, 127);
            BN_set_bit(x, 127);
        }
        // Together with the next line this gives t = (x̄1 * r + d) mod n. Reducing by the group
        // order does not change the resulting point.
        BN_mod_mul(t.get(), x1.get(), r.get(), n, bn.get());
        BN_mod_add(t.get(), t.get(), d.get(), n, bn.get());
        // From here rb is overwritten in place: first [x̄2]R_B, then P_B added, then the sum
        // multiplied by t. Its x coordinate therefore had to be read earlier. The null scalar
        // leaves out the generator term.
        EC_POINT_mul(group.get(), rb.get(), nullptr, rb.get(), x2.get(), bn.get());
        EC_POINT_add(group.get(), rb.get(), rb.get(), pb.get(), bn.get());
        EC_POINT_mul(group.get(), rb.get(), nullptr, rb.get(), t.get(), bn.get());
        unsigned char v[65];
        EC_POINT_point2oct(group.get(), rb.get(), POINT_CONVERSION_UNCOMPRESSED, v, 65, bn.get());
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_OpenSsl_Sm2KeyAgreementPoint);

// ECDH on P-256, the agreement of TLS 1.2's ECDHE-ECDSA suites.
void BM_OpenSsl_P256Ecdh(benchmark::State& state) {
    // Both pairs are generated outside the loop, as in the SM2 agreement runs, so key generation
    // is not counted. The 32-byte secret is the shared point's x coordinate.
    EvpPkeyPtr own(EVP_EC_gen("P-256")), peer(EVP_EC_gen("P-256"));
    unsigned char secret[32];
    for (auto _ : state) {
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
        size_t len = sizeof secret;
        EVP_PKEY_derive_init(ctx.get());
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get());
        EVP_PKEY_derive(ctx.get(), secret, &len);
        benchmark::DoNotOptimize(secret);
    }
}
BENCHMARK(BM_OpenSsl_P256Ecdh);

}  // namespace

int main(int argc, char** argv) {
    // Benchmarks are registered during static initialisation, but their bodies run only in
    // RunSpecifiedBenchmarks, so this call precedes all of them.
    gm::crypto_init();
    benchmark::Initialize(&argc, argv);
    gm_bench::collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Both names are lookup keys into the reporter and must match the registered benchmark names,
    // including the argument suffix where there is one, such as /8 or /16384. Renaming a benchmark
    // function means changing its rows here.
    struct comparison {
        const char* what;
        const char* ours;
        const char* yardstick;
        double goal;  // 0: for information
    };
    // A goal of 0.5 stands for half the yardstick's rate: 10000 of ours against 20000 of P-256
    // would just meet it.
    const comparison table[] = {
        {"SM2 sign/s vs ECDSA P-256 sign/s", "BM_Sm2Sign", "BM_OpenSsl_P256Sign", 0.5},
        {"SM2 verify/s vs ECDSA P-256 verify/s", "BM_Sm2Verify", "BM_OpenSsl_P256Verify", 0.5},
        {"SM2 sign/s vs OpenSSL's SM2", "BM_Sm2Sign", "BM_OpenSsl_Sm2Sign", 0},
        {"SM2 verify/s vs OpenSSL's SM2", "BM_Sm2Verify", "BM_OpenSsl_Sm2Verify", 0},
        {"SM2 encrypt/s vs OpenSSL's SM2", "BM_Sm2Encrypt", "BM_OpenSsl_Sm2Encrypt", 0},
        {"SM2 decrypt/s vs OpenSSL's SM2", "BM_Sm2Decrypt", "BM_OpenSsl_Sm2Decrypt", 0},
        {"SM2 key agreement/s vs OpenSSL's SM2 arithmetic", "BM_Sm2KeyAgreement",
         "BM_OpenSsl_Sm2KeyAgreementPoint", 0},
        {"SM2 key agreement/s vs P-256 ECDH/s", "BM_Sm2KeyAgreement", "BM_OpenSsl_P256Ecdh", 0},
        {"SM2 key generation/s vs OpenSSL's SM2", "BM_Sm2KeyGen", "BM_OpenSsl_Sm2KeyGen", 0},
        {"SM2 key generation/s vs P-256", "BM_Sm2KeyGen", "BM_OpenSsl_P256KeyGen", 0},
    };
    gm_bench::print_header();
    for (const comparison& c : table)
        gm_bench::print_ratio(c.what, reporter.figure(c.ours, "per_cpu_s"),
                              reporter.figure(c.yardstick, "per_cpu_s"), "op/s", c.goal);
    // The lanes against one chain at a time, for information.
    const comparison lanes[] = {
        {"SM4-CBC in 8 lanes vs OpenSSL's SM4-CBC", "BM_Sm4CbcLanes/8", "BM_OpenSsl_Sm4Cbc/16384", 0},
        {"SM4-CBC in 16 lanes vs OpenSSL's SM4-CBC", "BM_Sm4CbcLanes/16", "BM_OpenSsl_Sm4Cbc/16384",
         0},
        {"SM3 in 8 lanes vs our SM3", "BM_Sm3CompressLanes/8", "BM_Sm3Compress", 0},
    };
    // These figures come from SetBytesProcessed, so a lane run enters with the bytes of all its
    // lanes together. Dividing by 1e6 gives decimal megabytes. The SM4 rows use the 16384-byte
    // yardstick because each lane is that long.
    for (const comparison& c : lanes)
        gm_bench::print_ratio(c.what, reporter.figure(c.ours, "bytes_per_second") / 1e6,
                              reporter.figure(c.yardstick, "bytes_per_second") / 1e6, "MB/s",
                              c.goal);
    benchmark::Shutdown();
    return 0;
}
