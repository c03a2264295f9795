// The driver folder, loading a driver with its entry points, the device test
// and the release of the driver.
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/paths.h"
#include "skf_internal.h"
#include "vpn_c_boundary.h"
#include "vpn_globals.h"
#include "vpn_log.h"

#ifndef TERVOX_SKF_FALLBACK_DRIVER
#define TERVOX_SKF_FALLBACK_DRIVER "libgm3000.so"
#endif

DlHandle g_hMoudle;
skf_Init_fn g_pSKF_Init = nullptr;
skf_EnumDev_fn g_pSKF_EnumDev = nullptr;
skf_ConnectDev_fn g_pSKF_ConnectDev = nullptr;
skf_GetDevInfo_fn g_pSKF_GetDevInfo = nullptr;
skf_EnumApplication_fn g_pSKF_EnumApplication = nullptr;
skf_DisConnectDev_fn g_pSKF_DisConnectDev = nullptr;
skf_OpenApplication_fn g_pSKF_OpenApplication = nullptr;
skf_VerifyPIN_fn g_pSKF_VerifyPIN = nullptr;
skf_EnumContainer_fn g_pSKF_EnumContainer = nullptr;
skf_CloseApplication_fn g_pSKF_CloseApplication = nullptr;
skf_OpenContainer_fn g_pSKF_OpenContainer = nullptr;
skf_CloseContainer_fn g_pSKF_CloseContainer = nullptr;
skf_ECCSignData_fn g_pSKF_ECCSignData = nullptr;
skf_GetContainerType_fn g_pSKF_GetContainerType = nullptr;
skf_ExportPublicKey_fn g_pSKF_ExportPublicKey = nullptr;
skf_ExportCertificate_fn g_pSKF_ExportCertificate = nullptr;

namespace {

constexpr std::string_view kDriverFolder = "/usr/local/Tervox/skf";
constexpr size_t kDriverPathMax = 127;

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};

bool owner_and_mode_trusted(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

template <typename Fn>
bool resolve_required(const char* name, Fn& slot) {
    slot = skf_symbol<Fn>(g_hMoudle.get(), name);
    if (slot != nullptr) return true;
    VPN_LOG_ERROR_("GetProcAddress for %s failed\n", name);
    return false;
}

void clear_entry_points() {
    g_pSKF_Init = nullptr;
    g_pSKF_EnumDev = nullptr;
    g_pSKF_ConnectDev = nullptr;
    g_pSKF_GetDevInfo = nullptr;
    g_pSKF_EnumApplication = nullptr;
    g_pSKF_DisConnectDev = nullptr;
    g_pSKF_OpenApplication = nullptr;
    g_pSKF_VerifyPIN = nullptr;
    g_pSKF_EnumContainer = nullptr;
    g_pSKF_CloseApplication = nullptr;
    g_pSKF_OpenContainer = nullptr;
    g_pSKF_CloseContainer = nullptr;
    g_pSKF_ECCSignData = nullptr;
    g_pSKF_GetContainerType = nullptr;
    g_pSKF_ExportPublicKey = nullptr;
    g_pSKF_ExportCertificate = nullptr;
}

// The present devices through one driver's two entry points.
name_list present_devices(skf_Init_fn init, skf_EnumDev_fn enum_dev) {
    if (init != nullptr) init();
    return skf_fetch_name_list(
        [enum_dev](char* list, skf_ulong* size) { return enum_dev(1, list, size); });
}

}  // namespace

bool skf_device_list_ended(const name_list& devices, bool listing) {
    switch (devices.step) {
        case name_list_step::size_failed:
            VPN_LOG_ERROR_("Get device list length error. 0x%08x\n", devices.status);
            return true;
        case name_list_step::empty:
            VPN_LOG_INFO_("There is no any device\n");
            return true;
        case name_list_step::alloc_failed:
        case name_list_step::fetch_failed:
            if (listing)
                VPN_LOG_ERROR_("Enum device error. 0x%08x\n", devices.status);
            else
                VPN_LOG_ERROR_("Enum device error: %x\n", devices.status);
            return true;
        case name_list_step::ok:
            break;
    }
    return false;
}

