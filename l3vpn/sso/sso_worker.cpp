// The sign-on worker: for each entry it fetches the login page and posts the
// login form with the session's user name and password, each over a local
// TCP entry that leads through the tunnel, then reports every cookie it
// collected with event 23 and ends.
#include <arpa/inet.h>
#include <errno.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "dovev_vpn.h"
#include "osal.h"
#include "platform/clock.h"
#include "vpn_c_boundary.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_globals.h"
#include "vpn_http.h"
#include "vpn_l4vpn.h"
#include "vpn_log.h"
#include "vpn_login_marks.h"
#include "vpn_sso.h"
#include "vpn_util.h"

namespace {

constexpr uint32_t kDummyDevice = 4;
constexpr size_t kReplyHeaderMax = 8191;
constexpr unsigned kWaitForever = 4294967295u;
// The layer-4 session beside layer 3 connects on a thread of its own: a TLS
// connection and its tunnel request.
constexpr auto kLayer4Wait = std::chrono::seconds(30);
constexpr useconds_t kLayer4PollUs = 100 * 1000;

thrd_t sso_thrd = 0;
uint32_t sso_manually_stop = 0;
// Under sock_lock(): the stopper shuts these down while the worker may close
// them.
int32_t sso_http_sock = -1;
vpn_session sso_ssl_conn;
web_cookie* web_cookie_list_head = nullptr;  // worker only

mtx_t* sock_lock() {
    static static_mtx m(MTX_RECURSIVE);
    return m.get();
}

bool stopping() { return __atomic_load_n(&sso_manually_stop, __ATOMIC_ACQUIRE) != 0; }

struct user_info {
    std::string user;
    std::string password;
    std::string password2;
    std::string password3;
    ~user_info() {
        for (std::string* s : {&password, &password2, &password3})
            if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
    }
};

// Only the user name when the session holds the login's dummy password.
void take_user_info(user_info* u) {
    const vpn_session& s = g_l3vpn_data.sess;
    u->user = s.user;
    const char* dummy = login_dummy_password();
    if (dummy != nullptr && dummy[0] != '\0' && strstr(s.password, dummy) != nullptr) return;
    u->password = s.password;
    u->password2 = s.password2;
    u->password3 = s.password3;
}

// Clearing keeps the stop flag: a stop may have come already.
void clear_tls_record() {
    uint32_t stop = __atomic_load_n(&sso_ssl_conn.manually_stop, __ATOMIC_ACQUIRE);
    memset(&sso_ssl_conn, 0, sizeof sso_ssl_conn);
    sso_ssl_conn.sock = -1;
    __atomic_store_n(&sso_ssl_conn.manually_stop, stop, __ATOMIC_RELEASE);
}

struct sso_conn {
    bool tls = false;
    uint16_t local_port = 0;  // network order, as the entry's creation gave it
    sso_host_port at;
};

enum conn_result { CONN_OPEN = 1, CONN_FAILED = 2, CONN_NOTHING = 3 };

bool starts_with_https(const char* url) { return strncasecmp(url, "https://", 8) == 0; }

int init_sso_conn(const char* url, uint16_t wanted_port, sso_conn* conn) {
    if (url == nullptr || url[0] == '\0') return CONN_NOTHING;
    std::optional<sso_host_port> at = get_http_host_port(url);
    if (!at) {
        VPN_LOG_ERROR_("do sso, failed to parse post host [%s]", url);
        return CONN_NOTHING;
    }
    conn->at = *at;
    conn->tls = starts_with_https(url);
    uint32_t ip = 0;
    uint16_t local_port = wanted_port;
    int rc = dovev_vpn_tcp_proxy_entry_create(at->host.c_str(), htons(at->port), &ip, &local_port);
    if (rc != VPN_OK) {
        VPN_LOG_ERROR_("do sso, failed to call tcp proxy, error %d", rc);
        return CONN_NOTHING;
    }
    conn->local_port = local_port;
    if (stopping()) return CONN_FAILED;

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = local_port;
    to.sin_addr.s_addr = ip;
    if (!conn->tls) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            VPN_LOG_ERROR_("do sso, failed to create socket, error %d", errno);
            return CONN_NOTHING;
        }
        {
            mtx_guard hold(sock_lock());
            sso_http_sock = fd;
        }
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            VPN_LOG_ERROR_("do sso, failed to connect %s, error %d", url, errno);
            return CONN_FAILED;
        }
        return CONN_OPEN;
    }
    if (ip == 0) {
        VPN_LOG_ERROR_("failed to get ip of [%s]", at->host.c_str());
        return CONN_FAILED;
    }
    {
        mtx_guard hold(sock_lock());
        clear_tls_record();
        sso_ssl_conn.server_type = kDummyDevice;
        sso_ssl_conn.server_addr = to;
        snprintf(sso_ssl_conn.host, sizeof sso_ssl_conn.host, "%s", at->host.c_str());
    }
    rc = ssl_connect_try_all_methods(&sso_ssl_conn);
    if (rc != VPN_OK) {
        VPN_LOG_ERROR_("do sso, failed to connect to %s, error %d", url, rc);
        return CONN_FAILED;
    }
    return CONN_OPEN;
}

