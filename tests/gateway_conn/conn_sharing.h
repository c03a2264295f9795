// A check both flavours of connection must pass: one reader and two writers
// on one connection against an echoing gateway, whole messages never mixed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tls_conn.h"

namespace conn_sharing {

// With `batched`, the second writer writes its messages in batches through
// tls_conn_write_each.
inline void expect_one_reader_two_writers(tls_conn* conn, bool batched = false) {
    constexpr int kMessages = 200;
    constexpr size_t kMessageLen = 1000;
    constexpr int kBatch = 8;
    auto message = [&](char tag, int i) {
        std::string m(kMessageLen, tag);
        snprintf(m.data(), 16, "%c%05d", tag, i);
        m[6] = tag;
        return m;
    };
    auto writer = [&](char tag) {
        if (batched && tag == 'B') {
            for (int i = 0; i < kMessages; i += kBatch) {
                std::vector<std::string> batch;
                std::vector<tls_msg> msgs;
                for (int j = i; j < i + kBatch && j < kMessages; ++j) batch.push_back(message(tag, j));
                for (const std::string& m : batch) msgs.push_back({m.data(), m.size()});
                EXPECT_EQ(tls_conn_write_each(conn, msgs.data(), msgs.size(), tls_wait{}), tls_status::ok);
            }
            return;
        }
        for (int i = 0; i < kMessages; ++i) {
            std::string m = message(tag, i);
            size_t put = 0;
            EXPECT_EQ(tls_conn_write(conn, m.data(), m.size(), &put, tls_wait{}), tls_status::ok);
        }
    };
    std::string echoed;
    std::thread reader([&] {
        char buf[4096];
        while (echoed.size() < 2 * kMessages * kMessageLen) {
            size_t got = 0;
            tls_wait wait;
            wait.timeout_ms = 10000;
            if (tls_conn_read(conn, buf, sizeof buf, &got, wait) != tls_status::ok) break;
            echoed.append(buf, got);
        }
    });
    std::thread a(writer, 'A'), b(writer, 'B');
    a.join();
    b.join();
    reader.join();
    ASSERT_EQ(echoed.size(), 2 * kMessages * kMessageLen);
    std::map<char, int> next = {{'A', 0}, {'B', 0}};
    for (size_t at = 0; at < echoed.size(); at += kMessageLen) {
        std::string m = echoed.substr(at, kMessageLen);
        char tag = m[0];
        ASSERT_TRUE(tag == 'A' || tag == 'B') << at;
        char expect[16];
        snprintf(expect, sizeof expect, "%c%05d", tag, next[tag]++);
        EXPECT_EQ(m.substr(0, 6), expect);
        EXPECT_EQ(m.find_first_not_of(tag, 6), std::string::npos) << "messages interleaved";
    }
}

}  // namespace conn_sharing
