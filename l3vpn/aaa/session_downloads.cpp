// Files of the gateway fetched within the logged-in session, streamed into a
// local file through one transfer buffer: over the session's own connection,
// a private connection the caller holds, or one opened for the download.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aaa_internal.h"
#include "platform/file_swap.h"
#include "tls_conn.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_http.h"
#include "vpn_log.h"
#include "vpn_vsite.h"

namespace {

// Streams one file of the gateway to disk with a GET. The exported functions choose a buffer size
// and a path and end in download_on, which picks the connection and runs a download object on it.
// That object sends the request, reads up to the header end, then moves the body through its
// buffer into a temporary file, which is committed to the local path after the whole body is
// written and closed. A download object serves one run, since its buffer count and file state are
// not reset.
constexpr size_t kFileBuffer = 8192;
constexpr size_t kIconBuffer = 131072;
constexpr size_t kWriteAt = 4096;
constexpr mode_t kDownloadMode = 0644;
constexpr char kTemplateFolder[] = "/prx/000/http/localhost/client_sec/___template/opswat/";
constexpr char kUpdateFolder[] = "/prx/000/http/localhost/client_sec/l3vpn/";
constexpr size_t kFolderPathMax = 1023;

// Borrows the session, its connection and the texts it is given; owns the buffer, the temporary
// file and the stream. The first pending_ bytes of buf_ are received but not yet written.
class download {
  public:
    download(const char* tag, size_t buffer) : tag_(tag), buf_(buffer) {}

    int run(vpn_session* rec, const char* path, const char* local_path) {
        rec_ = rec;
        conn_ = static_cast<tls_conn*>(rec->ssl);
        local_ = local_path;
        // The path goes into the request line as it stands, so it is checked before a byte is
        // sent.
        if (!aaa::request_text_safe(path, tag_))
            return VPN_ERR_PARAMETER;
        aaa::secret_string req =
            aaa::secret_printf("GET %s HTTP/1.1\r\nHost: %s\r\n", path,
                               aaa::host_port(field_text(rec->host), rec->port).c_str());
        if (rec->cookie[0] != '\0')
            req += aaa::secret_printf("Cookie: %s;QZStandalone=true;SPA-Session=%s\r\n",
                                      rec->cookie, spa_session_text().c_str());
        req += "\r\n";
        int rc = send(req);
        if (rc != VPN_OK)
            return rc;
        size_t header_len = 0;
        rc = read_header(&header_len);
        if (rc != VPN_OK)
            return rc;
        std::string_view header(buf_.data(), header_len);
        // The status is judged before the local file is created, so an error page does not take
        // the place of an earlier download.
        if (!http_status_is_2xx(header)) {
            VPN_LOG_ERROR_("%s: the reply is no file: %s\n", tag_,
                           mask_http_message(header).c_str());
            return VPN_ERR_GENERIC;
        }
        bool found = false;
        uint64_t total = declared_length(header, &found);
        // Body bytes that came with the header move to the front. With 300 bytes read and a header
        // of 220, 80 stay pending and count as received.
        memmove(buf_.data(), buf_.data() + header_len, pending_ - header_len);
        pending_ -= header_len;
        uint64_t received = pending_;
        // Without a declared length the body is what came with the header;
        // with one, bytes past it belong to the next reply.
        if (!found)
            total = received;
        if (!file_.create(local_, kDownloadMode) ||
            (out_ = fopen(file_.temp_path().c_str(), "wbe")) == nullptr) {
            VPN_LOG_ERROR_("%s: failed to write to file %s\n", tag_, local_);
            return VPN_ERR_FILE;
        }
        uint64_t written = 0;
        while (received < total) {
            // Flushing at 4096 pending bytes keeps room above zero: with the 8192-byte buffer at
            // most 4095 bytes stay pending, so each read has space for at least 4097.
            if (pending_ >= kWriteAt && !flush(&written, total))
                return VPN_ERR_FILE;
            size_t room = buf_.size() - pending_;
            // Asking for no more than the body still lacks leaves the bytes of a following reply
            // on the connection.
            uint64_t want = total - received;
            size_t n = want < room ? static_cast<size_t>(want) : room;
            size_t got = 0;
            rc = read_some(buf_.data() + pending_, n, &got);
            if (rc != VPN_OK)
                return rc;
            pending_ += got;
            received += got;
        }
        if (!flush(&written, total))
            return VPN_ERR_FILE;
        // The stream is closed before the commit because fclose may still write buffered bytes and
        // can fail doing so. Clearing out_ first stops the destructor from closing it twice.
        FILE* f = out_;
        out_ = nullptr;
        if (fclose(f) != 0 || !file_.commit()) {
            VPN_LOG_ERROR_("%s: failed to write to file %s, error %u\n", tag_, local_,
                           static_cast<unsigned>(errno));
            return VPN_ERR_FILE;
        }
        VPN_LOG_INFO_("%s: download %s to %s success\n", tag_, path, local_);
        return VPN_OK;
    }

