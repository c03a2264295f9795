// Starting the stack's thread, once per process.
#include <errno.h>
#include <semaphore.h>

#include <atomic>

#include "platform/tunlayer.h"
#include "stack_log.h"

namespace {

std::atomic<bool> g_stack_running{false};

// Runs on the stack's thread once it is ready.
void stack_ready(void* arg) {
    sem_post(static_cast<sem_t*>(arg));
}

int start_stack() {
    sem_t ready;
    if (sem_init(&ready, 0, 0) != 0) {
        TUNLAYER_ERROR("tunlayer: no semaphore to wait for the stack");
        return -1;
    }
    tcpip_init(stack_ready, &ready);
    while (sem_wait(&ready) != 0 && errno == EINTR) {
    }
    sem_destroy(&ready);
    g_stack_running.store(true, std::memory_order_release);
    return 0;
}

}  // namespace

extern "C" int tunlayer_start(void) {
    // A second caller waits here until the first one's start has finished.
    static const int started = start_stack();
    return started;
}

extern "C" int tunlayer_running(void) {
    return g_stack_running.load(std::memory_order_acquire) ? 1 : 0;
}
