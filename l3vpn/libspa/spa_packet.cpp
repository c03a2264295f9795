// Builds the knock packets of both versions.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "osal.h"
#include "platform/clock.h"
#include "spa_constants.h"
#include "spa_internal.h"
#include "vpn_log.h"
#include "wire_io.h"

namespace {

// Builds a knock in two stages: fill_ctx checks the caller's data and copies it into a context,
// then a generate function turns that context into bytes. Generating sets the random value and
// time, lays out the plaintext, seals it with a MAC, encrypts it and puts a clear header in front.
// Version 2 adds an encrypted password and a session, whose saved_ fields the caller may set
// before generating and read afterwards. The context has to be filled before it is generated from,
// and destroying it wipes the secrets it holds.
constexpr size_t kSecretMax = 31;
constexpr size_t kPasswordMax = 31;
constexpr size_t kDevidMax = 63;
constexpr size_t kUserMaxV2 = 63;
constexpr size_t kUserMaxV1 = 31;
// One bit describes both addresses, which is why fill_ctx refuses a source and a destination of
// different families.
constexpr uint16_t kFlagIpv6 = 0x1;
constexpr size_t kAddressField = 16;
// Version 1 sends the first 32 bytes of the user field: up to 31 characters and a zero.
constexpr size_t kUserFieldV1 = 32;

// The draws of the knock's random value use a generator of their own, seeded
// like srand and drawn like rand, so threads do not disturb each other.
mtx_t* random_lock() {
    static static_mtx lock;
    return lock.get();
}

// Returns false when the device gives fewer than four bytes; *out is then left unchanged.
bool draw_random(uint32_t* out) {
    uint32_t seed = 0;
    // The kernel's random device, not a file of ours: no root prefix.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        timeval tv;
        platform_wall_time(&tv);
        seed = static_cast<uint32_t>(tv.tv_usec);
    } else {
        ssize_t n = read(fd, &seed, sizeof seed);
        close(fd);
        if (n != static_cast<ssize_t>(sizeof seed)) return false;
    }
    // Covers the static state below, which is seeded afresh and drawn from twice as one step.
    mtx_guard guard(random_lock());
    static char state[128];
    static random_data data;
    // initstate_r requires the state pointer in `data` to be null beforehand, and the previous
    // call left it set. The 128-byte state selects the same kind of generator that rand uses by
    // default.
    memset(&data, 0, sizeof data);
    initstate_r(seed, state, sizeof state, &data);
    int32_t first = 0;
    int32_t second = 0;
    // Two draws make one value, the first moved up by 16 bits: draws of 1 and 2 give 0x00010002.
    random_r(&data, &first);
    random_r(&data, &second);
    *out = (static_cast<uint32_t>(first) << 16) | static_cast<uint32_t>(second);
    return true;
}

// Zeroes the whole field first, so no older bytes reach the packet. max_chars has to be below
// width if the text is to stay terminated; a null source gives an empty field.
void copy_text(char* dst, size_t width, const char* src, size_t max_chars) {
    memset(dst, 0, width);
    if (src != nullptr) memcpy(dst, src, strnlen(src, max_chars));
}

// An address text into a 16-byte field: '.' means IPv4.
int parse_address(const char* text, uint8_t field[kAddressField], bool* ipv6) {
    memset(field, 0, kAddressField);
    *ipv6 = strchr(text, '.') == nullptr;
    int res = inet_pton(*ipv6 ? AF_INET6 : AF_INET, text, field);
    if (res != 1) {
        if (*ipv6)
            VPN_LOG_INFO_("spa_new_with_data: inet_pton for AF_INET6 failed, res:%d", res);
        else
            VPN_LOG_INFO_("spa_new_with_data: inet_pton for AF_INET failed, res:%d", res);
        return SPA_ERROR_BAD_ADDRESS;
    }
    return SPA_SUCCESS;
}