    ~download() {
        // A failed download leaves no file: the temporary one goes with file_.
        if (out_ != nullptr)
            fclose(out_);
    }

  private:
    tls_wait wait() const {
        tls_wait w;
        w.stop = &rec_->manually_stop;
        return w;
    }

    int stopped() {
        rec_->error = VPN_ERR_INTERRUPTED;
        return VPN_ERR_INTERRUPTED;
    }

    int send(const aaa::secret_string& req) {
        if (conn_ == nullptr)
            return VPN_ERR_SSL_WRITE;
        size_t put = 0;
        tls_error err;
        tls_status st = tls_conn_write(conn_, req.data(), req.size(), &put, wait(), &err);
        // A stop wins over the result: a request that went out in full is still reported as
        // interrupted.
        if (st == tls_status::stopped || vpn_session_stopping(rec_))
            return stopped();
        if (put < req.size()) {
            VPN_LOG_ERROR_("%s: write fail, ret: %d, errno: %d(%s)\n", tag_, static_cast<int>(put),
                           err.sys_errno, strerror(err.sys_errno));
            return VPN_ERR_SSL_WRITE;
        }
        return VPN_OK;
    }

    // Runs after send, which has already turned away a null conn_. A closed connection is an error
    // here, since reads are made only while bytes are still due.
    int read_some(char* at, size_t len, size_t* got) {
        tls_error err;
        tls_status st = tls_conn_read(conn_, at, len, got, wait(), &err);
        if (st == tls_status::stopped || vpn_session_stopping(rec_))
            return stopped();
        if (st == tls_status::ok)
            return VPN_OK;
        if (st == tls_status::closed) {
            VPN_LOG_INFO_("%s: server close connection\n", tag_);
            return VPN_ERR_SOCKET_CLOSE;
        }
        VPN_LOG_ERROR_("%s: recv failed, errno: %d(%s)\n", tag_, err.sys_errno,
                       strerror(err.sys_errno));
        return VPN_ERR_SSL_READ;
    }

    // Appends reads until the header end; a full buffer without it fails.
    int read_header(size_t* header_len) {
        for (;;) {
            // The whole header has to fit the buffer. Testing before the read also avoids asking
            // for zero bytes.
            if (pending_ == buf_.size()) {
                VPN_LOG_ERROR_("%s: get http response header failed!!!\n", tag_);
                return VPN_ERR_SSL_READ;
            }
            size_t got = 0;
            int rc = read_some(buf_.data() + pending_, buf_.size() - pending_, &got);
            if (rc != VPN_OK)
                return rc;
            // Steps back three bytes so that a header end split between two reads is found. With
            // 10 bytes held that finish in \r\n\r and a \n arriving at index 10, the search starts
            // at 7 and matches there.
            size_t from = pending_ > 3 ? pending_ - 3 : 0;
            pending_ += got;
            std::string_view seen(buf_.data(), pending_);
            size_t end = seen.find("\r\n\r\n", from);
            if (end != std::string_view::npos) {
                *header_len = end + 4;
                return VPN_OK;
            }
        }
    }

    // Looking for the name apart from the value tells a declared length of 0, an empty body, from
    // no length at all. The copy supplies the terminating null that strstr needs.
    static uint64_t declared_length(std::string_view header, bool* found) {
        std::string text(header);
        *found = strstr(text.c_str(), "Content-Length:") != nullptr;
        return http_get_content_length(text.c_str());
    }

