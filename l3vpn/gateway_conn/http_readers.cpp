// The readers of HTTP replies over a session's TLS connection.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "conn_internal.h"
#include "http_reply.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_http.h"
#include "vpn_log.h"

namespace {

constexpr uint32_t kFirstBuffer = 40960;
constexpr uint32_t kDrainPiece = 256;
constexpr size_t kFileBuffer = 32768;
constexpr size_t kFileRead = 8192;
constexpr int kInterruptedReads = 30;
constexpr useconds_t kInterruptedPauseUs = 100 * 1000;
// Pages above this fail; tunnel configurations are far smaller.
size_t g_max_page_len = 64u * 1024 * 1024;

// One reply exchange on a session: the request write, reads with their stop
// check, logs and counting.
class reply_io {
public:
    reply_io(vpn_session* sess, const char* tag, bool count_reads)
        : sess_(sess),
          conn_(sess != nullptr ? static_cast<tls_conn*>(sess->ssl) : nullptr),
          tag_(tag),
          count_(count_reads) {}

    int write_request(const char* request, bool check_stop, bool count) {
        size_t len = strlen(request);
        size_t put = 0;
        tls_error err;
        tls_conn_write(conn_, request, len, &put, session_wait(sess_), &err);
        if (check_stop && stopped()) return VPN_ERR_INTERRUPTED;
        if (put < len) {
            VPN_LOG_ERROR_("%s: write fail, ret: %d, errno: %d(%s)\n", tag_, static_cast<int>(put),
                           err.sys_errno, strerror(err.sys_errno));
            return VPN_ERR_SSL_WRITE;
        }
        if (count) count_sent(sess_, len);
        return VPN_OK;
    }

    // One read of at most `len` bytes: 0, 2, 12 or 41. `retries` interrupted
    // reads are tried again after a pause.
    int read(void* buf, size_t len, size_t* got, int retries = 0) {
        for (int attempt = 1;; ++attempt) {
            tls_error err;
            tls_status st = tls_conn_read(conn_, buf, len, got, session_wait(sess_), &err);
            if (stopped() || st == tls_status::stopped) return VPN_ERR_INTERRUPTED;
            if (st == tls_status::ok) {
                if (count_) count_received(sess_, *got);
                return VPN_OK;
            }
            if (st == tls_status::closed) {
                VPN_LOG_INFO_("%s: server close connection\n", tag_);
                return VPN_ERR_SOCKET_CLOSE;
            }
            if (err.kind == tls_error_kind::syscall && err.sys_errno == EINTR && attempt < retries) {
                VPN_LOG_WARNING_("SSL_read: read failed, ret: %d, loop:%d, errno: %d(%s)\n", -1,
                                 attempt, err.sys_errno, strerror(err.sys_errno));
                usleep(kInterruptedPauseUs);
                continue;
            }
            VPN_LOG_ERROR_("%s: %s, ret: %d, errno: %d(%s)\n", tag_, failed_word_, -1,
                           err.sys_errno, strerror(err.sys_errno));
            return VPN_ERR_SSL_READ;
        }
    }

    // The file reader names its failed reads in words of its own.
    void name_failed_reads(const char* word) { failed_word_ = word; }

