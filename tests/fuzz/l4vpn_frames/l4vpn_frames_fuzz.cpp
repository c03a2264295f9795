// The layer-4 frame reader over bytes from memory, read in pieces whose size
// comes from the input (frames split and joined as TLS records may split and
// join them), and the tunnel service's reply headers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "l4vpn_internal.h"
#include "tunnel_service_wire.h"
#include "vpn_errors.h"
#include "vpn_log.h"

namespace {

class memory_source : public l4vpn_frame_source {
  public:
    memory_source(const uint8_t* data, size_t len, size_t piece)
        : data_(data), left_(len), piece_(piece) {}
    int read_some(void* buf, size_t len, size_t* got, int* sys_errno) override {
        *got = 0;
        if (left_ == 0) {
            *sys_errno = 0;
            return VPN_ERR_SSL_READ;
        }
        size_t n = len < piece_ ? len : piece_;
        if (n > left_)
            n = left_;
        memcpy(buf, data_, n);
        data_ += n;
        left_ -= n;
        *got = n;
        return VPN_OK;
    }
    bool has_pending() override { return left_ > 0; }
    size_t left() const { return left_; }

  private:
    const uint8_t* data_;
    size_t left_;
    size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_log_level(VPN_LOG_ERROR);
    if (size == 0)
        return 0;
    size_t piece = static_cast<size_t>(data[0]) * 61 + 1;
    memory_source src(data + 1, size - 1, piece);
    // Frames until the bytes run out or a frame ends the run, as the loop would.
    for (int rounds = 0; rounds < 1000 && src.left() > 0; ++rounds)
        if (l4vpn_read_frames(src) != VPN_OK)
            break;
    if (strnlen(g_chQVTokenL4, sizeof g_chQVTokenL4) >= sizeof g_chQVTokenL4)
        __builtin_trap();

    for (uint8_t type : {TCS_MSG_START, TCS_MSG_SSO_USER, TCS_MSG_SSO_PASSWORD, TCS_MSG_RESOLVE}) {
        tcs_msg_header h;
        if (tcs_read_reply(data, size, type, &h) && (size < kTcsHeaderLen || h.type != type))
            __builtin_trap();
    }
    uint8_t request[kTcsHeaderLen + 255];
    size_t name_len = size - 1 < 255 ? size - 1 : 255;
    size_t n = tcs_build_request(TCS_MSG_RESOLVE, data + 1, name_len, request, sizeof request);
    if (n != kTcsHeaderLen + name_len)
        __builtin_trap();
    tcs_msg_header back;
    if (!tcs_read_reply(request, n, TCS_MSG_RESOLVE, &back) || back.length != name_len)
        __builtin_trap();
    return 0;
}
