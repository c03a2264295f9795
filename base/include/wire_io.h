// The bounded reader and the writer for every wire format the library speaks.
//
// wire_reader is a (pointer, length) view: each getter either takes the whole
// field and moves on, or fails and leaves the view where it was. A length
// prefix yields a child reader that cannot run past it. After the last field a
// parser checks `empty()`.
//
// wire_writer fills a fixed buffer; a step that does not fit poisons it, so a
// short record is never sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

class wire_reader {
public:
    wire_reader() = default;
    wire_reader(const void* data, size_t len)
        : p_(static_cast<const uint8_t*>(data)), left_(data == nullptr ? 0 : len) {}
    explicit wire_reader(std::string_view text) : wire_reader(text.data(), text.size()) {}

    size_t remaining() const { return left_; }
    bool empty() const { return left_ == 0; }
    const uint8_t* data() const { return p_; }
    std::string_view text() const { return {reinterpret_cast<const char*>(p_), left_}; }

    bool u8(uint8_t* out) { return take_int(out, 1, false); }
    bool u16_le(uint16_t* out) { return take_int(out, 2, false); }
    bool u32_le(uint32_t* out) { return take_int(out, 4, false); }
    bool u64_le(uint64_t* out) { return take_int(out, 8, false); }
    bool u16_be(uint16_t* out) { return take_int(out, 2, true); }
    bool u24_be(uint32_t* out) { return take_int(out, 3, true); }
    bool u32_be(uint32_t* out) { return take_int(out, 4, true); }

    bool bytes(void* out, size_t n) {
        if (n > left_) return false;
        if (n != 0) memcpy(out, p_, n);
        advance(n);
        return true;
    }
    bool skip(size_t n) {
        if (n > left_) return false;
        advance(n);
        return true;
    }
    // The next `n` bytes as a child reader.
    bool sub(size_t n, wire_reader* child) {
        if (n > left_) return false;
        *child = wire_reader(p_, n);
        advance(n);
        return true;
    }
    // A length-prefixed field (big-endian prefix of 1, 2 or 3 bytes) as a child.
    bool prefixed_be(size_t prefix_len, wire_reader* child) {
        wire_reader save = *this;
        uint64_t n = 0;
        if (!take_int(&n, prefix_len, true) || !sub(n, child)) {
            *this = save;
            return false;
        }
        return true;
    }
    // Looks without moving.
    bool peek(size_t offset, void* out, size_t n) const {
        if (offset > left_ || n > left_ - offset) return false;
        if (n != 0) memcpy(out, p_ + offset, n);
        return true;
    }

private:
    template <typename T>
    bool take_int(T* out, size_t n, bool big_endian) {
        if (n > left_ || n > sizeof(uint64_t)) return false;
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) {
            uint64_t byte = p_[big_endian ? i : n - 1 - i];
            v = (v << 8) | byte;
        }
        *out = static_cast<T>(v);
        advance(n);
        return true;
    }
    void advance(size_t n) {
        p_ += n;
        left_ -= n;
    }

    const uint8_t* p_ = nullptr;
    size_t left_ = 0;
};

class wire_writer {
public:
    wire_writer(void* buf, size_t cap) : buf_(static_cast<uint8_t*>(buf)), cap_(cap) {}

    bool ok() const { return ok_; }
    size_t size() const { return len_; }
    const uint8_t* data() const { return buf_; }

    wire_writer& u8(uint8_t v) { return put_int(v, 1, false); }
    wire_writer& u16_le(uint16_t v) { return put_int(v, 2, false); }
    wire_writer& u32_le(uint32_t v) { return put_int(v, 4, false); }
    wire_writer& u64_le(uint64_t v) { return put_int(v, 8, false); }
    wire_writer& u16_be(uint16_t v) { return put_int(v, 2, true); }
    wire_writer& u24_be(uint32_t v) { return put_int(v, 3, true); }
    wire_writer& u32_be(uint32_t v) { return put_int(v, 4, true); }

    wire_writer& bytes(const void* src, size_t n) {
        if (!room(n)) return *this;
        if (n != 0) memcpy(buf_ + len_, src, n);
        len_ += n;
        return *this;
    }
    wire_writer& fill(uint8_t value, size_t n) {
        if (!room(n)) return *this;
        memset(buf_ + len_, value, n);
        len_ += n;
        return *this;
    }
    // A text NUL-padded to `width` (cut when longer).
    wire_writer& text_field(const char* s, size_t width) {
        size_t n = s == nullptr ? 0 : strnlen(s, width);
        bytes(s, n);
        return fill(0, width - n);
    }

    // A big-endian length prefix of `prefix_len` bytes, filled in by close_prefix.
    size_t open_prefix(size_t prefix_len) {
        size_t at = len_;
        fill(0, prefix_len);
        return at;
    }
    wire_writer& close_prefix(size_t at, size_t prefix_len) {
        if (!ok_) return *this;
        uint64_t n = len_ - at - prefix_len;
        if (prefix_len < sizeof(uint64_t) && (n >> (8 * prefix_len)) != 0) {
            ok_ = false;
            return *this;
        }
        for (size_t i = 0; i < prefix_len; ++i)
            buf_[at + i] = static_cast<uint8_t>(n >> (8 * (prefix_len - 1 - i)));
        return *this;
    }

private:
    bool room(size_t n) {
        if (!ok_ || n > cap_ - len_) {
            ok_ = false;
            return false;
        }
        return true;
    }
    wire_writer& put_int(uint64_t v, size_t n, bool big_endian) {
        if (!room(n)) return *this;
        for (size_t i = 0; i < n; ++i) {
            size_t shift = 8 * (big_endian ? n - 1 - i : i);
            buf_[len_ + i] = static_cast<uint8_t>(v >> shift);
        }
        len_ += n;
        return *this;
    }

    uint8_t* buf_;
    size_t cap_;
    size_t len_ = 0;
    bool ok_ = true;
};