    bool stopped() {
        if (!session_stopping(sess_)) return false;
        sess_->error = VPN_ERR_INTERRUPTED;
        return true;
    }

private:
    vpn_session* sess_;
    tls_conn* conn_;
    const char* tag_;
    bool count_;
    const char* failed_word_ = "read failed";
};

bool has_connection(const vpn_session* sess) { return sess != nullptr && sess->ssl != nullptr; }

void log_request(const char* request) {
    if (g_printlogtraffic && request != nullptr)
        VPN_LOG_INFO_("ssl_get_page_auto_malloc: %s\n", mask_http_message(request).c_str());
}

uint64_t page_length(std::string_view received, size_t header_len) {
    bool found = false;
    uint64_t body = http_reply::declared_body_length(received.substr(0, header_len), &found);
    if (!found) VPN_LOG_INFO_("http_get_content_length: content length not found\n");
    return body > UINT64_MAX - header_len ? UINT64_MAX : header_len + body;
}

uint32_t clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// Grows `buf` to hold a page of `len` bytes and its NUL.
bool grow_page(char** buf, uint64_t len) {
    if (len > http_max_page_len()) {
        VPN_LOG_ERROR_("ssl_get_page2: page length %llu is above the limit %zu\n",
                       static_cast<unsigned long long>(len), http_max_page_len());
        return false;
    }
    char* grown = static_cast<char*>(realloc(*buf, static_cast<size_t>(len) + 1));
    if (grown == nullptr) {
        VPN_LOG_ERROR_("ssl_get_page2: reallloc failed\n");
        return false;
    }
    *buf = grown;
    return true;
}

// What every allocating reader starts with: the checks and the request.
int start_exchange(vpn_session* sess, reply_io& io, const char* request, char** page,
                   uint32_t* page_len) {
    if (!has_connection(sess)) {
        VPN_LOG_ERROR_("ssl_get_page_auto_malloc: it seems sess.ssl is null, exit\n");
        return VPN_ERR_SSL_WRITE;
    }
    if (page == nullptr || page_len == nullptr) return VPN_ERR_SSL_WRITE;
    *page = nullptr;
    *page_len = 0;
    if (request == nullptr) return VPN_OK;
    log_request(request);
    return io.write_request(request, true, true);
}

// The reply into a new page: the allocating readers share this.
// `body_len` receives the declared body length.
int read_whole_page(vpn_session* sess, const char* request, char** page, uint32_t* page_len,
                    uint64_t* body_len, int retries) {
    reply_io io(sess, "ssl_get_page2", true);
    int rc = start_exchange(sess, io, request, page, page_len);
    if (rc != VPN_OK) return rc;
    char* buf = static_cast<char*>(malloc(kFirstBuffer + 1));
    if (buf == nullptr) return VPN_ERR_NOMEM;
    uint64_t wanted = kFirstBuffer;
    size_t got = 0;
    size_t header_len = 0;
    *body_len = 0;
    while (got < wanted) {
        size_t n = 0;
        rc = io.read(buf + got, static_cast<size_t>(wanted - got), &n, retries);
        if (rc != VPN_OK) {
            free(buf);
            return rc;
        }
        size_t before = got;
        got += n;
        if (header_len != 0) continue;
        header_len = http_reply::header_length({buf, got}, before > 3 ? before - 3 : 0);
        if (header_len == 0) continue;
        wanted = page_length({buf, got}, header_len);
        *body_len = wanted - header_len;
        VPN_LOG_INFO_("ssl_get_page: content length: [%u]\n", clamp32(wanted));
        if (wanted >= kFirstBuffer) {
            VPN_LOG_DEBUG_("ssl_get_page2: buffer too small, buffer length %u, page length %u, realloc buffer\n",
                           kFirstBuffer, clamp32(wanted));
            if (!grow_page(&buf, wanted)) {
                free(buf);
                return VPN_ERR_NOMEM;
            }
        }
    }
    buf[got] = '\0';
    *page = buf;
    *page_len = static_cast<uint32_t>(got);
    return VPN_OK;
}

}  // namespace

size_t http_max_page_len() { return g_max_page_len; }

bool http_status_is_2xx(std::string_view reply) {
    return reply.size() >= 12 && reply.substr(0, 5) == "HTTP/" && reply[8] == ' ' &&
           reply[9] == '2' && reply[10] >= '0' && reply[10] <= '9' && reply[11] >= '0' &&
           reply[11] <= '9';
}
void http_set_max_page_len(size_t len) { g_max_page_len = len; }

extern "C" int ssl_dummy_read(vpn_session* sess, uint32_t count) {
    if (!has_connection(sess)) return VPN_ERR_SSL_READ;
    reply_io io(sess, "ssl_get_page", true);
    char scratch[kDrainPiece];
    while (count > 0) {
        if (io.stopped()) return VPN_ERR_INTERRUPTED;
        size_t n = 0;
        int rc = io.read(scratch, count < kDrainPiece ? count : kDrainPiece, &n);
        if (rc != VPN_OK) return rc;
        count -= static_cast<uint32_t>(n);
    }
    return VPN_OK;
}

extern "C" int ssl_readn(vpn_session* sess, void* buf, int n) {
    if (sess == nullptr || sess->ssl == nullptr || n < 0) return -1;
    auto* conn = static_cast<tls_conn*>(sess->ssl);
    tls_wait wait;
    wait.stop = &sess->manually_stop;
    int done = 0;
    while (done < n) {
        size_t got = 0;
        tls_status st = tls_conn_read(conn, static_cast<uint8_t*>(buf) + done,
                                      static_cast<size_t>(n - done), &got, wait);
        if (st != tls_status::ok || got == 0 || vpn_session_stopping(sess)) return -1;
        done += static_cast<int>(got);
    }
    return n;
}

