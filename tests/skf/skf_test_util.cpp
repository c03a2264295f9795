#include "skf_test_util.h"

#include <dlfcn.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "osal.h"
#include "platform/paths.h"
#include "soft_skf_hooks.h"
#include "test_util.h"

namespace skftest {

namespace fs = std::filesystem;

std::string pki(const std::string& file) { return std::string(SKF_PKI_DIR) + "/" + file; }

X509* pki_cert(const std::string& name) {
    FILE* f = fopen(pki(name + ".pem").c_str(), "r");
    X509* x = f == nullptr ? nullptr : PEM_read_X509(f, nullptr, nullptr, nullptr);
    if (f != nullptr) fclose(f);
    return x;
}

EVP_PKEY* pki_key(const std::string& name) {
    FILE* f = fopen(pki(name + ".key").c_str(), "r");
    EVP_PKEY* k = f == nullptr ? nullptr : PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    if (f != nullptr) fclose(f);
    return k;
}

bool mapped(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) return false;
    dlclose(h);
    return true;
}

std::string driver_folder() {
    std::string folder = tervox_path("/usr/local/Tervox/skf");
    fs::create_directories(folder);
    chmod(folder.c_str(), 0755);
    return folder;
}

std::string built_driver(const std::string& variant) {
    return std::string(SOFT_SKF_DIR) + "/lib" + variant + ".so";
}

std::string install_driver(const std::string& variant, const std::string& name,
                           const std::string& folder) {
    std::string path = folder + "/" + name;
    fs::copy_file(built_driver(variant), path, fs::copy_options::overwrite_existing);
    chmod(path.c_str(), 0755);
    return path;
}

soft_driver::soft_driver(const std::string& path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW);
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
}

soft_driver::~soft_driver() { dlclose(handle_); }

template <typename Fn>
Fn soft_driver::hook(const char* name) {
    auto fn = reinterpret_cast<Fn>(dlsym(handle_, name));
    if (fn == nullptr) throw std::runtime_error(std::string("no hook ") + name);
    return fn;
}

void soft_driver::add_device(const std::string& dev, const std::string& maker,
                             const std::string& label, const std::string& serial) {
    hook<decltype(&soft_skf_add_device)>("soft_skf_add_device")(dev.c_str(), maker.c_str(),
                                                                label.c_str(), serial.c_str());
}

void soft_driver::add_app(const std::string& dev, const std::string& app, const std::string& pin,
                          unsigned retries) {
    hook<decltype(&soft_skf_add_application)>("soft_skf_add_application")(
        dev.c_str(), app.c_str(), pin.c_str(), retries);
}

void soft_driver::add_container(const std::string& dev, const std::string& app,
                                const std::string& name, const std::string& sign,
                                const std::string& enc) {
    hook<decltype(&soft_skf_add_container)>("soft_skf_add_container")(
        dev.c_str(), app.c_str(), name.c_str(), pki(sign + ".key").c_str(),
        pki(sign + ".pem").c_str(), pki(enc + ".key").c_str(), pki(enc + ".pem").c_str());
}

void soft_driver::add_standard_key() {
    add_device(kDevice);
    add_app(kDevice, kApp);
    add_container(kDevice, kApp, kContainer);
}

void soft_driver::insert(const std::string& dev) {
    hook<decltype(&soft_skf_insert)>("soft_skf_insert")(dev.c_str());
}

void soft_driver::remove(const std::string& dev) {
    hook<decltype(&soft_skf_remove)>("soft_skf_remove")(dev.c_str());
}

void soft_driver::set_retries(const std::string& dev, const std::string& app, unsigned n) {
    hook<decltype(&soft_skf_set_retries)>("soft_skf_set_retries")(dev.c_str(), app.c_str(), n);
}

unsigned soft_driver::retries(const std::string& dev, const std::string& app) {
    return hook<decltype(&soft_skf_retries)>("soft_skf_retries")(dev.c_str(), app.c_str());
}

void soft_driver::set_wrong_pin_status(const std::string& dev, const std::string& app,
                                       unsigned status) {
    hook<decltype(&soft_skf_set_wrong_pin_status)>("soft_skf_set_wrong_pin_status")(
        dev.c_str(), app.c_str(), status);
}

void soft_driver::set_signature(const uint8_t* record) {
    hook<decltype(&soft_skf_set_signature)>("soft_skf_set_signature")(record);
}

std::vector<uint8_t> soft_driver::signed_data() {
    auto fn = hook<decltype(&soft_skf_signed_data)>("soft_skf_signed_data");
    std::vector<uint8_t> out(fn(nullptr, 0));
    fn(out.data(), out.size());
    return out;
}

void soft_driver::set_device_list(const std::string& bytes, unsigned reported_size) {
    hook<decltype(&soft_skf_set_device_list)>("soft_skf_set_device_list")(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), reported_size);
}

