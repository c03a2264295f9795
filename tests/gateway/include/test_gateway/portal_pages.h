// The gateway's portal replies for the portal-service suites: chunked bodies,
// file replies that misbehave on request (no Content-Length, a long header,
// the header in small records), bookmark scripts and request readers.
#pragma once

#include <string>
#include <vector>

#include "test_gateway/scenario.h"

namespace test_gateway::portal {

// "HTTP/1.1 200 OK" with "Transfer-Encoding: chunked" and the body in chunks
// of `chunk` bytes, one record each; the connection stays open.
scripted_reply chunked(const std::string& body, size_t chunk = 7,
                       const std::string& status = "200 OK");

struct file_options {
    std::string status = "200 OK";
    bool content_length = true;
    size_t header_padding = 0;  // bytes of an extra header line
    size_t record_size = 0;     // 0: one record; else the header goes in records this small
    bool close_after = false;
};
scripted_reply file(const std::string& body, const file_options& opts = {});

// One bookmark object as the portal writes it: every member quoted but id
// and type, which are bare numbers with a blank before the next member.
std::string bookmark(int id, int type, const std::string& url, const std::string& desc,
                     const std::string& user);
// "var _QZ_bookmarks_list = [<objects joined by ','>];\n".
std::string bookmark_list(const std::vector<std::string>& objects);

// The request target of a request ("" when it has no request line).
std::string target(const std::string& request);

}  // namespace test_gateway::portal
