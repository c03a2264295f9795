// Mutexes, conditions, semaphores and time values of the thread layer.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <new>

#include "osal.h"
#include "platform/clock.h"

int mtx_init(mtx_t* m, int type) {
    if (m == nullptr || type < MTX_PLAIN || type > MTX_RECURSIVE) return OSAL_ERROR;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    if (type != MTX_PLAIN) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m->m, &attr);
    pthread_mutexattr_destroy(&attr);
    return OSAL_OK;
}

int mtx_lock(mtx_t* m) {
    if (m == nullptr) return OSAL_ERROR;
    pthread_mutex_lock(&m->m);
    return OSAL_OK;
}

int mtx_unlock(mtx_t* m) {
    if (m == nullptr) return OSAL_ERROR;
    pthread_mutex_unlock(&m->m);
    return OSAL_OK;
}

int mtx_trylock(mtx_t* m) {
    if (m == nullptr) return OSAL_ERROR;
    return pthread_mutex_trylock(&m->m) == 0 ? OSAL_OK : OSAL_BUSY;
}

int mtx_timedlock(mtx_t* m, const time_t* secs) {
    if (m == nullptr || secs == nullptr) return OSAL_ERROR;
    struct timespec now;
    platform_kernel_wall(&now);
    time_t deadline = now.tv_sec + *secs;
    for (;;) {
        if (pthread_mutex_trylock(&m->m) == 0) return OSAL_OK;
        platform_kernel_wall(&now);
        if (now.tv_sec > deadline) return OSAL_BUSY;
        sched_yield();
    }
}

int mtx_destroy(mtx_t* m) {
    if (m == nullptr) return OSAL_ERROR;
    return pthread_mutex_destroy(&m->m);
}

int cnd_init(cnd_t* c) {
    if (c == nullptr) return OSAL_ERROR;
    pthread_cond_init(&c->c, nullptr);
    return OSAL_OK;
}

int cnd_signal(cnd_t* c) {
    if (c == nullptr) return OSAL_ERROR;
    pthread_cond_signal(&c->c);
    return OSAL_OK;
}

int cnd_broadcast(cnd_t* c) {
    if (c == nullptr) return OSAL_ERROR;
    pthread_cond_broadcast(&c->c);
    return OSAL_OK;
}

int cnd_wait(cnd_t* c, mtx_t* m) {
    if (c == nullptr || m == nullptr) return OSAL_ERROR;
    pthread_cond_wait(&c->c, &m->m);
    return OSAL_OK;
}

int cnd_timedwait(cnd_t* c, mtx_t* m, const struct timespec* abstime) {
    if (c == nullptr || m == nullptr || abstime == nullptr) return OSAL_ERROR;
    int rc = pthread_cond_timedwait(&c->c, &m->m, abstime);
    if (rc == 0) return OSAL_OK;
    return rc == ETIMEDOUT ? OSAL_BUSY : OSAL_ERROR;
}

int cnd_destroy(cnd_t* c) {
    if (c == nullptr) return OSAL_ERROR;
    return pthread_cond_destroy(&c->c);
}