    // Writes what is pending, never past the body.
    bool flush(uint64_t* written, uint64_t total) {
        size_t n = pending_;
        // The header read may have taken in more than the body: with a total of 100 and 130 bytes
        // pending, 100 are written and 30 dropped.
        if (n > total - *written)
            n = static_cast<size_t>(total - *written);
        if (n != 0 && fwrite(buf_.data(), 1, n, out_) != n) {
            VPN_LOG_ERROR_("%s: failed to write to file %s, error %u\n", tag_, local_,
                           static_cast<unsigned>(errno));
            return false;
        }
        *written += n;
        pending_ = 0;
        return true;
    }

    const char* tag_;
    std::vector<char> buf_;
    size_t pending_ = 0;
    vpn_session* rec_ = nullptr;
    tls_conn* conn_ = nullptr;
    const char* local_ = nullptr;
    file_swap file_;
    FILE* out_ = nullptr;
};

// A running tunnel (connected, layer 4 on, or both) carries its stream on the
// session's connection: a request written there would go into the tunnel.
bool tunnel_runs_on_session() {
    uint32_t status = __atomic_load_n(&g_l3vpn_data.sess.status, __ATOMIC_ACQUIRE);
    return status == VPN_STATUS_CONNECTED || status == VPN_STATUS_VX_CONNECTED ||
           status == VPN_STATUS_BOTH_CONNECTED;
}

int download_on(const char* tag, size_t buffer, vsite_handle* handle, const char* path, int options,
                const char* local_path) {
    if (path == nullptr || path[0] == '\0' || local_path == nullptr || local_path[0] == '\0')
        return VPN_ERR_PARAMETER;
    // Bit 0 asks for the session's own connection and then passes over the handle. While a tunnel
    // runs there, the call goes on as if the bit were clear, with the caller's handle or a new
    // connection.
    if (options & 1) {
        if (!tunnel_runs_on_session())
            return download(tag, buffer).run(&g_l3vpn_data.sess, path, local_path);
        VPN_LOG_INFO_("%s: a tunnel runs on the session's connection, download on a private one",
                      tag);
    }
    vsite_handle* own = nullptr;
    if (handle == nullptr) {
        int rc = dovev_vpn_vsite_connect(&own);
        if (rc != VPN_OK) {
            VPN_LOG_WARNING_("%s: connect to server failed, error: %d", tag, rc);
            return rc;
        }
        handle = own;
    }
    // A private connection is driven through a copy of the session, so run records an interruption
    // in the copy and not in the global session.
    aaa::session_copy copy = aaa::new_session_copy();
    int rc = copy ? copy_session_data(copy.get(), handle) : VPN_ERR_NOMEM;
    if (rc == VPN_OK)
        rc = download(tag, buffer).run(copy.get(), path, local_path);
    // Names own and not handle, so a connection that the caller passed in stays with the caller.
    dovev_vpn_vsite_close(own);
    return rc;
}

int download_from_folder(const char* folder, const char* name, const char* local_path) {
    if (name == nullptr || name[0] == '\0' || local_path == nullptr || local_path[0] == '\0')
        return VPN_ERR_PARAMETER;
    std::string path = std::string(folder) + name;
    // A longer path is cut, not refused: the template folder takes 54 characters, so a name beyond
    // 969 loses its end.
    if (path.size() > kFolderPathMax)
        path.resize(kFolderPathMax);
    return download_on("dovev_vpn_download_file", kFileBuffer, nullptr, path.c_str(), 1,
                       local_path);
}

}  // namespace

extern "C" {

int dovev_vpn_download_file(vsite_handle* handle, const char* path, int options,
                            const char* local_path) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&] {
        return download_on("dovev_vpn_download_file", kFileBuffer, handle, path, options,
                           local_path);
    });
}

int dovev_vpn_download_icon_file(vsite_handle* handle, const char* path, int options,
                                 const char* local_path) {
    return c_boundary(__func__, VPN_ERR_NOMEM, [&] {
        return download_on("dovev_vpn_download_icon_file", kIconBuffer, handle, path, options,
                           local_path);
    });
}

int dovev_vpn_download_cs_file(const char* name, const char* local_path) {
    return c_boundary(__func__, VPN_ERR_NOMEM,
                      [&] { return download_from_folder(kTemplateFolder, name, local_path); });
}

int dovev_vpn_download_update_file(const char* name, const char* local_path) {
    return c_boundary(__func__, VPN_ERR_NOMEM,
                      [&] { return download_from_folder(kUpdateFolder, name, local_path); });
}

}  // extern "C"