skf_settings& skf_settings_get() {
    static skf_settings settings{TERVOX_SKF_FALLBACK_DRIVER};
    return settings;
}

void skf_sleep_ms(unsigned ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::string skf_driver_folder() { return tervox_path(kDriverFolder); }

bool skf_driver_file_trusted(const char* path) {
    std::string_view p(path);
    size_t slash = p.rfind('/');
    std::string folder(slash == 0 ? std::string_view("/") : p.substr(0, slash));
    struct stat file_st, folder_st;
    // lstat: a link could point anywhere, whoever may write its target.
    return lstat(path, &file_st) == 0 && S_ISREG(file_st.st_mode) &&
           owner_and_mode_trusted(file_st) && stat(folder.c_str(), &folder_st) == 0 &&
           S_ISDIR(folder_st.st_mode) && owner_and_mode_trusted(folder_st);
}

DlHandle skf_load_library(const char* path) {
    // Drivers run with our privileges: only files nobody else can have changed.
    if (strchr(path, '/') != nullptr && !skf_driver_file_trusted(path)) {
        VPN_LOG_ERROR_("skf driver %s is not a regular file of root or of this user that only "
                       "its owner can write, not loaded\n",
                       path);
        return nullptr;
    }
    return DlHandle(dlopen(path, RTLD_LAZY));
}

extern "C" int getSKFDriver(const char* folder, int index, char* out) {
    std::unique_ptr<DIR, dir_closer> dir(opendir(folder));
    if (!dir) {
        VPN_LOG_INFO_("getSKFDriver: opendir Error\n");
        return -1;
    }
    int count = 0;
    while (dirent* entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        ++count;
        if (count == index && out != nullptr) {
            // A path cut to fit would name another file: a long one stays empty.
            int n = snprintf(out, SKF_TEXT_LEN, "%s/%s", folder, entry->d_name);
            if (n < 0 || n >= SKF_TEXT_LEN) out[0] = '\0';
            VPN_LOG_INFO_("getSKFDriver: name:%s/%s\n", folder, entry->d_name);
            break;
        }
    }
    dir.reset();
    VPN_LOG_INFO_("getSKFDriver: index:%d\n", count);
    return count;
}

extern "C" int GetSKFDriverNum(void) {
    return c_boundary("GetSKFDriverNum", -1,
                      [] { return getSKFDriver(skf_driver_folder().c_str(), 0, nullptr); });
}

extern "C" int GetSKFDriverbyID(int id, char* out) {
    return c_boundary("GetSKFDriverbyID", -1,
                      [&] { return getSKFDriver(skf_driver_folder().c_str(), id, out); });
}

extern "C" int loadskfdriver(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        // An empty name would make dlopen hand back the program itself.
        VPN_LOG_INFO_("loadskfdriver: pDriverName is NULL\n");
        return 0;
    }
    size_t len = strlen(path);
    if (len > kDriverPathMax) {
        VPN_LOG_INFO_("loadskfdriver: pDriverName %s len is %d(invalid), exit\n", path,
                      static_cast<int>(len));
        return 0;
    }
    VPN_LOG_INFO_("loadskfdriver: load: %s\n", path);
    // The driver before goes with its entry points and open handles.
    if (g_hMoudle) release_skf_driver();
    g_hMoudle = skf_load_library(path);
    if (!g_hMoudle) {
        VPN_LOG_ERROR_("Load driver %s failed\n", path);
        return 0;
    }
    skf_monitor_note_driver(path);
    VPN_LOG_INFO_("Load driver %s success and set to g_skf_monitor_info\n", path);
    VPN_LOG_INFO_("loadskfdriver finished\n");
    return 1;
}