// ---- Semaphores ------------------------------------------------------------
//
// A counting semaphore over a mutex and a condition. Waiters are served in
// arrival order, as the kernel semaphores the layer was
// written for do. The 32-bit handle indexes a grow-only table, so a handle is
// never a pointer into freed memory.
namespace {

// One thread waiting on a semaphore; lives on the waiter's stack.
struct sema_waiter {
    pthread_cond_t wake;
    bool granted = false;
    sema_waiter* next = nullptr;
};

struct semaphore {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    unsigned count = 0;
    sema_waiter* head = nullptr;  // waiters in arrival order
    sema_waiter* tail = nullptr;
    bool in_use = false;
};

constexpr uint32_t kSemaChunk = 256;
constexpr uint32_t kSemaChunks = 256;
pthread_mutex_t g_sema_table_lock = PTHREAD_MUTEX_INITIALIZER;
semaphore* g_sema_chunks[kSemaChunks];
uint32_t g_sema_count = 0;

semaphore* sema_at(uint32_t handle) {
    if (handle == 0) return nullptr;
    uint32_t index = handle - 1;
    pthread_mutex_lock(&g_sema_table_lock);
    semaphore* s = index < g_sema_count ? &g_sema_chunks[index / kSemaChunk][index % kSemaChunk]
                                        : nullptr;
    bool live = s != nullptr && s->in_use;
    pthread_mutex_unlock(&g_sema_table_lock);
    return live ? s : nullptr;
}

void print_failure(const char* what, int err) {
    printf("semaphore %s failed. Error <%d, %s>", what, err, strerror(err));
    fflush(stdout);
}

// Waits for one unit until `deadline` (CLOCK_MONOTONIC), or forever when null.
// A post hands its unit straight to the oldest waiter, so waiters are served
// in arrival order. Returns 0 taken, else ETIMEDOUT.
int take(semaphore* s, const struct timespec* deadline) {
    pthread_mutex_lock(&s->lock);
    if (s->head == nullptr && s->count > 0) {
        --s->count;
        pthread_mutex_unlock(&s->lock);
        return 0;
    }
    if (deadline != nullptr) {
        struct timespec now;
        platform_kernel_monotonic(&now);
        if (now.tv_sec > deadline->tv_sec ||
            (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec)) {
            pthread_mutex_unlock(&s->lock);
            return ETIMEDOUT;
        }
    }
    sema_waiter self;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&self.wake, &attr);
    pthread_condattr_destroy(&attr);
    if (s->tail != nullptr) {
        s->tail->next = &self;
    } else {
        s->head = &self;
    }
    s->tail = &self;

    int rc = 0;
    while (!self.granted && rc == 0) {
        rc = deadline ? pthread_cond_timedwait(&self.wake, &s->lock, deadline)
                      : pthread_cond_wait(&self.wake, &s->lock);
    }
    if (!self.granted) {
        // Timed out while still queued: leave the queue.
        sema_waiter** link = &s->head;
        sema_waiter* prev = nullptr;
        while (*link != &self) {
            prev = *link;
            link = &(*link)->next;
        }
        *link = self.next;
        if (s->tail == &self) s->tail = prev;
    }
    pthread_mutex_unlock(&s->lock);
    pthread_cond_destroy(&self.wake);
    return self.granted ? 0 : ETIMEDOUT;
}

}  // namespace

int sema_init(sema_t* handle, unsigned value) {
    if (handle == nullptr) return OSAL_ERROR;
    pthread_mutex_lock(&g_sema_table_lock);
    semaphore* s = nullptr;
    uint32_t index = 0;
    for (; index < g_sema_count; ++index) {
        semaphore* c = &g_sema_chunks[index / kSemaChunk][index % kSemaChunk];
        if (!c->in_use) {
            s = c;
            break;
        }
    }
    if (s == nullptr && g_sema_count / kSemaChunk < kSemaChunks) {
        auto* fresh = new (std::nothrow) semaphore[kSemaChunk];
        if (fresh != nullptr) {
            g_sema_chunks[g_sema_count / kSemaChunk] = fresh;
            index = g_sema_count;
            g_sema_count += kSemaChunk;
            s = fresh;
        }
    }
    if (s == nullptr) {
        pthread_mutex_unlock(&g_sema_table_lock);
        print_failure("create", ENOMEM);
        return OSAL_ERROR;
    }
    s->count = value;
    s->head = s->tail = nullptr;
    s->in_use = true;
    pthread_mutex_unlock(&g_sema_table_lock);
    *handle = index + 1;
    return OSAL_OK;
}

int sema_post(sema_t* handle) {
    if (handle == nullptr) return OSAL_ERROR;
    semaphore* s = sema_at(*handle);
    if (s == nullptr) {
        print_failure("post", EINVAL);
        return OSAL_ERROR;
    }
    pthread_mutex_lock(&s->lock);
    if (sema_waiter* w = s->head) {
        s->head = w->next;
        if (s->head == nullptr) s->tail = nullptr;
        w->granted = true;
        pthread_cond_signal(&w->wake);
    } else {
        ++s->count;
    }
    pthread_mutex_unlock(&s->lock);
    return OSAL_OK;
}