extern "C" int ssl_get_page(vpn_session* sess, const char* request, char* buf, uint32_t buf_len,
                            uint32_t* page_len) {
    if (!has_connection(sess) || buf == nullptr || page_len == nullptr) return VPN_ERR_SSL_WRITE;
    *page_len = 0;
    reply_io io(sess, "ssl_get_page", true);
    if (request != nullptr) {
        int rc = io.write_request(request, true, true);
        if (rc != VPN_OK) return rc;
    }
    uint64_t wanted = buf_len;
    size_t got = 0;
    bool header_seen = false;
    while (got < wanted) {
        size_t n = 0;
        int rc = io.read(buf + got, static_cast<size_t>(wanted - got), &n);
        if (rc != VPN_OK) return rc;
        size_t before = got;
        got += n;
        if (header_seen) continue;
        size_t header_len = http_reply::header_length({buf, got}, before > 3 ? before - 3 : 0);
        if (header_len == 0) continue;
        header_seen = true;
        uint64_t page = page_length({buf, got}, header_len);
        VPN_LOG_INFO_("ssl_get_page: content length: [%u]\n", clamp32(page));
        *page_len = clamp32(page);
        if (page > buf_len) {
            VPN_LOG_INFO_("ssl_get_page: buffer too small, buffer length %u, page length %u\n",
                          buf_len, clamp32(page));
            // What is left of the page, drained in pieces a 32-bit count can hold.
            uint64_t left = page - got;
            while (left > 0) {
                uint32_t piece = left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left);
                rc = ssl_dummy_read(sess, piece);
                if (rc != VPN_OK) {
                    VPN_LOG_ERROR_("ssl_get_page: dummy read failed\n");
                    return rc;
                }
                left -= piece;
            }
            return VPN_ERR_BUFFER_SMALL;
        }
        wanted = page;
    }
    *page_len = static_cast<uint32_t>(got);
    return VPN_OK;
}

extern "C" int ssl_get_page_auto_malloc(vpn_session* sess, const char* request, char** page,
                                        uint32_t* page_len) {
    uint64_t body_len = 0;
    return read_whole_page(sess, request, page, page_len, &body_len, 0);
}

extern "C" int ssl_get_page_auto_malloc_real_len(vpn_session* sess, const char* request,
                                                 char** page, uint32_t* page_len) {
    if (!has_connection(sess)) {
        VPN_LOG_ERROR_("ssl_get_page_auto_malloc: it seems sess.ssl is null, exit\n");
        return 0;
    }
    uint64_t body_len = 0;
    int rc = read_whole_page(sess, request, page, page_len, &body_len, kInterruptedReads);
    if (rc == VPN_ERR_INTERRUPTED) return rc;
    if (rc != VPN_OK) return 0;
    return static_cast<int>(clamp32(body_len));
}

