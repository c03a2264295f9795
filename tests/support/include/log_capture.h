// Collects what the SDK logger prints while a test runs: the level and the
// message of each line, without the prefix of time, ids, file and process.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vpn_log.h"

namespace tervox_test {

struct log_line {
    int level;
    std::string message;
    bool operator==(const log_line&) const = default;
};

class log_capture {
public:
    explicit log_capture(int level = VPN_LOG_DEBUG) {
        {
            std::lock_guard<std::mutex> lock(current_mutex());
            instance() = this;
        }
        set_log_level(level);
        dovev_vpn_set_log_callback(&log_capture::collect);
    }
    // A thread of the code under test may be logging right now: it finishes
    // its line before the capture goes.
    ~log_capture() {
        dovev_vpn_set_log_callback(nullptr);
        std::lock_guard<std::mutex> lock(current_mutex());
        instance() = nullptr;
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<log_line> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    bool has(int level, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lines_)
            if (l.level == level && l.message == message) return true;
        return false;
    }

private:
    static log_capture*& instance() {
        static log_capture* current = nullptr;
        return current;
    }
    static std::mutex& current_mutex() {
        static std::mutex m;
        return m;
    }
    // The prefix ends with "<process name> ".
    static void collect(int level, const char* line) {
        std::lock_guard<std::mutex> current(current_mutex());
        log_capture* self = instance();
        if (self == nullptr) return;
        std::string text(line);
        size_t end = text.find("> ");
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back({level, end == std::string::npos ? text : text.substr(end + 2)});
    }

    std::mutex mutex_;
    std::vector<log_line> lines_;
};

}  // namespace tervox_test