int sema_wait(sema_t* handle) {
    if (handle == nullptr) return OSAL_ERROR;
    semaphore* s = sema_at(*handle);
    if (s == nullptr) {
        print_failure("wait", EINVAL);
        return OSAL_ERROR;
    }
    int rc = take(s, nullptr);
    if (rc != 0) {
        print_failure("wait", rc);
        return OSAL_ERROR;
    }
    return OSAL_OK;
}

namespace {

// The relative wait of sema_timedwait, in nanoseconds (0 when already past).
int64_t relative_wait_ns(const struct timespec* abstime, const unsigned* ms) {
    if (ms != nullptr) return static_cast<int64_t>(*ms) * 1000000;
    struct timespec now;
    get_timespec(&now);
    int64_t sec = abstime->tv_sec - now.tv_sec;
    int64_t nsec = abstime->tv_nsec - now.tv_nsec;
    if (nsec < 0) {
        --sec;
        nsec += 1000000000;
    }
    if (sec < 0) return 0;
    return sec * 1000000000 + nsec;
}

}  // namespace

int sema_timedwait(sema_t* handle, const struct timespec* abstime, const unsigned* ms) {
    if (handle == nullptr || (abstime == nullptr && ms == nullptr)) return OSAL_ERROR;
    semaphore* s = sema_at(*handle);
    if (s == nullptr) return OSAL_ERROR;
    int64_t wait_ns = relative_wait_ns(abstime, ms);
    struct timespec deadline;
    platform_kernel_monotonic(&deadline);
    deadline.tv_sec += wait_ns / 1000000000;
    deadline.tv_nsec += wait_ns % 1000000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_nsec -= 1000000000;
        ++deadline.tv_sec;
    }
    int rc = take(s, &deadline);
    if (rc == 0) return OSAL_OK;
    return rc == ETIMEDOUT ? OSAL_TIMEDOUT_SEMA : OSAL_ERROR;
}

int sema_trywait(sema_t* handle) {
    if (handle == nullptr) return OSAL_ERROR;
    const unsigned zero = 0;
    int rc = sema_timedwait(handle, nullptr, &zero);
    if (rc == OSAL_OK) return OSAL_OK;
    print_failure("try wait", rc == OSAL_TIMEDOUT_SEMA ? EAGAIN : EINVAL);
    return OSAL_ERROR;
}

int sema_destroy(sema_t* handle) {
    if (handle == nullptr) return OSAL_ERROR;
    semaphore* s = sema_at(*handle);
    if (s == nullptr) {
        print_failure("destroy", EINVAL);
        return OSAL_ERROR;
    }
    pthread_mutex_lock(&g_sema_table_lock);
    s->in_use = false;
    pthread_mutex_unlock(&g_sema_table_lock);
    return OSAL_OK;
}

int sema_is_valid(const sema_t* s) {
    if (s == nullptr) return 0;
    return *s != 0 ? 1 : 0;
}

int sema_set_invalid(sema_t* s) {
    if (s == nullptr) return 0;
    *s = 0;
    return 1;
}

// ---- Time values -----------------------------------------------------------

// The kernel's time of day: callers hand it to cnd_timedwait as a deadline.
int get_timespec(struct timespec* t) {
    struct timespec now;
    platform_kernel_wall(&now);
    if (t != nullptr) {
        t->tv_sec = now.tv_sec;
        t->tv_nsec = now.tv_nsec / 1000 * 1000;
    }
    return 0;
}

void timespec_add(struct timespec* t, unsigned ms) {
    t->tv_sec += ms / 1000;
    t->tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    while (t->tv_nsec >= 1000000000) {
        t->tv_nsec -= 1000000000;
        ++t->tv_sec;
    }
}

int64_t timespec_diff_to_ms(const struct timespec* a, const struct timespec* b) {
    return static_cast<int64_t>(a->tv_sec - b->tv_sec) * 1000 +
           (a->tv_nsec - b->tv_nsec) / 1000000;
}
