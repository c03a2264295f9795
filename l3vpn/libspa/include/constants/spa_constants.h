// Values of the SPA protocol that the client and the gateway must share. The
// default secret and the default MAC key are settings of the build
// (TERVOX_SPA_DEFAULT_SECRET, TERVOX_SPA_DEFAULT_MAC_KEY).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t kSpaVersion1 = 0x0101;
inline constexpr uint16_t kSpaVersion2 = 0x0102;

// The word that marks a version-2 plaintext as ours.
inline constexpr uint32_t kSpaMarker = 0x5E7A0C31u;

// Mixing words of the per-packet password key and of the session key.
inline constexpr uint64_t kSpaMixK1 = 0x3C6EF372FE94F82Bull;
inline constexpr uint64_t kSpaMixK2 = 0xA54FF53A5F1D36F1ull;
inline constexpr uint64_t kSpaMixK3 = 0x510E527FADE682D1ull;

#ifndef TERVOX_SPA_DEFAULT_SECRET
#define TERVOX_SPA_DEFAULT_SECRET "qox_hemlind_vurgan"
#endif
#ifndef TERVOX_SPA_DEFAULT_MAC_KEY
#define TERVOX_SPA_DEFAULT_MAC_KEY "TvxSpaMacKey0816"
#endif
inline constexpr char kSpaDefaultSecret[] = TERVOX_SPA_DEFAULT_SECRET;
inline constexpr char kSpaDefaultMacKey[] = TERVOX_SPA_DEFAULT_MAC_KEY;
static_assert(sizeof kSpaDefaultSecret - 1 <= 31, "the default secret fits the secret field");
static_assert(sizeof kSpaDefaultMacKey - 1 == 16, "the default MAC key has 16 characters");

// SM4-CBC IV of every SPA cipher step.
inline constexpr char kSpaIv[] = "9071390524068152";

// Sizes on the wire.
inline constexpr size_t kSpaHeaderLen = 16;
inline constexpr size_t kSpaV1HeaderLen = 8;
inline constexpr size_t kSpaPlainV2Len = 312;
inline constexpr size_t kSpaCipherV2Len = 320;
inline constexpr size_t kSpaPacketV2Len = 336;
inline constexpr size_t kSpaPacketV2Room = 344;
inline constexpr size_t kSpaPlainV1Len = 220;
inline constexpr size_t kSpaCipherV1Len = 224;
inline constexpr size_t kSpaPacketV1Len = 232;
inline constexpr size_t kSpaPacketV1Room = 244;
inline constexpr size_t kSpaMacLen = 32;
inline constexpr size_t kSpaEncPasswordLen = 48;
inline constexpr uint8_t kSpaHeaderMagic = 3;  // byte 10 of a request header
inline constexpr uint8_t kSpaProtocolTcp = 6;
inline constexpr uint8_t kSpaMacKindPassword = 6;
inline constexpr uint8_t kSpaMacKindDefault = 2;
inline constexpr uint8_t kSpaMacKindV1 = 1;
// Offsets of the version-2 plaintext.
inline constexpr size_t kSpaV2UserOffset = 84;
inline constexpr size_t kSpaV2MacOffset = 248;
inline constexpr size_t kSpaV1MacOffset = 156;
