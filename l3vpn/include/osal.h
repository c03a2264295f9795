// The thread layer: threads, recursive mutexes, conditions, semaphores and a
// few time helpers, with the result codes every caller tests.
//
// These functions have C++ linkage on purpose: glibc exports the C11 threads
// API (thrd_create, mtx_init, ...) under the same names, and ours must never
// interpose it.
#pragma once

#include <time.h>

#include <cstdint>

#include "osal_types.h"

enum osal_result {
    OSAL_OK = 0,
    OSAL_TIMEDOUT_SEMA = 1,  // sema_timedwait only; thrd_timedjoin: still running
    OSAL_ERROR = 2,
    OSAL_BUSY = 3,           // try-lock busy, condition wait or timed lock timed out
    OSAL_NOMEM = 4,
};

enum mtx_type { MTX_PLAIN = 0, MTX_RECURSIVE_1 = 1, MTX_RECURSIVE_2 = 2, MTX_RECURSIVE = 3 };

// Threads
int thrd_create(thrd_t* t, int (*fn)(void*), void* arg);
thrd_t thrd_current();
int thrd_detach(thrd_t t);
int thrd_equal(thrd_t a, thrd_t b);
[[noreturn]] void thrd_exit(int res);
int thrd_join(thrd_t t, int* res);
void thrd_yield();
int thrd_is_null(thrd_t t);
void thrd_set_null(thrd_t* t);
int thrd_is_running(thrd_t t);
int thrd_timedjoin(thrd_t* t, unsigned secs);
void thrd_set_name(const char* name);
// The kernel's id of the calling thread, as the log lines print it.
uint32_t thrd_current_tid();

// Mutexes
int mtx_init(mtx_t* m, int type);
int mtx_lock(mtx_t* m);
int mtx_unlock(mtx_t* m);
int mtx_trylock(mtx_t* m);
int mtx_timedlock(mtx_t* m, const time_t* secs);
int mtx_destroy(mtx_t* m);

// Conditions
int cnd_init(cnd_t* c);
int cnd_signal(cnd_t* c);
int cnd_broadcast(cnd_t* c);
int cnd_wait(cnd_t* c, mtx_t* m);
int cnd_timedwait(cnd_t* c, mtx_t* m, const struct timespec* abstime);
int cnd_destroy(cnd_t* c);

// Semaphores
int sema_init(sema_t* s, unsigned value);
int sema_post(sema_t* s);
int sema_wait(sema_t* s);
int sema_timedwait(sema_t* s, const struct timespec* abstime, const unsigned* ms);
int sema_trywait(sema_t* s);
int sema_destroy(sema_t* s);
int sema_is_valid(const sema_t* s);
int sema_set_invalid(sema_t* s);

// Time values (wall clock, microsecond resolution)
int get_timespec(struct timespec* t);
void timespec_add(struct timespec* t, unsigned ms);
int64_t timespec_diff_to_ms(const struct timespec* a, const struct timespec* b);

// A process-wide mutex made on first use, for a function-local static: the
// first caller initialises it whatever thread or start-up order it comes from.
class static_mtx {
public:
    explicit static_mtx(int type = MTX_PLAIN) { mtx_init(&m_, type); }
    static_mtx(const static_mtx&) = delete;
    static_mtx& operator=(const static_mtx&) = delete;
    mtx_t* get() { return &m_; }

private:
    mtx_t m_;
};

// RAII guard for library code that holds a layer mutex for a scope.
class mtx_guard {
public:
    explicit mtx_guard(mtx_t* m) : m_(m) { mtx_lock(m_); }
    ~mtx_guard() { mtx_unlock(m_); }
    mtx_guard(const mtx_guard&) = delete;
    mtx_guard& operator=(const mtx_guard&) = delete;

private:
    mtx_t* m_;
};
