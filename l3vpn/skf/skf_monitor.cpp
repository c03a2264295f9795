// The USB key monitors: one thread per stage waits for device events of the
// driver that sees the key in use and raises event 301 when that key is
// pulled out.
//
// Each monitor loads the driver under a handle of its own. The wait and
// cancel entry points it publishes for release_skf_monitor, the records and
// the thread handles are guarded by one lock, so a cancel never runs code
// that a monitor has already unloaded.
#include <cstdint>

#include "osal.h"
#include "skf_internal.h"
#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_globals.h"
#include "vpn_log.h"

skf_monitor_info g_skf_monitor_info_aaa = {};
skf_monitor_info g_skf_monitor_info_l3vpn = {};
skf_monitor_info g_skf_monitor_info_l4vpn = {};
thrd_t g_skf_monitor_thread_aaa = 0;
thrd_t g_skf_monitor_thread_l3vpn = 0;
thrd_t g_skf_monitor_thread_l4vpn = 0;

// The entry points of the last monitor that started waiting (guarded by the monitor lock).
skf_WaitForDevEvent_fn g_pSKF_WaitForDevEvent = nullptr;
skf_CancelWaitForDevEvent_fn g_pSKF_CancelWaitForDevEvent = nullptr;

namespace {

constexpr int kModeWaitEvents = 1;
constexpr int kModePollList = 2;

struct monitor_lock_holder {
    mtx_t lock;
    monitor_lock_holder() { mtx_init(&lock, MTX_RECURSIVE); }
};

mtx_t* monitor_lock() {
    static monitor_lock_holder holder;
    return &holder.lock;
}

// What one stage's monitor shares with its starter and with the releaser.
struct stage_slot {
    skf_monitor_info* record;
    thrd_t* thread;
    skf_WaitForDevEvent_fn wait = nullptr;        // published while its driver is loaded
    skf_CancelWaitForDevEvent_fn cancel = nullptr;
    unsigned started_at_release = 0;              // g_release_count when it started
};

stage_slot g_slots[3] = {
    {&g_skf_monitor_info_aaa, &g_skf_monitor_thread_aaa},
    {&g_skf_monitor_info_l3vpn, &g_skf_monitor_thread_l3vpn},
    {&g_skf_monitor_info_l4vpn, &g_skf_monitor_thread_l4vpn},
};
// Counts release_skf_monitor calls: a monitor that was not waiting when one
// came ends at its next pass instead of missing the cancel.
unsigned g_release_count = 0;

// Stages 1 and 2 have their own slots; every other stage is the login stage.
stage_slot& slot_of(int stage) {
    return g_slots[stage == SKF_MONITOR_STAGE_L3VPN   ? 1
                   : stage == SKF_MONITOR_STAGE_L4VPN ? 2
                                                      : 0];
}

// Publishes a monitor's entry points, unless a release came since it started.
bool publish(stage_slot& slot, skf_WaitForDevEvent_fn wait, skf_CancelWaitForDevEvent_fn cancel) {
    mtx_guard guard(monitor_lock());
    if (g_release_count != slot.started_at_release) return false;
    slot.wait = g_pSKF_WaitForDevEvent = wait;
    slot.cancel = g_pSKF_CancelWaitForDevEvent = cancel;
    return true;
}

// Before the monitor's driver goes: the process-wide pointers move to a
// monitor still running, or are cleared.
void unpublish(stage_slot& slot) {
    mtx_guard guard(monitor_lock());
    if (g_pSKF_CancelWaitForDevEvent == slot.cancel || g_pSKF_WaitForDevEvent == slot.wait) {
        g_pSKF_WaitForDevEvent = nullptr;
        g_pSKF_CancelWaitForDevEvent = nullptr;
        for (stage_slot& other : g_slots) {
            if (&other != &slot && other.cancel != nullptr) {
                g_pSKF_WaitForDevEvent = other.wait;
                g_pSKF_CancelWaitForDevEvent = other.cancel;
            }
        }
    }
    slot.wait = nullptr;
    slot.cancel = nullptr;
}

void raise_key_removed() {
    vpncallback(&g_l3vpn_data.sess, VPN_CB_SKF_REMOVED, 0, nullptr, 0, nullptr, nullptr);
    SetSkfMonitorUsbFlag(VPN_CB_SKF_REMOVED);
}

enum class pass_end { again, stop };

// One wait for a device event (mode 1).
pass_end wait_for_event(stage_slot& slot, void* lib, const char* device) {
    auto wait = skf_symbol<skf_WaitForDevEvent_fn>(lib, "SKF_WaitForDevEvent");
    auto cancel = skf_symbol<skf_CancelWaitForDevEvent_fn>(lib, "SKF_CancelWaitForDevEvent");
    if (wait == nullptr) {
        VPN_LOG_ERROR_("thread_skf_monitor:GetProcAddress for SKF_WaitForDevEvent failed\n");
        return pass_end::stop;
    }
    if (cancel == nullptr) {
        VPN_LOG_ERROR_(
            "thread_skf_monitor:GetProcAddress for g_pSKF_CancelWaitForDevEvent failed\n");
        return pass_end::stop;
    }
    if (!publish(slot, wait, cancel)) {
        VPN_LOG_INFO_("thread_skf_monitor: received SKF_USB_KEY_CANCEL\n");
        return pass_end::stop;
    }
    // One byte more than the driver may write, so the name always ends.
    char name[SKF_TEXT_LEN + 1] = {};
    skf_ulong name_len = SKF_TEXT_LEN;
    skf_ulong event = SKF_USB_KEY_CANCEL;
    VPN_LOG_INFO_("thread_skf_monitor: before SKF_WaitForDevEvent, addr: %x\n",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(wait)));
    // A wait that fails without an event counts as a cancel.
    wait(name, &name_len, &event);
    VPN_LOG_INFO_("thread_skf_monitor: after SKF_WaitForDevEvent, current name %s vs %s, status "
                  "is %d\n",
                  name, device, static_cast<int>(event));
    switch (event) {
        case SKF_USB_KEY_OUT:
            if (strcmp(name, device) == 0) raise_key_removed();
            VPN_LOG_INFO_("thread_skf_monitor: received SKF_USB_KEY_OUT\n");
            return pass_end::again;
        case SKF_USB_KEY_IN:
            VPN_LOG_INFO_("thread_skf_monitor: received SKF_USB_KEY_IN\n");
            return pass_end::again;
        case SKF_USB_KEY_CANCEL:
            VPN_LOG_INFO_("thread_skf_monitor: received SKF_USB_KEY_CANCEL\n");
            return pass_end::stop;
        default:
            return pass_end::again;
    }
}

