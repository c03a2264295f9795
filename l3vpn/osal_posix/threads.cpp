// Threads of the thread layer.
//
// Every thread started here owns a slot in a grow-only table. A handle is the
// slot index with the slot's generation, so asking about a thread that has
// ended (even one whose detached slot was reused) reads live memory and gets a
// clear answer. The slot is recycled once its thread has ended and nobody can
// join it any more (detached, or joined).
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <new>

#include "osal.h"

namespace {

enum class slot_state : uint8_t { free, running, ended };

struct thread_slot {
    uint32_t generation = 1;  // never 0, so no live handle is ever the null handle
    slot_state state = slot_state::free;
    bool detached = false;
    bool joining = false;
    pthread_t tid{};
    int result = 0;
};

constexpr uint32_t kChunkSlots = 256;
constexpr uint32_t kMaxChunks = 256;  // 65,536 threads alive at once at most

// Guards every slot field. Held only for a few instructions: never across a
// join, a wait or a call into the thread's function.
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
std::array<thread_slot*, kMaxChunks> g_chunks{};
uint32_t g_slot_count = 0;
uint32_t g_free_hint = 0;

thread_local thrd_t t_current = 0;

struct start_record {
    int (*fn)(void*);
    void* arg;
    uint32_t index;
};

constexpr thrd_t make_handle(uint32_t index, uint32_t generation) {
    return (static_cast<thrd_t>(generation) << 32) | index;
}
constexpr uint32_t handle_index(thrd_t t) { return static_cast<uint32_t>(t); }
constexpr uint32_t handle_generation(thrd_t t) { return static_cast<uint32_t>(t >> 32); }

thread_slot* slot_at(uint32_t index) {
    if (index >= g_slot_count) return nullptr;
    return &g_chunks[index / kChunkSlots][index % kChunkSlots];
}

// The slot a handle names, or null when the handle is stale. Caller holds the lock.
thread_slot* lookup(thrd_t t) {
    if (t == 0) return nullptr;
    thread_slot* s = slot_at(handle_index(t));
    if (s == nullptr || s->state == slot_state::free ||
        s->generation != handle_generation(t)) {
        return nullptr;
    }
    return s;
}

void release(thread_slot* s) {
    s->state = slot_state::free;
    s->detached = false;
    s->joining = false;
    s->result = 0;
    if (++s->generation == 0) s->generation = 1;
}

// Takes a free slot for a new thread; returns its index or -1. Caller holds the lock.
int64_t claim_slot() {
    for (uint32_t n = 0; n < g_slot_count; ++n) {
        uint32_t i = (g_free_hint + n) % g_slot_count;
        thread_slot* s = slot_at(i);
        if (s->state == slot_state::free) {
            s->state = slot_state::running;
            g_free_hint = i + 1;
            return i;
        }
    }
    uint32_t chunk = g_slot_count / kChunkSlots;
    if (chunk >= kMaxChunks) return -1;
    auto* fresh = new (std::nothrow) thread_slot[kChunkSlots];
    if (fresh == nullptr) return -1;
    g_chunks[chunk] = fresh;
    uint32_t index = g_slot_count;
    g_slot_count += kChunkSlots;
    fresh[0].state = slot_state::running;
    g_free_hint = index + 1;
    return index;
}

void finish_current(int result) {
    thrd_t self = t_current;
    if (self == 0) return;
    pthread_mutex_lock(&g_table_lock);
    if (thread_slot* s = lookup(self)) {
        s->result = result;
        if (s->detached) {
            release(s);
        } else {
            s->state = slot_state::ended;
        }
    }
    pthread_mutex_unlock(&g_table_lock);
    t_current = 0;
}

void* trampoline(void* raw) {
    auto* rec = static_cast<start_record*>(raw);
    int (*fn)(void*) = rec->fn;
    void* arg = rec->arg;
    pthread_mutex_lock(&g_table_lock);
    t_current = make_handle(rec->index, slot_at(rec->index)->generation);
    pthread_mutex_unlock(&g_table_lock);
    free(rec);
    int result = fn(arg);
    finish_current(result);
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

}  // namespace

int thrd_create(thrd_t* t, int (*fn)(void*), void* arg) {
    if (t == nullptr || fn == nullptr) return OSAL_ERROR;
    auto* rec = static_cast<start_record*>(malloc(sizeof(start_record)));
    if (rec == nullptr) return OSAL_NOMEM;
    rec->fn = fn;
    rec->arg = arg;

    pthread_mutex_lock(&g_table_lock);
    int64_t index = claim_slot();
    if (index < 0) {
        pthread_mutex_unlock(&g_table_lock);
        free(rec);
        return OSAL_NOMEM;
    }
    thread_slot* s = slot_at(static_cast<uint32_t>(index));
    rec->index = static_cast<uint32_t>(index);
    thrd_t handle = make_handle(rec->index, s->generation);
    // The new thread looks its slot up under this lock, so tid is set before
    // anyone can see the thread as running.
    int rc = pthread_create(&s->tid, nullptr, trampoline, rec);
    if (rc != 0) {
        release(s);
        pthread_mutex_unlock(&g_table_lock);
        free(rec);
        return OSAL_ERROR;
    }
    *t = handle;
    pthread_mutex_unlock(&g_table_lock);
    return OSAL_OK;
}

thrd_t thrd_current() { return t_current; }

uint32_t thrd_current_tid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

int thrd_detach(thrd_t t) {
    pthread_mutex_lock(&g_table_lock);
    thread_slot* s = lookup(t);
    if (s == nullptr || s->detached || s->joining) {
        pthread_mutex_unlock(&g_table_lock);
        return OSAL_ERROR;
    }
    int rc = pthread_detach(s->tid);
    if (rc == 0) {
        if (s->state == slot_state::ended) {
            release(s);
        } else {
            s->detached = true;
        }
    }
    pthread_mutex_unlock(&g_table_lock);
    return rc == 0 ? OSAL_OK : OSAL_ERROR;
}

int thrd_equal(thrd_t a, thrd_t b) { return a == b; }

void thrd_exit(int res) {
    finish_current(res);
    pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(res)));
}

