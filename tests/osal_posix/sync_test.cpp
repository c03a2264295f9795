#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "osal.h"
#include "platform/clock_double.h"
#include "test_util.h"

namespace {

using clock_type = std::chrono::steady_clock;

long elapsed_ms(clock_type::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since)
        .count();
}

TEST(Mutex, TypesAndNullArguments) {
    mtx_t m;
    EXPECT_EQ(mtx_init(&m, 4), 2);
    EXPECT_EQ(mtx_init(&m, -1), 2);
    EXPECT_EQ(mtx_init(nullptr, 3), 2);
    EXPECT_EQ(mtx_lock(nullptr), 2);
    EXPECT_EQ(mtx_unlock(nullptr), 2);
    EXPECT_EQ(mtx_trylock(nullptr), 2);
    time_t zero = 0;
    EXPECT_EQ(mtx_timedlock(nullptr, &zero), 2);
    EXPECT_EQ(mtx_timedlock(&m, nullptr), 2);
}

TEST(Mutex, RecursiveTypesLockTwice) {
    for (int type : {1, 2, 3}) {
        mtx_t m;
        ASSERT_EQ(mtx_init(&m, type), 0);
        EXPECT_EQ(mtx_lock(&m), 0);
        EXPECT_EQ(mtx_trylock(&m), 0) << "type " << type;
        EXPECT_EQ(mtx_unlock(&m), 0);
        EXPECT_EQ(mtx_unlock(&m), 0);
        EXPECT_EQ(mtx_destroy(&m), 0);
    }
}

struct holder {
    mtx_t* m;
    std::atomic<bool> locked{false};
    std::atomic<bool> release{false};
};

int hold_lock(void* arg) {
    auto* h = static_cast<holder*>(arg);
    mtx_lock(h->m);
    h->locked = true;
    while (!h->release) usleep(1000);
    mtx_unlock(h->m);
    return 0;
}

TEST(Mutex, HeldByAnotherThread) {
    mtx_t m;
    ASSERT_EQ(mtx_init(&m, 3), 0);
    holder h{&m};
    thrd_t t = 0;
    ASSERT_EQ(thrd_create(&t, hold_lock, &h), 0);
    while (!h.locked) usleep(1000);

    EXPECT_EQ(mtx_trylock(&m), 3);
    time_t zero = 0;
    auto start = clock_type::now();
    EXPECT_EQ(mtx_timedlock(&m, &zero), 3);
    EXPECT_LT(elapsed_ms(start), 1500);

    h.release = true;
    thrd_join(t, nullptr);
    time_t one = 1;
    EXPECT_EQ(mtx_timedlock(&m, &one), 0);
    mtx_unlock(&m);
    mtx_destroy(&m);
}

TEST(Condition, TimedWaitTimesOutWithThree) {
    mtx_t m;
    cnd_t c;
    mtx_init(&m, 3);
    ASSERT_EQ(cnd_init(&c), 0);
    EXPECT_EQ(cnd_init(nullptr), 2);
    EXPECT_EQ(cnd_signal(nullptr), 2);
    EXPECT_EQ(cnd_broadcast(nullptr), 2);
    EXPECT_EQ(cnd_wait(&c, nullptr), 2);
    struct timespec deadline;
    get_timespec(&deadline);
    EXPECT_EQ(cnd_timedwait(&c, &m, nullptr), 2);
    timespec_add(&deadline, 100);
    mtx_lock(&m);
    EXPECT_EQ(cnd_timedwait(&c, &m, &deadline), 3);
    mtx_unlock(&m);
    cnd_destroy(&c);
    mtx_destroy(&m);
}

TEST(Semaphore, ZeroTimeWaitAndTryWait) {
    sema_t s = 0;
    ASSERT_EQ(sema_init(&s, 0), 0);
    EXPECT_TRUE(sema_is_valid(&s));
    const unsigned zero = 0;
    auto start = clock_type::now();
    EXPECT_EQ(sema_timedwait(&s, nullptr, &zero), 1);
    EXPECT_LT(elapsed_ms(start), 1000);

    tervox_test::stdout_capture out;
    EXPECT_EQ(sema_trywait(&s), 2);
    std::string printed = out.stop();
    EXPECT_EQ(printed.rfind("semaphore try wait failed. Error <", 0), 0u) << printed;
    EXPECT_NE(printed.back(), '\n');

    ASSERT_EQ(sema_post(&s), 0);
    EXPECT_EQ(sema_trywait(&s), 0);
    EXPECT_EQ(sema_destroy(&s), 0);
    EXPECT_EQ(sema_set_invalid(&s), 1);
    EXPECT_FALSE(sema_is_valid(&s));
    EXPECT_EQ(sema_is_valid(nullptr), 0);
    EXPECT_EQ(sema_set_invalid(nullptr), 0);
    EXPECT_EQ(sema_post(nullptr), 2);
    EXPECT_EQ(sema_wait(nullptr), 2);
}