extern "C" int ssl_get_page_auto_malloc_chunk_encoding(vpn_session* sess, const char* request,
                                                       char** page, uint32_t* page_len) {
    reply_io io(sess, "ssl_get_page2", false);
    int rc = start_exchange(sess, io, request, page, page_len);
    if (rc != VPN_OK) return rc;

    std::string received;
    std::string scratch(kFirstBuffer, '\0');
    size_t header_len = 0;
    while (header_len == 0 && received.size() < kFirstBuffer) {
        size_t needed = kFirstBuffer - received.size();
        VPN_LOG_DEBUG_("before SSL_read: bytes_needed: %d, offset:%d, recv_buffer:%d\n",
                       static_cast<int>(needed), static_cast<int>(received.size()),
                       static_cast<int>(kFirstBuffer));
        size_t n = 0;
        rc = io.read(scratch.data(), needed, &n);
        if (rc != VPN_OK) return rc;
        VPN_LOG_DEBUG_("SSL_read data len: %d\n", static_cast<int>(n));
        size_t before = received.size();
        received.append(scratch.data(), n);
        header_len = http_reply::header_length(received, before > 3 ? before - 3 : 0);
    }
    if (header_len == 0) header_len = received.size();  // no header end: the bytes are the page
    std::string out(received, 0, header_len);
    VPN_LOG_DEBUG_("memcpy %d data to newbuf finished, newbuf data total len:%d\n",
                   static_cast<int>(header_len), static_cast<int>(out.size()));

    std::string_view header(received.data(), header_len);
    uint64_t page_total = page_length(header, header_len);
    uint64_t body = page_total - header_len;
    bool chunked = http_reply::is_chunked(header);
    if (!chunked && g_printlogtraffic)
        VPN_LOG_INFO_("http_response_chunked: chunked flag not found: buf:%s\n",
                      mask_http_message(received).c_str());

    http_reply::chunk_decoder decoder(http_max_page_len() - header_len);
    std::string data;
    http_reply::chunk_decoder::step step = http_reply::chunk_decoder::step::more;
    if (body == 0 && chunked) {
        // The first size line may come in a later read than the header.
        step = decoder.feed(std::string_view(received).substr(header_len), data);
        while (step == http_reply::chunk_decoder::step::more && !decoder.has_first_size()) {
            size_t n = 0;
            rc = io.read(scratch.data(), scratch.size(), &n);
            if (rc != VPN_OK) return rc;
            step = decoder.feed({scratch.data(), n}, data);
        }
        VPN_LOG_INFO_("http_response_chunked content length: [%u]\n", clamp32(decoder.first_size()));
    }
    VPN_LOG_INFO_("ssl_get_page: total len:%d, header:%d, g_chunk_len:%d, body:%d\n",
                  static_cast<int>(header_len + decoder.line_length() + 2 +
                                   (body != 0 ? body : decoder.first_size())),
                  static_cast<int>(header_len), static_cast<int>(decoder.line_length() + 2),
                  static_cast<int>(body != 0 ? body : decoder.first_size()));
    if (body == 0 && (!chunked || !decoder.has_first_size() || decoder.first_size() == 0 ||
                      step == http_reply::chunk_decoder::step::bad)) {
        VPN_LOG_INFO_("can not get content len, then exit and free buffer\n");
        return VPN_ERR_SOCKET_CLOSE;
    }

    if (body != 0) {
        // A body of declared length: read like the plain reader.
        if (page_total > http_max_page_len()) {
            VPN_LOG_ERROR_("ssl_get_page2: page length %llu is above the limit %zu\n",
                           static_cast<unsigned long long>(page_total), http_max_page_len());
            return VPN_ERR_NOMEM;
        }
        if (page_total >= kFirstBuffer)
            VPN_LOG_DEBUG_("ssl_get_page2: buffer too small, realloc new buffer is : %d\n",
                           static_cast<int>(page_total + 1));
        std::string whole = received;
        while (whole.size() < page_total) {
            size_t n = 0;
            size_t want = static_cast<size_t>(page_total - whole.size());
            if (want > scratch.size()) want = scratch.size();
            rc = io.read(scratch.data(), want, &n);
            if (rc != VPN_OK) return rc;
            whole.append(scratch.data(), n);
        }
        out = std::move(whole);
    } else {
        while (step == http_reply::chunk_decoder::step::more) {
            size_t n = 0;
            rc = io.read(scratch.data(), scratch.size(), &n);
            if (rc != VPN_OK) return rc;
            step = decoder.feed({scratch.data(), n}, data);
            VPN_LOG_DEBUG_("received chunked data: %d, offset:%d, bytes_needed:%d, offset+ret:%d\n",
                           static_cast<int>(n), static_cast<int>(data.size()), 0,
                           static_cast<int>(data.size() + n));
        }
        if (step == http_reply::chunk_decoder::step::bad) {
            VPN_LOG_INFO_("can not get content len, then exit and free buffer\n");
            return VPN_ERR_SOCKET_CLOSE;
        }
        out.append(data);
    }
    char* result = static_cast<char*>(malloc(out.size() + 1));
    if (result == nullptr) {
        VPN_LOG_ERROR_("ssl_get_page2: reallloc %d failed for g_newbuf\n", static_cast<int>(out.size()));
        return VPN_ERR_NOMEM;
    }
    memcpy(result, out.data(), out.size());
    result[out.size()] = '\0';
    *page = result;
    *page_len = static_cast<uint32_t>(out.size());
    return VPN_OK;
}

