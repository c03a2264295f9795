/*
 * Turns the text of the kernel's socket tables into net_socket records. read_socket_tables reads
 * one file at a time into a reused string, skips the title line and hands each further line to
 * parse_socket_row, which cuts it into fields and converts them to numbers. A line that does not
 * parse is left out without failing the whole read. Nothing is kept between calls, and the string
 * views passed around point into the caller's text, which must outlive them.
 */
#include "net_tables.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

namespace platform_detail {
namespace {

// The kernel prints each 32-bit word of an address as the hexadecimal of its
// in-memory value, so the parsed word laid back in memory is the original bytes.
bool parse_address_words(std::string_view hex, uint32_t* words, size_t count) {
    // Eight digits per word, so an IPv4 address must be exactly 8 characters and an IPv6 one 32.
    if (hex.size() != count * 8)
        return false;
    for (size_t i = 0; i < count; ++i)
        if (!parse_number(hex.substr(i * 8, 8), 16, &words[i]))
            return false;
    return true;
}

bool parse_port(std::string_view address_and_port, std::string_view* address, uint16_t* port) {
    size_t colon = address_and_port.find(':');
    // For 0100007F:1F90 the address is 0100007F and the port is 0x1F90, 8080. The port is printed
    // as a plain number, so it is already in host order, unlike the address.
    if (colon == std::string_view::npos)
        return false;
    *address = address_and_port.substr(0, colon);
    return parse_number(address_and_port.substr(colon + 1), 16, port);
}

}  // namespace

bool read_whole_file(const char* path, std::string* out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out->clear();
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            out->append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // Reached at end of file or on an error other than an interruption. After an error
            // `*out` may hold the part read so far.
            close(fd);
            return n == 0;
        }
    }
}

std::string_view next_field(std::string_view* rest) {
    size_t start = rest->find_first_not_of(' ');
    if (start == std::string_view::npos) {
        *rest = {};
        return {};
    }
    size_t end = rest->find(' ', start);
    std::string_view field = rest->substr(start, end == std::string_view::npos ? end : end - start);
    *rest = end == std::string_view::npos ? std::string_view{} : rest->substr(end);
    return field;
}

bool parse_socket_row(std::string_view row, bool ipv6, net_socket* out) {
    std::string_view rest = row;
    // Counting from 0, the local address is field 1, the remote one field 2 and the inode field 9;
    // what follows is not looked at.
    std::string_view fields[10];
    for (auto& field : fields) {
        field = next_field(&rest);
        if (field.empty())
            return false;
    }
    std::string_view address, remote_address;
    if (!parse_port(fields[1], &address, &out->local_port) ||
        !parse_port(fields[2], &remote_address, &out->remote_port))
        return false;
    if (!parse_number(fields[9], 10, &out->inode))
        return false;

    uint32_t words[4];
    if (!ipv6) {
        if (!parse_address_words(address, words, 1))
            return false;
        out->is_ipv4 = true;
        out->local_ipv4 = words[0];
        return true;
    }
    if (!parse_address_words(address, words, 4))
        return false;
    // An IPv4-mapped address is ::ffff:a.b.c.d: two zero words, then the bytes 00 00 FF FF, which
    // htonl(0xffff) matches on either byte order. The fourth word is then the IPv4 address,
    // already in network order.
    out->is_ipv4 = words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff);
    out->local_ipv4 = out->is_ipv4 ? words[3] : 0;
    return true;
}

std::vector<net_socket> read_socket_tables(proc_sock_type type, const std::string& proc_net,
                                           bool* any_read) {
    struct table {
        const char* name;
        bool ipv6;
    };
    static constexpr table kStream[] = {{"/tcp", false}, {"/tcp6", true}};
    static constexpr table kDatagram[] = {{"/udp", false}, {"/udp6", true}};
    const table* tables = type == proc_sock_type::stream ? kStream : kDatagram;

    std::vector<net_socket> sockets;
    std::string content;
    bool read_one = false;
    for (size_t t = 0; t < 2; ++t) {
        std::string path = proc_net + tables[t].name;
        if (!read_whole_file(path.c_str(), &content))
            continue;
        read_one = true;
        std::string_view text = content;
        size_t eol = text.find('\n');  // the column titles
        while (eol != std::string_view::npos) {
            text.remove_prefix(eol + 1);
            // After the last newline this gives npos, so the remainder is tried as a row and the
            // loop ends. An empty remainder is refused by parse_socket_row.
            eol = text.find('\n');
            net_socket row;
            if (parse_socket_row(text.substr(0, eol), tables[t].ipv6, &row))
                sockets.push_back(row);
        }
    }
    if (any_read != nullptr)
        *any_read = read_one;
    return sockets;
}

}  // namespace platform_detail