extern "C" int loadandsetgmfunc(void) {
    if (!g_hMoudle) {
        VPN_LOG_ERROR_("loadandsetgmfunc: g_hMoudle is null, exit\n");
        return 0;
    }
    g_pSKF_Init = skf_symbol<skf_Init_fn>(g_hMoudle.get(), "SKF_Init");
    if (g_pSKF_Init == nullptr)
        VPN_LOG_INFO_("GetProcAddress for SKF_Init failed, maybe SKF_Init is not exist\n");
    // The first one missing stops it; those resolved so far stay set.
    bool all = resolve_required("SKF_EnumDev", g_pSKF_EnumDev) &&
               resolve_required("SKF_ConnectDev", g_pSKF_ConnectDev) &&
               resolve_required("SKF_GetDevInfo", g_pSKF_GetDevInfo) &&
               resolve_required("SKF_EnumApplication", g_pSKF_EnumApplication) &&
               resolve_required("SKF_DisConnectDev", g_pSKF_DisConnectDev) &&
               resolve_required("SKF_OpenApplication", g_pSKF_OpenApplication) &&
               resolve_required("SKF_VerifyPIN", g_pSKF_VerifyPIN) &&
               resolve_required("SKF_EnumContainer", g_pSKF_EnumContainer) &&
               resolve_required("SKF_CloseApplication", g_pSKF_CloseApplication) &&
               resolve_required("SKF_OpenContainer", g_pSKF_OpenContainer) &&
               resolve_required("SKF_CloseContainer", g_pSKF_CloseContainer) &&
               resolve_required("SKF_ECCSignData", g_pSKF_ECCSignData) &&
               resolve_required("SKF_GetContainerType", g_pSKF_GetContainerType) &&
               resolve_required("SKF_ExportPublicKey", g_pSKF_ExportPublicKey) &&
               resolve_required("SKF_ExportCertificate", g_pSKF_ExportCertificate);
    return all ? 1 : 0;
}

extern "C" int IsSKFDriverExist(void) {
    return c_boundary("IsSKFDriverExist", 0, [] {
        if (!g_hMoudle) {
            VPN_LOG_INFO_("IsSKFDriverExist: g_hMoudle is NULL, exit\n");
            return 0;
        }
        g_pSKF_Init = skf_symbol<skf_Init_fn>(g_hMoudle.get(), "SKF_Init");
        g_pSKF_EnumDev = skf_symbol<skf_EnumDev_fn>(g_hMoudle.get(), "SKF_EnumDev");
        if (g_pSKF_EnumDev == nullptr) {
            VPN_LOG_INFO_("IsSKFDriverExist: g_pSKF_EnumDev is NULL, exit\n");
            return 0;
        }
        name_list devices = present_devices(g_pSKF_Init, g_pSKF_EnumDev);
        if (skf_device_list_ended(devices, false)) return 0;
        return devices.names.empty() ? 0 : 1;
    });
}

extern "C" int IsSKFDriverExistPerHandle(void* handle) {
    return c_boundary("IsSKFDriverExistPerHandle", 0, [handle] {
        bool verbose = g_printlogtraffic != 0;
        auto init = skf_symbol<skf_Init_fn>(handle, "SKF_Init");
        auto enum_dev = skf_symbol<skf_EnumDev_fn>(handle, "SKF_EnumDev");
        if (enum_dev == nullptr) {
            if (verbose) VPN_LOG_INFO_("IsSKFDriverExist: g_pSKF_EnumDev is NULL, exit\n");
            return 0;
        }
        name_list devices = present_devices(init, enum_dev);
        if (devices.step != name_list_step::ok) {
            if (verbose)
                VPN_LOG_INFO_("Get device list length error. 0x%08x\n", devices.status);
            return 0;
        }
        if (verbose) {
            for (const std::string& name : devices.names)
                VPN_LOG_INFO_("IsSKFDriverExistPerHandle: device: %s\n", name.c_str());
        }
        return devices.names.empty() ? 0 : 1;
    });
}

extern "C" void release_skf_driver(void) {
    if (!g_hMoudle) return;
    // Handles belong to the driver: close them while its code is still there.
    skf_close();
    g_hCont = g_hApp = g_hDev = nullptr;
    skf_forget_exports();
    VPN_LOG_INFO_("FreeLibrary g_hMoudle\n");
    g_hMoudle.reset();
    clear_entry_points();
    skf_sleep_ms(skf_settings_get().driver_release_pause_ms);
}
