// The gateway's portal replies.
#include "test_gateway/portal_pages.h"

#include <cstdio>

namespace test_gateway::portal {

scripted_reply chunked(const std::string& body, size_t chunk, const std::string& status) {
    scripted_reply reply;
    reply.close_after = false;
    reply.pieces.push_back({"HTTP/1.1 " + status + "\r\nTransfer-Encoding: chunked\r\n\r\n", 0});
    for (size_t at = 0; at < body.size(); at += chunk) {
        std::string piece = body.substr(at, chunk);
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        reply.pieces.push_back({size + piece + "\r\n", 0});
    }
    reply.pieces.push_back({"0\r\n\r\n", 0});
    return reply;
}

scripted_reply file(const std::string& body, const file_options& opts) {
    std::string header = "HTTP/1.1 " + opts.status + "\r\n";
    if (opts.header_padding > 0)
        header += "X-Padding: " + std::string(opts.header_padding, 'p') + "\r\n";
    if (opts.content_length)
        header += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    header += "\r\n";
    scripted_reply reply;
    reply.close_after = opts.close_after;
    if (opts.record_size == 0) {
        reply.pieces.push_back({header + body, 0});
        return reply;
    }
    for (size_t at = 0; at < header.size(); at += opts.record_size)
        reply.pieces.push_back({header.substr(at, opts.record_size), 1});
    if (!body.empty())
        reply.pieces.push_back({body, 0});
    return reply;
}

std::string bookmark(int id, int type, const std::string& url, const std::string& desc,
                     const std::string& user) {
    return "{\"id\":" + std::to_string(id) + " ,\"type\":" + std::to_string(type) + " ,\"url\":\"" +
           url + "\",\"description\":\"" + desc + "\",\"user_name\":\"" + user + "\"}";
}

std::string bookmark_list(const std::vector<std::string>& objects) {
    std::string out = "var _QZ_bookmarks_list = [";
    for (size_t i = 0; i < objects.size(); ++i)
        out += (i == 0 ? "" : ",") + objects[i];
    return out + "];\n";
}

std::string target(const std::string& request) {
    size_t sp1 = request.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
    return sp2 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
}

}  // namespace test_gateway::portal