// One look at the device list (mode 2).
pass_end poll_device_list(stage_slot& slot, void* lib) {
    {
        mtx_guard guard(monitor_lock());
        if (g_release_count != slot.started_at_release) return pass_end::stop;
    }
    if (IsSKFDriverExistPerHandle(lib) == 1) {
        skf_sleep_ms(skf_settings_get().monitor_poll_interval_ms);
        return pass_end::again;
    }
    raise_key_removed();
    VPN_LOG_INFO_("thread_skf_monitor: received SKF USB key not exist\n");
    return pass_end::stop;
}

void watch(stage_slot& slot, const char* device, const char* driver) {
    DlHandle lib;
    for (;;) {
        if (g_printlogtraffic) VPN_LOG_INFO_("thread_skf_monitor: monitor: %s -> %s\n", driver, device);
        if (driver[0] == '\0') {
            VPN_LOG_INFO_("thread_skf_monitor: the skf drvier name is null, exit sdk monitor "
                          "thread.\n");
            return;
        }
        if (device[0] == '\0') {
            VPN_LOG_INFO_("thread_skf_monitor: the skf dev name is null, exit sdk monitor "
                          "thread.\n");
            return;
        }
        if (!lib) {
            lib = skf_load_library(driver);
            if (!lib) {
                VPN_LOG_ERROR_("thread_skf_monitor: load skf driver %s failed, exit sdk monitor "
                               "thread.\n",
                               driver);
                return;
            }
            if (g_printlogtraffic) VPN_LOG_INFO_("thread_skf_monitor: load %s success\n", driver);
        }
        int mode = skf_settings_get().monitor_mode;
        pass_end end = pass_end::stop;
        if (mode == kModeWaitEvents) {
            end = wait_for_event(slot, lib.get(), device);
        } else if (mode == kModePollList) {
            end = poll_device_list(slot, lib.get());
        } else {
            VPN_LOG_INFO_("thread_skf_monitor: can not support the mode %d, break\n", mode);
        }
        if (end == pass_end::stop) break;
    }
    VPN_LOG_INFO_("thread_skf_monitor: finished and exit\n");
    unpublish(slot);
    lib.reset();
}

}  // namespace

