// The lock of the platform layers. They sit below the library's thread layer
// and cannot take its locks, so they use this one.
#pragma once

#include <pthread.h>

// A plain mutex that needs no set-up and is never torn down, so a function-
// local static one works from any thread, during start-up and at exit.
class platform_mutex {
  public:
    constexpr platform_mutex() = default;
    platform_mutex(const platform_mutex&) = delete;
    platform_mutex& operator=(const platform_mutex&) = delete;

    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }

  private:
    pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
};

class platform_guard {
  public:
    explicit platform_guard(platform_mutex& m) : m_(m) { m_.lock(); }
    ~platform_guard() { m_.unlock(); }
    platform_guard(const platform_guard&) = delete;
    platform_guard& operator=(const platform_guard&) = delete;

  private:
    platform_mutex& m_;
};
