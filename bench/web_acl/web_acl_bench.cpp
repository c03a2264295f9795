// The web ACL check, as the proxy's front thread runs it for each request:
// a URL as long as the proxy takes against a wildcard with three stars, which
// a backtracking matcher takes seconds over, beside an ordinary URL against a
// host wildcard.
#include <benchmark/benchmark.h>

#include <string>

#include "vpn_http_proxy.h"

namespace {

void run_check(benchmark::State& state, const char* pattern, const std::string& url,
               int allowed) {
    web_acl_add(pattern);
    http_proxy_client client{};
    client.first_req = 1;
    for (auto _ : state) {
        int verdict = web_acl_check(&client, REQ_TYPE_HTTP, url.c_str(), "bench.test");
        if (verdict != allowed) {
            state.SkipWithError("wrong verdict");
            break;
        }
        benchmark::DoNotOptimize(verdict);
    }
    web_acl_freeall();
}

// 2,039 bytes of slashes.
void BM_WebAclWildcardOverSlashes(benchmark::State& state) {
    run_check(state, "http://*/*/*/x", "http://" + std::string(2032, '/'), 0);
}
BENCHMARK(BM_WebAclWildcardOverSlashes)->Unit(benchmark::kMicrosecond);

void BM_WebAclHostWildcard(benchmark::State& state) {
    run_check(state, "*.corp.test/app*", "http://www.corp.test/app/index.html?user=1&page=2", 1);
}
BENCHMARK(BM_WebAclHostWildcard)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
