// Starting the stack's thread, once per process.
#include "osal.h"
#include "platform/tunlayer.h"
#include "vpn_log.h"

#include <atomic>

namespace {

std::atomic<bool> g_stack_running{false};

// Runs on the stack's thread once it is ready.
void stack_ready(void* arg) {
    sema_post(static_cast<sema_t*>(arg));
}

int start_stack() {
    sema_t ready = 0;
    if (sema_init(&ready, 0) != OSAL_OK) {
        VPN_LOG_ERROR_("tunlayer: no semaphore to wait for the stack");
        return -1;
    }
    tcpip_init(stack_ready, &ready);
    sema_wait(&ready);
    sema_destroy(&ready);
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
