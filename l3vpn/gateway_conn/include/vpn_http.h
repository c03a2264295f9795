/*
 * HTTP/1.1 replies read over a session's TLS connection. A caller formats the
 * whole request; a reader writes it, reads the reply and hands back the page
 * (status line, header fields and body as received). Pages of the allocating
 * readers are the caller's to free().
 */
#ifndef TERVOX_VPN_HTTP_H
#define TERVOX_VPN_HTTP_H

#include <stddef.h>
#include <stdint.h>

#include "vpn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Progress of a download: (bytes so far, declared body length); 1 cancels. */
typedef int (*http_progress_cb)(uint32_t received, uint32_t total);

int ssl_get_page(vpn_session* sess, const char* request, char* buf, uint32_t buf_len,
                 uint32_t* page_len);
int ssl_dummy_read(vpn_session* sess, uint32_t count);
/* Reads exactly n bytes from the session's TLS connection: n, or -1 when a
 * read fails or the session is being stopped. */
int ssl_readn(vpn_session* sess, void* buf, int n);
int ssl_get_page_auto_malloc(vpn_session* sess, const char* request, char** page,
                             uint32_t* page_len);
int ssl_get_page_auto_malloc_chunk_encoding(vpn_session* sess, const char* request, char** page,
                                            uint32_t* page_len);
int ssl_get_page_auto_malloc_real_len(vpn_session* sess, const char* request, char** page,
                                      uint32_t* page_len);
int ssl_get_page_auto_malloc_tofile(vpn_session* sess, const char* request, const char* path,
                                    http_progress_cb progress);

uint32_t http_get_content_length(const char* reply);
int http_response_chunked(const char* reply);
uint32_t HexCovertDEC(const char* text);
/* The size of the chunk whose size line starts the bytes (after the header
 * for the first chunk, after the closing CRLF of the previous one otherwise);
 * 0 at the last chunk or when no complete size line is there. */
uint32_t get_chunked_data_len(const char* bytes, int count, int first);

#ifdef __cplusplus
}  // extern "C"

#include <string>
#include <string_view>

// Largest page an allocating reader accepts (header and body). A reply that
// declares more fails instead of making the client allocate what it says.
size_t http_max_page_len();
void http_set_max_page_len(size_t len);

// A request or reply with every cookie, session, password and token value
// replaced by its masked length: the form in which one reaches the log.
std::string mask_http_message(std::string_view message);

// "HTTP/1.x 2yz": a reply that carries what was asked for.
bool http_status_is_2xx(std::string_view reply);

// ssl_get_page_auto_malloc_tofile for a reply that must be a file: a status
// other than 2xx ends with 1 before the file is opened.
int ssl_get_page_tofile_2xx(vpn_session* sess, const char* request, const char* path,
                            http_progress_cb progress);
#endif

#endif /* TERVOX_VPN_HTTP_H */