extern "C" int thread_skf_monitor(void* record) {
    thrd_set_name("skf monitor");
    int stage = 0;
    {
        mtx_guard guard(monitor_lock());
        stage = static_cast<skf_monitor_info*>(record)->stage;
    }
    VPN_LOG_INFO_("thread_skf_monitor: monitor: flag:%d\n", stage);
    stage_slot& slot = slot_of(stage);
    // A tunnel stage's record is copied from the start parameters just before.
    if (stage == SKF_MONITOR_STAGE_L3VPN || stage == SKF_MONITOR_STAGE_L4VPN)
        skf_sleep_ms(skf_settings_get().tunnel_monitor_delay_ms);
    char device[SKF_TEXT_LEN] = {}, driver[SKF_TEXT_LEN] = {};
    {
        mtx_guard guard(monitor_lock());
        skf_copy_text(device, skf_text(slot.record->dev_name));
        skf_copy_text(driver, skf_text(slot.record->driver_name));
    }
    watch(slot, device, driver);

    thrd_detach(thrd_current());
    mtx_guard guard(monitor_lock());
    // Idle again: a later connect can start a new monitor.
    memset(slot.record, 0, sizeof *slot.record);
    thrd_set_null(slot.thread);
    return 0;
}

extern "C" int skf_monitor_start(int stage) {
    if (stage != SKF_MONITOR_STAGE_AAA && stage != SKF_MONITOR_STAGE_L3VPN &&
        stage != SKF_MONITOR_STAGE_L4VPN)
        return VPN_ERR_CREATE_THREAD;
    stage_slot& slot = slot_of(stage);
    mtx_guard guard(monitor_lock());
    // Reconnects come here again while the stage's monitor still watches the key.
    if (!thrd_is_null(*slot.thread)) {
        VPN_LOG_INFO_("thread_skf_monitor: the thread is running, no need start thread again.");
        return VPN_ERR_RUNNING;
    }
    if (stage != SKF_MONITOR_STAGE_AAA)
        VPN_LOG_INFO_("thread_skf_monitor: the thread is idle, start the thread.");
    slot.record->stage = stage;
    slot.started_at_release = g_release_count;
    thrd_set_null(slot.thread);
    if (thrd_create(slot.thread, thread_skf_monitor, slot.record) != OSAL_OK) {
        thrd_set_null(slot.thread);
        return VPN_ERR_CREATE_THREAD;
    }
    return VPN_OK;
}

extern "C" void release_skf_monitor(void) {
    mtx_guard guard(monitor_lock());
    ++g_release_count;
    if (g_pSKF_CancelWaitForDevEvent != nullptr) g_pSKF_CancelWaitForDevEvent();
}

extern "C" void SetSkfMonitorUsbFlag(int /*event*/) {}

void skf_monitor_note_driver(const char* path) {
    mtx_guard guard(monitor_lock());
    skf_copy_text(g_skf_monitor_info_aaa.driver_name, path);
}

void skf_monitor_key_opened(vpn_session* sess, const char* device) {
    bool start = false;
    {
        mtx_guard guard(monitor_lock());
        if (g_skf_monitor_info_aaa.dev_name[0] == '\0' ||
            strncmp(g_skf_monitor_info_aaa.dev_name, device, SKF_TEXT_LEN) != 0) {
            skf_copy_text(g_skf_monitor_info_aaa.dev_name, device);
            g_skf_monitor_info_aaa.stage = SKF_MONITOR_STAGE_AAA;
            start = true;
        }
    }
    if (!start) {
        VPN_LOG_INFO_("thread_skf_monitor: this is aaa, the thread is running, no need start "
                      "thread again.\n");
        return;
    }
    VPN_LOG_INFO_("thread_skf_monitor: this is aaa, the thread is idle, start the thread.\n");
    vpncallback(sess, VPN_CB_SKF_MONITOR, 0, &g_skf_monitor_info_aaa,
                static_cast<int>(sizeof g_skf_monitor_info_aaa), nullptr, nullptr);
    skf_monitor_start(SKF_MONITOR_STAGE_AAA);
}