// Shared by both versions. *out stays null until everything has been accepted, so after an error
// the caller has nothing to destroy.
int fill_ctx(spa_ctx** out, uint16_t version, const char* user, const char* password,
             const char* devid, uint16_t port_a, uint16_t port_b, const char* address,
             const char* destip, uint8_t protocol, const char* secret, int secret_len) {
    *out = nullptr;
    spa_ctx* ctx = nullptr;
    int rc = version == kSpaVersion2 ? spa_new_2(&ctx) : spa_new(&ctx);
    if (rc != SPA_SUCCESS) {
        VPN_LOG_INFO_("spa_new_with_data: spa_new failed, error:%d", rc);
        return rc;
    }
    // Leaves by way of spa_destroy, so that a secret or password already copied is wiped as well
    // as freed.
    auto fail = [&](int code) {
        spa_destroy(ctx);
        return code;
    };
    if (secret != nullptr) {
        // A negative length counts as 0 and a length of 40 is cut to 31. An empty result is
        // accepted here and replaced by the default secret when the packet is generated.
        size_t n = secret_len > 0 ? static_cast<size_t>(secret_len) : 0;
        copy_text(ctx->secret, sizeof ctx->secret, secret, n < kSecretMax ? n : kSecretMax);
    } else if (version == kSpaVersion2) {
        // Version 2 insists on a secret pointer, while version 1 takes null and falls back to the
        // default secret later.
        return fail(SPA_ERROR_NO_SECRET);
    }
    if (devid == nullptr || devid[0] == '\0') {
        VPN_LOG_INFO_("spa_new_with_data: deviceid is null, do nothing");
        return fail(SPA_ERROR_NO_DEVICE_ID);
    }
    spa_plain_fields& f = ctx->fields;
    copy_text(f.devid, sizeof f.devid, devid, kDevidMax);
    copy_text(f.user, sizeof f.user, user, version == kSpaVersion2 ? kUserMaxV2 : kUserMaxV1);
    // Left empty when there is no password, which later makes seal choose the default MAC key.
    if (password != nullptr && password[0] != '\0')
        copy_text(ctx->password, sizeof ctx->password, password, kPasswordMax);
    f.port_a = port_a;
    f.port_b = port_b;
    if (destip == nullptr || destip[0] == '\0') {
        VPN_LOG_INFO_("spa_new_with_data: destip is null, do nothing");
        return fail(SPA_ERROR_NO_DESTINATION);
    }
    bool dest_v6 = false;
    rc = parse_address(destip, f.destip, &dest_v6);
    if (rc != SPA_SUCCESS) return fail(rc);
    f.flags = dest_v6 ? kFlagIpv6 : 0;
    // An absent source address is allowed and leaves the field at zero; an absent destination is
    // an error.
    if (address == nullptr || address[0] == '\0') {
        VPN_LOG_INFO_("spa_new_with_data: address means using same source ip of SPA packet, ignore it");
    } else {
        bool addr_v6 = false;
        rc = parse_address(address, f.address, &addr_v6);
        if (rc != SPA_SUCCESS) return fail(rc);
        if (addr_v6 != dest_v6) return fail(SPA_ERROR_FAMILY_MISMATCH);
    }
    f.protocol = protocol;
    if (version == kSpaVersion2) spa_set_version_2(ctx);
    *out = ctx;
    return SPA_SUCCESS;
}

// The order of the writes is the packet format, with numbers in little-endian order. A field added
// or resized before the MAC moves it, so kSpaV2MacOffset and kSpaPlainV2Len must change with it.
void lay_out_v2(spa_ctx* ctx) {
    const spa_plain_fields& f = ctx->fields;
    wire_writer w(ctx->plaintext, kSpaPlainV2Len);
    w.u32_le(f.rand_value).u32_le(kSpaMarker).u16_le(kSpaVersion2).u16_le(f.flags);
    w.u64_le(f.sess_value).bytes(f.devid, sizeof f.devid).bytes(f.user, sizeof f.user);
    w.u32_le(f.enc_password_len).bytes(f.enc_password, sizeof f.enc_password);
    w.u64_le(f.time).u16_le(f.port_a).u16_le(f.port_b);
    w.bytes(f.address, kAddressField).bytes(f.destip, kAddressField);
    w.u8(f.protocol).u8(f.mac_kind).fill(0, 2).bytes(f.mac, kSpaMacLen).fill(0, 32);
}