TEST(Semaphore, AbsoluteDeadlineInThePastDoesNotWait) {
    sema_t s = 0;
    ASSERT_EQ(sema_init(&s, 0), 0);
    struct timespec past;
    get_timespec(&past);
    past.tv_sec -= 5;
    auto start = clock_type::now();
    EXPECT_EQ(sema_timedwait(&s, &past, nullptr), 1);
    EXPECT_LT(elapsed_ms(start), 1000);
    struct timespec soon;
    get_timespec(&soon);
    timespec_add(&soon, 200);
    start = clock_type::now();
    EXPECT_EQ(sema_timedwait(&s, &soon, nullptr), 1);
    EXPECT_GE(elapsed_ms(start), 150);
    sema_destroy(&s);
}

struct queue_test {
    sema_t s = 0;
    std::atomic<int> arrived{0};
    std::atomic<pid_t> last_tid{0};
    mtx_t order_lock;
    std::vector<int> order;

    size_t served() {
        mtx_lock(&order_lock);
        size_t n = order.size();
        mtx_unlock(&order_lock);
        return n;
    }
};

// True once the thread sleeps in the kernel: past arrived++ the only place it
// can do so is the semaphore's wait.
bool sleeping(pid_t tid) {
    std::string stat =
        tervox_test::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

struct waiter_arg {
    queue_test* q;
    int id;
};

int wait_in_line(void* arg) {
    auto* w = static_cast<waiter_arg*>(arg);
    w->q->last_tid = gettid();
    w->q->arrived++;
    sema_wait(&w->q->s);
    mtx_lock(&w->q->order_lock);
    w->q->order.push_back(w->id);
    mtx_unlock(&w->q->order_lock);
    return 0;
}

TEST(Semaphore, WaitersAreServedInArrivalOrder) {
    queue_test q;
    mtx_init(&q.order_lock, 3);
    ASSERT_EQ(sema_init(&q.s, 0), 0);
    std::vector<waiter_arg> args;
    for (int i = 0; i < 4; ++i) args.push_back({&q, i});
    std::vector<thrd_t> threads(4);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(thrd_create(&threads[i], wait_in_line, &args[i]), 0);
        while (q.arrived < i + 1) usleep(1000);
        while (!sleeping(q.last_tid)) usleep(1000);
    }
    for (int i = 0; i < 4; ++i) {
        sema_post(&q.s);
        while (q.served() < static_cast<size_t>(i + 1)) usleep(1000);
    }
    for (thrd_t t : threads) thrd_join(t, nullptr);
    EXPECT_EQ(q.order, (std::vector<int>{0, 1, 2, 3}));
    sema_destroy(&q.s);
}

// The kernel holds timed waits against its own clocks: a test's clock, moved
// or standing, changes none of them.
TEST(TimeValues, TimedWaitsKeepTheKernelsTime) {
    clock_double clock;
    clock.advance_ms(3600 * 1000);
    clock.wall_at(1);
    struct timespec deadline;
    ASSERT_EQ(get_timespec(&deadline), 0);
    EXPECT_GT(deadline.tv_sec, 1) << "the time of day is the kernel's";
    timespec_add(&deadline, 100);
    mtx_t m;
    cnd_t c;
    mtx_init(&m, 3);
    cnd_init(&c);
    auto start = clock_type::now();
    mtx_lock(&m);
    EXPECT_EQ(cnd_timedwait(&c, &m, &deadline), 3);
    mtx_unlock(&m);
    EXPECT_GE(elapsed_ms(start), 90);
    EXPECT_LT(elapsed_ms(start), 10000);
    cnd_destroy(&c);
    mtx_destroy(&m);

    sema_t s = 0;
    ASSERT_EQ(sema_init(&s, 0), 0);
    const unsigned wait_ms = 100;
    start = clock_type::now();
    EXPECT_EQ(sema_timedwait(&s, nullptr, &wait_ms), 1);
    EXPECT_GE(elapsed_ms(start), 90);
    EXPECT_LT(elapsed_ms(start), 10000);
    sema_destroy(&s);
}

TEST(TimeValues, AddCarriesAndDiffTruncates) {
    struct timespec t = {10, 600000000};
    timespec_add(&t, 2500);
    EXPECT_EQ(t.tv_sec, 13);
    EXPECT_EQ(t.tv_nsec, 100000000);

    struct timespec a = {13, 100000000};
    struct timespec b = {10, 600999999};
    EXPECT_EQ(timespec_diff_to_ms(&a, &b), 2500);  // nanoseconds part truncated toward zero
    EXPECT_EQ(get_timespec(&a), 0);
    EXPECT_EQ(a.tv_nsec % 1000, 0);
}

}  // namespace