int thrd_join(thrd_t t, int* res) {
    pthread_mutex_lock(&g_table_lock);
    thread_slot* s = lookup(t);
    if (s == nullptr || s->detached || s->joining || t == t_current) {
        pthread_mutex_unlock(&g_table_lock);
        return OSAL_ERROR;
    }
    s->joining = true;
    pthread_t tid = s->tid;
    pthread_mutex_unlock(&g_table_lock);

    void* exit_value = nullptr;
    int rc = pthread_join(tid, &exit_value);

    pthread_mutex_lock(&g_table_lock);
    // The slot cannot have been released meanwhile: only a join or a detach
    // frees an undetached slot, and both refuse while we are joining.
    s = slot_at(handle_index(t));
    if (rc == 0) {
        if (res != nullptr) *res = static_cast<int>(reinterpret_cast<intptr_t>(exit_value));
        release(s);
    } else {
        s->joining = false;
    }
    pthread_mutex_unlock(&g_table_lock);
    return rc == 0 ? OSAL_OK : OSAL_ERROR;
}

void thrd_yield() { sched_yield(); }

int thrd_is_null(thrd_t t) { return t == 0 ? 1 : 0; }

void thrd_set_null(thrd_t* t) {
    // Joiners poll the handle from other threads (thrd_timedjoin).
    if (t != nullptr) __atomic_store_n(t, thrd_t{0}, __ATOMIC_RELEASE);
}

int thrd_is_running(thrd_t t) {
    pthread_mutex_lock(&g_table_lock);
    thread_slot* s = lookup(t);
    int running = (s != nullptr && s->state == slot_state::running) ? 1 : 0;
    pthread_mutex_unlock(&g_table_lock);
    return running;
}

int thrd_timedjoin(thrd_t* t, unsigned secs) {
    if (t == nullptr) return 0;
    thrd_t handle = __atomic_load_n(t, __ATOMIC_ACQUIRE);
    if (handle == 0 || !thrd_is_running(handle)) return 0;
    for (unsigned s = 0; s < secs; ++s) {
        for (int i = 0; i < 10; ++i) {
            usleep(100 * 1000);
            handle = __atomic_load_n(t, __ATOMIC_ACQUIRE);
            if (handle == 0 || !thrd_is_running(handle)) return 0;
        }
    }
    return 1;
}

void thrd_set_name(const char* name) {
    if (name == nullptr) return;
    // The kernel keeps 15 characters and refuses longer names outright.
    char cut[16];
    snprintf(cut, sizeof cut, "%s", name);
    pthread_setname_np(pthread_self(), cut);
}