namespace {

int read_to_file(vpn_session* sess, const char* request, const char* path,
                 http_progress_cb progress, bool only_2xx) {
    if (!has_connection(sess)) {
        VPN_LOG_ERROR_("ssl_get_page_auto_malloc_tofile: it seems sess.ssl is null, exit\n");
        return VPN_ERR_SSL_WRITE;
    }
    if (request == nullptr || path == nullptr) {
        VPN_LOG_ERROR_("ssl_get_page_auto_malloc_tofile: it seems the parameters is null, exit\n");
        return VPN_ERR_SSL_WRITE;
    }
    std::string shown = mask_http_message(request);
    VPN_LOG_INFO_("ssl_get_page_auto_malloc_tofile: %s, path:%s\n",
                  g_printlogtraffic ? shown.c_str() : "", path);
    reply_io io(sess, "dovev_vpn_download_file", false);
    FILE* file = nullptr;
    std::string buf(kFileBuffer, '\0');
    int rc = io.write_request(request, false, false);
    uint64_t body_len = 0;
    uint64_t got_body = 0;
    uint64_t written = 0;
    size_t pending = 0;
    // Writes what is pending, never past the declared body.
    auto flush = [&]() -> bool {
        size_t n = pending;
        if (n > body_len - written) n = static_cast<size_t>(body_len - written);
        if (n != 0 && fwrite(buf.data(), 1, n, file) != n) {
            VPN_LOG_ERROR_("dovev_vpn_download_file: failed to write to file %s, error %u\n", path,
                           static_cast<unsigned>(errno));
            return false;
        }
        written += n;
        pending = 0;
        return true;
    };
    do {
        if (rc != VPN_OK) break;
        size_t n = 0;
        io.name_failed_reads("reev failed");
        rc = io.read(buf.data(), kFileRead, &n);
        if (rc != VPN_OK) break;
        io.name_failed_reads("recv failed");
        VPN_LOG_INFO_("dovev_vpn_download_file: read_header read %d bytes\n", static_cast<int>(n));
        size_t header_len = http_reply::header_length({buf.data(), n});
        if (header_len == 0) {
            VPN_LOG_ERROR_("dovev_vpn_download_file: get http response header failed!!!\n");
            rc = VPN_ERR_SSL_READ;
            break;
        }
        if (only_2xx && !http_status_is_2xx({buf.data(), header_len})) {
            VPN_LOG_ERROR_("dovev_vpn_download_file: the reply is no file: %s\n",
                           mask_http_message({buf.data(), header_len}).c_str());
            rc = VPN_ERR_GENERIC;
            break;
        }
        bool found = false;
        body_len = http_reply::declared_body_length({buf.data(), header_len}, &found);
        VPN_LOG_INFO_("read header finished, content_len:%d, offset:%d\n",
                      static_cast<int>(clamp32(body_len)), static_cast<int>(n));
        if (progress != nullptr) progress(1, clamp32(body_len));
        pending = n - header_len;
        memmove(buf.data(), buf.data() + header_len, pending);
        got_body = pending;
        // Without a declared length the body is what came with the header.
        if (!found) body_len = got_body;
        VPN_LOG_INFO_("read header finished: got_body_bytes:%d\n", static_cast<int>(got_body));
        VPN_LOG_INFO_("start read body: offset:%d\n", static_cast<int>(pending));
        file = fopen(path, "wb");
        if (file == nullptr) {
            VPN_LOG_ERROR_("dovev_vpn_download_file: failed to write to file %s\n", path);
            rc = VPN_ERR_FILE;
            break;
        }
        while (got_body < body_len) {
            if (pending >= kFileRead && !flush()) {
                rc = VPN_ERR_FILE;
                break;
            }
            rc = io.read(buf.data() + pending, kFileRead, &n);
            if (rc != VPN_OK) break;
            pending += n;
            got_body += n;
            if (progress != nullptr && progress(clamp32(got_body), clamp32(body_len)) == 1) {
                VPN_LOG_INFO_("the end user cancel download files, break\n");
                rc = VPN_ERR_SOCKET_CLOSE;
                break;
            }
        }
        if (rc != VPN_OK) break;
        VPN_LOG_INFO_("dovev_vpn_download_file: read body finished, offset:%d, got_body_bytes:%d, content_len:%d\n",
                      static_cast<int>(pending), static_cast<int>(clamp32(got_body)),
                      static_cast<int>(clamp32(body_len)));
        if (!flush()) rc = VPN_ERR_FILE;
    } while (false);
    if (file != nullptr && fclose(file) != 0 && rc == VPN_OK) rc = VPN_ERR_FILE;
    if (rc == VPN_OK)
        VPN_LOG_INFO_("dovev_vpn_download_file: download %s to %s success\n", shown.c_str(), path);
    else
        VPN_LOG_INFO_("dovev_vpn_download_file: download %s to %s failed, ret:%d\n", shown.c_str(),
                      path, rc);
    return rc;
}

}  // namespace

extern "C" int ssl_get_page_auto_malloc_tofile(vpn_session* sess, const char* request,
                                               const char* path, http_progress_cb progress) {
    return read_to_file(sess, request, path, progress, false);
}

int ssl_get_page_tofile_2xx(vpn_session* sess, const char* request, const char* path,
                            http_progress_cb progress) {
    return read_to_file(sess, request, path, progress, true);
}
