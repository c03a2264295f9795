// The four GM suites, cipher-list strings, the server's choice and masks, and
// the pre-master secret of the ECDHE suites.
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "gm_crypto_ops.h"
#include "ssl_local.h"

namespace gmtls {
namespace {

constexpr SSL_CIPHER make_suite(const char* name, const char* stdname, uint32_t id, uint32_t mkey,
                                uint32_t enc) {
    return SSL_CIPHER{1,
                      name,
                      stdname,
                      id,
                      mkey,
                      SSL_aECDSA,
                      enc,
                      SSL_SM3,
                      kTls11Version,
                      kTls11Version,
                      0,
                      0,
                      SSL_HIGH | SSL_NOT_DEFAULT,
                      kGmSuiteFlags,
                      128,
                      128};
}

const SSL_CIPHER kSuites[] = {
    make_suite("ECDHE-SM1-SM3", "ECDHE_SM1_SM3", kSuiteEcdheSm1, SSL_kECDHE, SSL_SM1),
    make_suite("ECC-SM1-SM3", "ECC_SM1_SM3", kSuiteEccSm1, SSL_kRSA | SSL_kECDHE, SSL_SM1),
    make_suite("ECDHE-SM4-SM3", "ECDHE_SM4_SM3", kSuiteEcdheSm4, SSL_kECDHE, SSL_SMS4),
    make_suite("ECC-SM4-SM3", "ECC_SM4_SM3", kSuiteEccSm4, SSL_kRSA | SSL_kECDHE, SSL_SMS4),
};

// The order of "ALL" and "HIGH": forward-secret suites first, SM4 before SM1.
const uint32_t kDefaultOrder[] = {kSuiteEcdheSm4, kSuiteEcdheSm1, kSuiteEccSm4, kSuiteEccSm1};

struct cipher_alias {
    const char* name;
    uint32_t mkey;
    uint32_t auth;
    uint32_t strength;
    bool not_default;
};

// The words of cipher strings that can select a GM suite, and those that never do.
const cipher_alias kAliases[] = {
    {"ALL", 0, 0, 0, false},
    {"HIGH", 0, 0, SSL_HIGH, false},
    {"COMPLEMENTOFDEFAULT", 0, 0, 0, true},
    {"kRSA", SSL_kRSA, 0, 0, false},
    {"RSA", SSL_kRSA, 0, 0, false},
    {"aRSA", 0, SSL_aRSA, 0, false},
    {"kECDHE", SSL_kECDHE, 0, 0, false},
    {"kEECDH", SSL_kECDHE, 0, 0, false},
    {"ECDHE", SSL_kECDHE, 0, 0, false},
    {"EECDH", SSL_kECDHE, 0, 0, false},
    {"ECDH", SSL_kECDHE, 0, 0, false},
    {"aECDSA", 0, SSL_aECDSA, 0, false},
    {"ECDSA", 0, SSL_aECDSA, 0, false},
};
const char* const kEmptyAliases[] = {"COMPLEMENTOFALL", "MEDIUM", "LOW",   "eNULL",  "NULL",
                                     "aNULL",           "SSLv3",  "TLSv1", "TLSv1.2"};

bool alias_matches(const cipher_alias& a, const SSL_CIPHER* c) {
    if (a.mkey != 0 && (c->algorithm_mkey & a.mkey) == 0)
        return false;
    if (a.auth != 0 && (c->algorithm_auth & a.auth) == 0)
        return false;
    if (a.strength != 0 && (c->algo_strength & a.strength) == 0)
        return false;
    if (a.not_default && (c->algo_strength & SSL_NOT_DEFAULT) == 0)
        return false;
    return true;
}

bool word_known(const std::string& word) {
    for (const auto& s : kSuites)
        if (word == s.name)
            return true;
    for (const auto& a : kAliases)
        if (word == a.name)
            return true;
    for (const char* e : kEmptyAliases)
        if (word == e)
            return true;
    return false;
}

bool word_matches(const std::string& word, const SSL_CIPHER* c) {
    for (const auto& s : kSuites)
        if (word == s.name)
            return &s == c;
    for (const auto& a : kAliases)
        if (word == a.name)
            return alias_matches(a, c);
    return false;
}

struct list_entry {
    const SSL_CIPHER* c;
    bool active;
    bool killed;
};

// One rule of a cipher string: "A+B" selects what both A and B select; the
// prefix says what happens to it ('!' kill, '-' delete, '+' to the end, none add).
void apply_rule(std::vector<list_entry>* list, char op, const std::vector<std::string>& words) {
    for (const auto& w : words)
        if (!word_known(w))
            return;  // a rule with an unknown word is skipped whole
    std::vector<list_entry> keep, moved;
    for (list_entry e : *list) {
        bool match = true;
        for (const auto& w : words)
            match = match && word_matches(w, e.c);
        switch (op) {
            case '!':
                if (match)
                    e.active = false, e.killed = true;
                keep.push_back(e);
                break;
            case '-':
                if (match)
                    e.active = false;
                keep.push_back(e);
                break;
            case '+':
                (match && e.active ? moved : keep).push_back(e);
                break;
            default:
                if (match && !e.active && !e.killed) {
                    e.active = true;
                    moved.push_back(e);
                } else {
                    keep.push_back(e);
                }
                break;
        }
    }
    keep.insert(keep.end(), moved.begin(), moved.end());
    *list = keep;
}

}  // namespace

const SSL_CIPHER* ssl_cipher_by_id(uint32_t id) {
    for (const auto& s : kSuites)
        if (s.id == id)
            return &s;
    return nullptr;
}

bool ssl_is_gm_suite(uint32_t id) {
    return id == kSuiteEcdheSm1 || id == kSuiteEccSm1 || id == kSuiteEcdheSm4 || id == kSuiteEccSm4;
}

bool ssl_suite_is_ecc(const SSL_CIPHER* c) {
    return ((c->id & 0xffff) | 0x0010) == 0xE013;
}

const EVP_CIPHER* ssl_suite_cipher(const SSL_CIPHER* c) {
    if (c == nullptr)
        return nullptr;
    return c->algorithm_enc == SSL_SM1 ? gmc::sm1_cbc() : gmc::sm4_cbc();
}

bool ssl_cipher_available(const SSL_CIPHER* c) {
    return ssl_suite_cipher(c) != nullptr && gmc::sm3() != nullptr;
}

bool ssl_create_cipher_list(const char* str, std::vector<const SSL_CIPHER*>* out) {
    if (str == nullptr)
        return false;
    std::vector<list_entry> list;
    for (uint32_t id : kDefaultOrder) {
        const SSL_CIPHER* c = ssl_cipher_by_id(id);
        if (ssl_cipher_available(c))
            list.push_back({c, false, false});
    }
    std::string rules = str;
    if (rules.compare(0, 7, "DEFAULT") == 0)
        rules = "ALL:!COMPLEMENTOFDEFAULT:!eNULL" + rules.substr(7);
    size_t pos = 0;
    while (pos <= rules.size()) {
        size_t end = rules.find_first_of(": ,;", pos);
        if (end == std::string::npos)
            end = rules.size();
        std::string rule = rules.substr(pos, end - pos);
        pos = end + 1;
        if (rule.empty() || rule[0] == '@')
            continue;
        char op = 0;
        if (rule[0] == '!' || rule[0] == '-' || rule[0] == '+') {
            op = rule[0];
            rule.erase(0, 1);
        }
        std::vector<std::string> words;
        for (size_t p = 0; p <= rule.size();) {
            size_t q = rule.find('+', p);
            if (q == std::string::npos)
                q = rule.size();
            words.push_back(rule.substr(p, q - p));
            p = q + 1;
        }
        apply_rule(&list, op, words);
    }
    out->clear();
    for (const auto& e : list)
        if (e.active)
            out->push_back(e.c);
    return true;
}

int SSL_CTX_set_cipher_list(SSL_CTX* ctx, const char* str) {
    std::vector<const SSL_CIPHER*> list;
    if (!ssl_create_cipher_list(str, &list))
        return 0;
    ctx->cipher_list = list;
    if (list.empty()) {
        GM_ERR("SSL_CTX_set_cipher_list", SSL_R_NO_CIPHER_MATCH);
        return 0;
    }
    return 1;
}

void ssl_set_masks(SSL* s) {
    const CERT* c = s->cert;
    uint32_t mask_k = SSL_kECDHE, mask_a = 0;
    if (ssl_has_cert(c, SSL_PKEY_RSA)) {
        mask_k |= SSL_kRSA;
        mask_a |= SSL_aRSA;
    }
    if (ssl_has_cert(c, SSL_PKEY_ECC))
        mask_a |= SSL_aECDSA;
    if (s->handshake_type == HANDSHAKE_TYPE_SM2 && (c->pkeys[SSL_PKEY_SM2_ENC].x509 != nullptr ||
                                                    c->pkeys[SSL_PKEY_SM2_SIGN].x509 != nullptr)) {
        mask_k |= SSL_kRSA;
        mask_a |= SSL_aRSA | SSL_aECDSA;
    }
    s->hs.mask_k = mask_k;
    s->hs.mask_a = mask_a;
}

const SSL_CIPHER* ssl3_choose_cipher(SSL* s, const std::vector<const SSL_CIPHER*>& clnt,
                                     const std::vector<const SSL_CIPHER*>& srvr) {
    const bool server_pref = (s->options & SSL_OP_CIPHER_SERVER_PREFERENCE) != 0;
    const auto& prefer = server_pref ? srvr : clnt;
    const auto& allow = server_pref ? clnt : srvr;
    ssl_set_masks(s);
    for (const SSL_CIPHER* c : prefer) {
        if (ssl_is_gm_suite(c->id) != (s->handshake_type == HANDSHAKE_TYPE_SM2))
            continue;
        if (s->version < c->min_tls || s->version > c->max_tls)
            continue;
        if ((c->algorithm_mkey & s->hs.mask_k) == 0 || (c->algorithm_auth & s->hs.mask_a) == 0)
            continue;
        if ((c->algorithm_mkey & SSL_kECDHE) != 0 && tls1_shared_group(s, 0) == 0)
            continue;
        if (std::find(allow.begin(), allow.end(), c) != allow.end())
            return c;
    }
    return nullptr;
}

int ssl_check_srvr_sm2_cert_and_alg(X509* x, SSL* s) {
    const SSL_CIPHER* c = s->hs.new_cipher;
    if (c == nullptr || (c->algorithm_auth & SSL_aECDSA) == 0)
        return 1;
    if ((X509_get_key_usage(x) & KU_DIGITAL_SIGNATURE) != 0)
        return 1;
    GM_ERR("ssl_check_srvr_sm2_cert_and_alg", SSL_R_ECC_CERT_NOT_FOR_SIGNING);
    return 0;
}

int ssl_derive(SSL* s, const gmc::sm2_ephemeral* own_ephemeral, const uint8_t* peer_point,
               int gensecret) {
    if (own_ephemeral == nullptr || peer_point == nullptr) {
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, "ssl_derive", ERR_R_INTERNAL_ERROR);
        return 0;
    }
    const SSL_CIPHER* c = s->hs.new_cipher;
    if (c == nullptr || ((c->id | 0x10) != kSuiteEcdheSm4)) {
        // Only the GM agreement lives here; no other suite reaches this.
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, "ssl_derive", ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // Own static pair from the current slot, the peer's from its encryption certificate.
    const CERT_PKEY* own = s->cert->key;
    uint8_t pms[kPreMasterLen];
    if (gmc::sm2_compute_key(*own_ephemeral, peer_point, own != nullptr ? own->x509 : nullptr,
                             own != nullptr ? own->privatekey : nullptr, s->session->peer,
                             s->server == 1, pms) != kPreMasterLen) {
        OPENSSL_cleanse(pms, sizeof pms);
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, "ssl_derive", ERR_R_INTERNAL_ERROR);
        return 0;
    }
    bool ok = true;
    if (gensecret) {
        ok = ssl_generate_master_secret(s, pms, sizeof pms);
    } else {
        memcpy(s->hs.pms, pms, sizeof pms);
        s->hs.have_pms = true;
    }
    OPENSSL_cleanse(pms, sizeof pms);
    if (!ok)
        SSLfatal(s, SSL_AD_INTERNAL_ERROR, "ssl_derive", ERR_R_INTERNAL_ERROR);
    return ok ? 1 : 0;
}

const SSL_CIPHER* SSL_get_current_cipher(const SSL* s) {
    return s == nullptr ? nullptr : s->cipher;
}
const char* SSL_CIPHER_get_name(const SSL_CIPHER* c) {
    return c == nullptr ? "(NONE)" : c->name;
}
const char* SSL_CIPHER_standard_name(const SSL_CIPHER* c) {
    return c == nullptr ? "(NONE)" : c->stdname;
}
uint32_t SSL_CIPHER_get_id(const SSL_CIPHER* c) {
    return c->id;
}

int SSL_CIPHER_get_kx_nid(const SSL_CIPHER* c) {
    // Exact mask lookup: the ECC suites' kRSA|kECDHE names no key exchange.
    switch (c->algorithm_mkey) {
        case SSL_kRSA:
            return NID_kx_rsa;
        case SSL_kECDHE:
            return NID_kx_ecdhe;
        default:
            return NID_undef;
    }
}

}  // namespace gmtls