// Differs from version 2 in having 0 in place of the marker and neither session nor password.
// Before the MAC come the device id and 92 further bytes: 12 up to the flags, 32 of user, 8 of
// time, 4 of ports, 32 of addresses and 4 for protocol, kind and padding.
void lay_out_v1(spa_ctx* ctx) {
    const spa_plain_fields& f = ctx->fields;
    wire_writer w(ctx->plaintext, kSpaPlainV1Len);
    w.u32_le(f.rand_value).u32_le(0).u16_le(kSpaVersion1).u16_le(f.flags);
    w.bytes(f.devid, sizeof f.devid).bytes(f.user, kUserFieldV1);
    w.u64_le(f.time).u16_le(f.port_a).u16_le(f.port_b);
    w.bytes(f.address, kAddressField).bytes(f.destip, kAddressField);
    w.u8(f.protocol).u8(f.mac_kind).fill(0, 2).bytes(f.mac, kSpaMacLen).fill(0, 32);
}

// The MAC over the plaintext before its MAC field: with the password when
// there is one, else with the default MAC key.
void seal(spa_ctx* ctx, size_t mac_offset, uint8_t password_kind, uint8_t default_kind,
          void (*lay_out)(spa_ctx*)) {
    size_t pass_len = strnlen(ctx->password, sizeof ctx->password);
    // Must be set before the first layout, because the kind is among the bytes that the MAC
    // covers.
    ctx->fields.mac_kind = pass_len != 0 ? password_kind : default_kind;
    memset(ctx->fields.mac, 0, sizeof ctx->fields.mac);
    // Laid out twice: this pass produces the bytes to be hashed, the one at the end puts the
    // finished MAC into them.
    lay_out(ctx);
    // Both keys are passed without their terminating zero, hence the strnlen for the password and
    // the -1 for the default.
    if (pass_len != 0)
        hmac_sm3(ctx->plaintext, static_cast<int>(mac_offset),
                 reinterpret_cast<const uint8_t*>(ctx->password), static_cast<int>(pass_len),
                 ctx->fields.mac);
    else
        hmac_sm3(ctx->plaintext, static_cast<int>(mac_offset),
                 reinterpret_cast<const uint8_t*>(kSpaDefaultMacKey),
                 static_cast<int>(sizeof kSpaDefaultMacKey - 1), ctx->fields.mac);
    lay_out(ctx);
}

void use_default_secret(spa_ctx* ctx) {
    // Written into the context rather than used on the side, so the key that get_spa_data_2 stores
    // is the one that really encrypted the packet.
    if (ctx->secret[0] == '\0') copy_text(ctx->secret, sizeof ctx->secret, kSpaDefaultSecret, kSecretMax);
}

// The clear header: address, port B and their check word, then `rest`.
void write_header(spa_ctx* ctx, uint8_t* out, size_t header_len) {
    // Zeroed first, then filled with 4 bytes of address, 2 of port and 2 of check word; version 2
    // adds 8 more for version, magic, type and cipher length.
    uint8_t head[kSpaHeaderLen] = {0};
    wire_writer w(head, sizeof head);
    w.bytes(ctx->fields.address, 4).u16_le(ctx->fields.port_b);
    // Computed in a statement of its own, after address and port are in `head`, since it is taken
    // from those bytes.
    w.u16_le(spa_check_word(head));
    if (header_len == kSpaHeaderLen)
        w.u16_le(kSpaVersion2).u8(kSpaHeaderMagic).u8(SPA_PACKET_REQUEST).u32_le(kSpaCipherV2Len);
    memcpy(ctx->header, head, sizeof head);
    // The context keeps the full-size header, while the packet receives just the part its version
    // uses.
    memcpy(out, head, header_len);
}

