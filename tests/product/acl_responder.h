// The gateway's dynamic-ACL service as the in-process stack sees it through
// the tunnel: a network interface of the test's own ("ac", 10.88.0.1/24, the
// stack's default route) that takes every datagram to 2.255.255.252:1314 and
// answers it with the bytes the test set.
#pragma once

#include <string>
#include <vector>

namespace acl_test {

inline constexpr char kInterfaceAddr[] = "10.88.0.1";

// Starts the stack and adds the interface, once per process.
void start_responder();
// The answer to each query from now on; empty: no answer.
void set_answer(const std::string& bytes);
// The payloads of the queries that came, in order.
std::vector<std::string> queries();

}  // namespace acl_test