std::vector<std::string> soft_driver::calls() {
    auto fn = hook<decltype(&soft_skf_calls)>("soft_skf_calls");
    std::string text(fn(nullptr, 0) + 1, '\0');
    fn(text.data(), text.size());
    std::vector<std::string> out;
    std::istringstream in(text.c_str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

int soft_driver::count(const std::string& call) {
    int n = 0;
    for (const auto& c : calls()) n += c == call;
    return n;
}

void soft_driver::clear_calls() { hook<decltype(&soft_skf_clear_calls)>("soft_skf_clear_calls")(); }

int soft_driver::open_handles() {
    return hook<decltype(&soft_skf_open_handles)>("soft_skf_open_handles")();
}

bool soft_driver::wait_for_waiters(int n) {
    auto pending = hook<decltype(&soft_skf_pending_waits)>("soft_skf_pending_waits");
    for (int i = 0; i < 500; ++i) {
        if (pending() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int app_script::count(int code) const {
    int n = 0;
    for (int c : codes) n += c == code;
    return n;
}

app_script& app() {
    static app_script script;
    return script;
}

namespace {

template <size_t N>
void fill_field(char (&field)[N], const std::string& text) {
    size_t n = text.size() < N ? text.size() : N;
    memcpy(field, text.data(), n);
    if (n < N) field[n] = '\0';
}

}  // namespace

int app_callback(int code, int /*error*/, void* in, int in_len, void* out, int* out_len) {
    app_script& a = app();
    a.codes.push_back(code);
    a.in_lens.push_back(in_len);
    if (code == VPN_CB_SKF_CHOOSE) {
        auto* info = static_cast<skf_info*>(in);
        auto* choice = static_cast<skf_using*>(out);
        a.tries_shown.push_back(info->pin_left_count);
        a.driver_shown.emplace_back(choice->driver);
        size_t asked = a.tries_shown.size() - 1;
        if (!a.choices.empty()) {
            const auto& c = a.choices[asked < a.choices.size() ? asked : a.choices.size() - 1];
            fill_field(choice->device, c.device);
            fill_field(choice->application, c.application);
            fill_field(choice->pin, c.pin);
            if (!c.driver.empty()) fill_field(choice->driver, c.driver);
        }
        if (out_len != nullptr) *out_len = static_cast<int>(sizeof(skf_using));
    } else if (code == VPN_CB_SKF_CHOOSE2) {
        auto* choice = static_cast<skf_using*>(out);
        snprintf(choice->container, sizeof choice->container, "%s", a.container_116.c_str());
    } else if (code == VPN_CB_SKF_MONITOR) {
        memcpy(&a.monitor_shown, in, sizeof a.monitor_shown);
    }
    return 0;
}

std::unique_ptr<vpn_session> make_session(uint32_t flags) {
    auto s = std::make_unique<vpn_session>();
    memset(s.get(), 0, sizeof *s);
    s->flags = flags;
    s->callback = app_callback;
    return s;
}

void SkfTest::SetUp() {
    // What earlier tests of the process left: their settings, the listing and
    // the choice with its driver path (a start clears those two), the monitors'
    // records, and the application's record of events.
    skf_settings& settings = skf_settings_get();
    static const skf_settings installed = settings;  // taken before any test changes them
    settings = installed;
    memset(&g_skfInfo, 0, sizeof g_skfInfo);
    memset(&g_skf_using, 0, sizeof g_skf_using);
    for (skf_monitor_info* info :
         {&g_skf_monitor_info_aaa, &g_skf_monitor_info_l3vpn, &g_skf_monitor_info_l4vpn})
        memset(info, 0, sizeof *info);
    app() = app_script{};
    settings.driver_release_pause_ms = 0;
    settings.tunnel_monitor_delay_ms = 0;
    settings.monitor_poll_interval_ms = 10;
    driver_path = install_driver("soft_skf", "libsoftskf.so");
    key = std::make_unique<soft_driver>(driver_path);
    key->add_standard_key();
    sess = make_session();
    app().choices = {{kDevice, kApp, kPin}};
}

void SkfTest::stop_monitors() {
    thrd_t* threads[] = {&g_skf_monitor_thread_aaa, &g_skf_monitor_thread_l3vpn,
                         &g_skf_monitor_thread_l4vpn};
    for (int i = 0; i < 500; ++i) {
        bool running = false;
        for (thrd_t* t : threads) running = running || !thrd_is_null(__atomic_load_n(t, __ATOMIC_ACQUIRE));
        if (!running) return;
        release_skf_monitor();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "a USB key monitor did not end";
}

void SkfTest::load_driver() {
    ASSERT_EQ(loadskfdriver(driver_path.c_str()), 1);
    ASSERT_EQ(loadandsetgmfunc(), 1);
    key->clear_calls();
}

void SkfTest::TearDown() {
    stop_monitors();
    release_skf_driver();
    uninit_gm_skf();
}

}  // namespace skftest