int size_rule(uint8_t* out, int* len, int room) {
    // A question about size: nothing is written to `out`, and the caller gets success with the
    // room needed in *len.
    if (out == nullptr || *len == 0) {
        *len = room;
        return SPA_SUCCESS;
    }
    // Too small a buffer is reported together with the room needed, so the caller can allocate and
    // call again.
    if (*len < room) {
        *len = room;
        return SPA_ERROR_SPACE_NOT_ENOUGH;
    }
    return -1;  // go on
}

// A zeroed context that knows its version.
int new_ctx(spa_ctx** ctx, uint16_t version) {
    *ctx = static_cast<spa_ctx*>(calloc(1, sizeof(spa_ctx)));
    if (*ctx == nullptr) return SPA_ERROR_NO_MEMORY;
    (*ctx)->version = version;
    return SPA_SUCCESS;
}

}  // namespace

extern "C" int spa_new(spa_ctx** ctx) { return new_ctx(ctx, kSpaVersion1); }

// The zeroed context matters: 0 in saved_version, saved_rand or saved_session means that nothing
// is saved yet, and an empty secret or password selects the defaults.
extern "C" int spa_new_2(spa_ctx** ctx) { return new_ctx(ctx, kSpaVersion2); }

extern "C" int spa_destroy(spa_ctx* ctx) {
    if (ctx != nullptr) {
        // The context holds password and secret. A plain memset just before free could be dropped
        // by the compiler; OPENSSL_cleanse is not.
        OPENSSL_cleanse(ctx, sizeof *ctx);
        free(ctx);
    }
    return SPA_SUCCESS;
}

extern "C" int spa_destroy_2(spa_ctx* ctx) { return spa_destroy(ctx); }

extern "C" int spa_new_with_data(spa_ctx** ctx, const char* user, const char* password,
                                 const char* devid, uint16_t port_a, uint16_t port_b,
                                 const char* address, const char* destip, uint8_t protocol,
                                 const char* secret, int secret_len) {
    return fill_ctx(ctx, kSpaVersion1, user, password, devid, port_a, port_b, address, destip,
                    protocol, secret, secret_len);
}

extern "C" int spa_new_with_data_2(spa_ctx** ctx, const char* user, const char* password,
                                   const char* devid, uint16_t port_a, uint16_t port_b,
                                   const char* address, const char* destip, uint8_t protocol,
                                   const char* secret, int secret_len) {
    return fill_ctx(ctx, kSpaVersion2, user, password, devid, port_a, port_b, address, destip,
                    protocol, secret, secret_len);
}

// Version 1 draws a new value for each packet and saves nothing.
extern "C" int spa_set_rand_value(spa_ctx* ctx) {
    uint32_t v = 0;
    if (!draw_random(&v)) return SPA_ERROR_RANDOM;
    ctx->fields.rand_value = v;
    return SPA_SUCCESS;
}

// Keeps a saved value, because the session is derived from it and the two have to stay a pair. A
// new draw is saved so that the caller can store it.
extern "C" int spa_set_rand_value_2(spa_ctx* ctx) {
    if (ctx->saved_rand != 0) {
        ctx->fields.rand_value = ctx->saved_rand;
        return SPA_SUCCESS;
    }
    uint32_t v = 0;
    if (!draw_random(&v)) return SPA_ERROR_RANDOM;
    ctx->fields.rand_value = v;
    ctx->saved_rand = v;
    return SPA_SUCCESS;
}