void free_sso_conn(sso_conn* conn) {
    if (conn->local_port != 0) dovev_vpn_tcp_proxy_entry_close(0, conn->local_port);
    conn->local_port = 0;
    mtx_guard hold(sock_lock());
    if (sso_http_sock != 0 && sso_http_sock != -1) close(sso_http_sock);
    sso_http_sock = -1;
    vpn_conn_release(&sso_ssl_conn);
    clear_tls_record();
}

bool send_all(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// The reply's header, read until its end or 8191 bytes; the body stays unread.
std::optional<std::string> http_get_resp_header(int fd) {
    std::string head;
    char buf[kReplyHeaderMax + 1];
    while (head.size() < kReplyHeaderMax && head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(fd, buf, kReplyHeaderMax - head.size(), 0);
        if (n <= 0) return std::nullopt;
        head.append(buf, static_cast<size_t>(n));
    }
    return head;
}

// One request over the open connection: the reply (whole for TLS, its header
// for plain HTTP), or nothing.
std::optional<std::string> exchange(const sso_conn& conn, const std::string& request,
                                    const char* url) {
    if (!conn.tls) {
        if (!send_all(sso_http_sock, request)) {
            VPN_LOG_ERROR_("do sso, failed to connect %s, error %d", url, errno);
            return std::nullopt;
        }
        return http_get_resp_header(sso_http_sock);
    }
    char* page = nullptr;
    uint32_t len = 0;
    int rc = ssl_get_page_auto_malloc(&sso_ssl_conn, request.c_str(), &page, &len);
    if (rc != VPN_OK || page == nullptr) {
        free(page);
        return std::nullopt;
    }
    std::string reply(page, len);
    free(page);
    return reply;
}

void push_head(web_cookie** list, web_cookie* c) {
    c->next = *list;
    c->prev_link = list;
    if (c->next != nullptr) c->next->prev_link = &c->next;
    *list = c;
}

// The POST of one entry, with the cookies its login page gave.
void post_login_form(const web_sso_entry& e, const sso_conn& conn, const user_info& u,
                     web_cookie** login_cookies) {
    std::optional<std::string> request =
        sso_post_request(e, conn.at, u.user, u.password, *login_cookies);
    if (!request) return;
    std::optional<std::string> reply = exchange(conn, *request, e.post_host);
    OPENSSL_cleanse(request->data(), request->size());
    if (!reply || stopping()) return;
    while (*login_cookies != nullptr) {
        web_cookie* c = *login_cookies;
        *login_cookies = c->next;
        push_head(&web_cookie_list_head, c);
    }
    if (e.custom_cookies != nullptr)
        web_cookie_add(&web_cookie_list_head, e.post_host, e.custom_cookies);
    if (parse_and_add_cookie(e.post_host, reply->c_str(), &web_cookie_list_head) != VPN_OK)
        VPN_LOG_INFO_("do sso for %s: cookie not found", e.post_host);
}

void do_sso_internal(const web_sso_entry& e, const user_info& u) {
    web_cookie* login_cookies = nullptr;
    sso_conn conn;
    auto stopped = [&] {
        if (!stopping()) return false;
        VPN_LOG_INFO_("do sso, manually stop");
        return true;
    };
    if (!stopped()) {
        int opened = init_sso_conn(e.login_host, 0, &conn);
        if (opened == CONN_OPEN && !stopped()) {
            std::optional<std::string> request = sso_login_request(e, conn.at);
            std::optional<std::string> reply;
            if (request) reply = exchange(conn, *request, e.login_host);
            if (reply) parse_and_add_cookie(e.login_host, reply->c_str(), &login_cookies);
        }
        uint16_t login_port = conn.local_port;
        free_sso_conn(&conn);
        if (opened != CONN_FAILED && !stopped()) {
            sso_conn post;
            if (init_sso_conn(e.post_host, login_port, &post) == CONN_OPEN && !stopped())
                post_login_form(e, post, u, &login_cookies);
            free_sso_conn(&post);
        }
    }
    // Login cookies reach the list only through a POST that ran.
    web_cookie_free_list(&login_cookies);
}

// Event 23 with every collected cookie, newest first; the texts are copies
// that the application keeps, the array is ours.
void report_cookies() {
    std::vector<sso_cookie> cookies;
    for (const web_cookie* c = web_cookie_list_head; c != nullptr; c = c->next)
        cookies.push_back({string_copy(c->host), string_copy(c->cookie)});
    auto* array = cookies.empty()
                      ? nullptr
                      : static_cast<sso_cookie*>(malloc(cookies.size() * sizeof(sso_cookie)));
    int len = 0;
    if (array != nullptr) {
        memcpy(array, cookies.data(), cookies.size() * sizeof(sso_cookie));
        len = static_cast<int>(cookies.size() * sizeof(sso_cookie));
    } else {
        for (const sso_cookie& c : cookies) {
            free(const_cast<char*>(c.host));
            free(const_cast<char*>(c.cookie));
        }
    }
    vpncallback(&g_l3vpn_data.sess, VPN_CB_SSO_COOKIES, 0, array, len, nullptr, nullptr);
    free(array);
}

// Beside layer 3 (flag 0x8000) the entries are layer-4 listeners, which only a
// connected layer-4 session makes; the forwarder switch starts that session
// just after this worker. False when it did not connect in time or a stop came.
bool layer4_ready() {
    if ((g_l3vpn_data.sess.flags & VPN_FLAG_L4_BESIDE_L3) == 0) return true;
    int64_t until_ms = platform_monotonic_ms() + std::chrono::milliseconds(kLayer4Wait).count();
    while (!stopping()) {
        if (l4vpn_is_connected() == 1) return true;
        if (platform_monotonic_ms() >= until_ms) {
            VPN_LOG_ERROR_("do sso, the layer-4 session did not connect within %d s",
                           static_cast<int>(kLayer4Wait.count()));
            return false;
        }
        usleep(kLayer4PollUs);
    }
    return false;
}

int sso_thread(void* arg) {
    sema_post(static_cast<sema_t*>(arg));
    thrd_set_name("sso_thread");
    try {
        user_info u;
        take_user_info(&u);
        bool can_sign_on = !u.password.empty() && layer4_ready();
        for (web_sso_entry* e = web_sso_list(); e != nullptr && !stopping(); e = e->next)
            if (can_sign_on) do_sso_internal(*e, u);
        if (!stopping()) report_cookies();
    } catch (const std::exception& ex) {
        VPN_LOG_ERROR_("sso thread: %s", ex.what());
    }
    web_sso_free_all();
    web_cookie_free_list(&web_cookie_list_head);
    thrd_detach(thrd_current());
    __atomic_store_n(&sso_thrd, thrd_t{0}, __ATOMIC_RELEASE);
    return 0;
}

int start_worker() {
    if (__atomic_load_n(&sso_thrd, __ATOMIC_ACQUIRE) != 0) {
        VPN_LOG_INFO_("sso thread is running, do nothing");
        return VPN_ERR_RUNNING;
    }
    if (web_sso_list() == nullptr) {
        VPN_LOG_INFO_("sso list is empty, not need to do sso");
        vpncallback(&g_l3vpn_data.sess, VPN_CB_SSO_COOKIES, 0, nullptr, 0, nullptr, nullptr);
        return VPN_OK;
    }
    {
        mtx_guard hold(sock_lock());
        sso_http_sock = -1;
        clear_tls_record();
        __atomic_store_n(&sso_ssl_conn.manually_stop, 0u, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&sso_manually_stop, 0u, __ATOMIC_RELEASE);
    sema_t started = 0;
    sema_init(&started, 0);
    if (thrd_create(&sso_thrd, sso_thread, &started) != OSAL_OK) {
        VPN_LOG_ERROR_("create sso thread failed.");
        sema_destroy(&started);
        return VPN_ERR_CREATE_THREAD;
    }
    sema_wait(&started);
    sema_destroy(&started);
    return VPN_OK;
}

int stop_worker() {
    if (__atomic_load_n(&sso_thrd, __ATOMIC_ACQUIRE) == 0) {
        VPN_LOG_INFO_("sso thread is not running, do nothing");
        return VPN_ERR_NOT_RUNNING;
    }
    __atomic_store_n(&sso_manually_stop, 1u, __ATOMIC_RELEASE);
    {
        // Under the lock the worker clears its record with, which keeps the
        // stop flag; then ends blocking reads and connects of the worker. A
        // failed connect closes the record's socket under the connection
        // layer's socket lock.
        mtx_guard hold(sock_lock());
        vpn_session_request_stop(&sso_ssl_conn);
        mtx_guard hold_sock(vpn_conn_sock_lock());
        int tls_sock = vpn_session_sock(&sso_ssl_conn);
        VPN_LOG_INFO_("shutdown sso socket %d, %d", sso_http_sock, tls_sock);
        if (sso_http_sock != -1) shutdown(sso_http_sock, SHUT_RDWR);
        // A released record holds 0, which is not its socket.
        if (tls_sock != 0 && tls_sock != -1) shutdown(tls_sock, SHUT_RDWR);
    }
    return thrd_timedjoin(&sso_thrd, kWaitForever) == 0 ? VPN_OK : VPN_ERR_JOIN_THREAD;
}

}  // namespace

extern "C" int sso_thread_start(void) {
    return c_boundary("sso_thread_start", VPN_ERR_CREATE_THREAD, [] { return start_worker(); });
}

extern "C" int sso_thread_stop(void) {
    return c_boundary("sso_thread_stop", VPN_ERR_JOIN_THREAD, [] { return stop_worker(); });
}
