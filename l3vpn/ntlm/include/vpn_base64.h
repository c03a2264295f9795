/*
 * Base64 without line breaks, through the TLS library's base64 filter. The
 * results are new buffers the caller owns and releases with base64_free.
 */
#ifndef TERVOX_VPN_BASE64_H
#define TERVOX_VPN_BASE64_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A NUL-terminated text without line breaks, or null on failure. */
char* base64_encode(const unsigned char* data, size_t len);
/* The decoded bytes followed by a NUL, their count in *out_len; null when the
 * text does not decode. */
unsigned char* base64_decode(const char* text, size_t len, size_t* out_len);
/* Frees a result of either; null is accepted. */
void base64_free(void* p);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* TERVOX_VPN_BASE64_H */