// Needs the random value to be set first. Version 1 has no session and is refused; one that is
// already saved is kept.
extern "C" int spa_set_session_val(spa_ctx* ctx) {
    if (ctx->version != kSpaVersion2) return SPA_ERROR_NO_SESSION_V1;
    if (ctx->saved_session != 0) return SPA_SUCCESS;
    uint8_t rand_bytes[4];
    wire_writer(rand_bytes, sizeof rand_bytes).u32_le(ctx->fields.rand_value);
    uint8_t mac[kSpaMacLen];
    // The random value, as four little-endian bytes, is the key, and the user field is hashed at
    // full width, zero padding included. The first 8 bytes of the MAC become the session, lowest
    // byte first: 01 02 followed by zeros gives 0x0201.
    hmac_sm3(reinterpret_cast<const uint8_t*>(ctx->fields.user), sizeof ctx->fields.user,
             rand_bytes, sizeof rand_bytes, mac);
    wire_reader(mac, 8).u64_le(&ctx->saved_session);
    return SPA_SUCCESS;
}

extern "C" int spa_generate_packet_2(spa_ctx* ctx, int new_session, uint8_t* out, int* len) {
    if (ctx == nullptr || len == nullptr) return -1;
    if (spa_set_rand_value_2(ctx) != SPA_SUCCESS || spa_set_session_val(ctx) != SPA_SUCCESS)
        return -1;
    spa_plain_fields& f = ctx->fields;
    // On a new session the packet says 0, though saved_session has been derived by now and goes to
    // the caller for the next knock.
    f.sess_value = new_session ? 0 : ctx->saved_session;
    if (ctx->saved_version == 0) ctx->saved_version = kSpaVersion2;
    f.time = static_cast<uint64_t>(platform_wall_s());
    // Comes before seal, since the encrypted password and its length are part of the plaintext
    // under the MAC.
    if (spa_crypt_password(ctx, 1) != SPA_SUCCESS) {
        VPN_LOG_INFO_("spa_generate_packet_2: spa_crypt_password failed");
        return -1;
    }
    seal(ctx, kSpaV2MacOffset, kSpaMacKindPassword, kSpaMacKindDefault, lay_out_v2);
    use_default_secret(ctx);
    // Asked this late, a question about size has already drawn and saved the random value and
    // session; a second call on the same context reuses them.
    int rc = size_rule(out, len, static_cast<int>(kSpaPacketV2Room));
    if (rc != -1) return rc;
    int cipher_len = static_cast<int>(kSpaCipherV2Len);
    // The ciphertext goes straight to its place behind the header, which is sent in clear.
    if (do_crypt2(ctx->plaintext, static_cast<int>(kSpaPlainV2Len), out + kSpaHeaderLen,
                  &cipher_len, 1, reinterpret_cast<const uint8_t*>(ctx->secret)) != 0) {
        VPN_LOG_WARNING_("spa_generate_packet_2: do_crypt failed");
        return -1;
    }
    write_header(ctx, out, kSpaHeaderLen);
    *len = static_cast<int>(kSpaPacketV2Len);
    return SPA_SUCCESS;
}

// Follows the same order as version 2 without session and password steps, and with a shorter
// header.
extern "C" int spa_generate_packet(spa_ctx* ctx, uint8_t* out, int* len) {
    if (ctx == nullptr || len == nullptr) return -1;
    if (spa_set_rand_value(ctx) != SPA_SUCCESS) return -1;
    ctx->fields.time = static_cast<uint64_t>(platform_wall_s());
    // The same kind is given twice, so a version-1 packet looks alike whether the password or the
    // default key made its MAC.
    seal(ctx, kSpaV1MacOffset, kSpaMacKindV1, kSpaMacKindV1, lay_out_v1);
    use_default_secret(ctx);
    int rc = size_rule(out, len, static_cast<int>(kSpaPacketV1Room));
    if (rc != -1) return rc;
    int cipher_len = static_cast<int>(kSpaCipherV1Len);
    do_crypt(ctx->plaintext, static_cast<int>(kSpaPlainV1Len), out + kSpaV1HeaderLen, &cipher_len,
             1, reinterpret_cast<const uint8_t*>(ctx->secret));
    write_header(ctx, out, kSpaV1HeaderLen);
    *len = static_cast<int>(kSpaPacketV1Len);
    return SPA_SUCCESS;
}
