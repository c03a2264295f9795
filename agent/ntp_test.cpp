// The time test and its report section.
#include "ntp_test.h"

#include <errno.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "agent_log.h"
#include "diag_settings.h"
#include "diagnose_report.h"
#include "ntp_client.h"
#include "xtime.h"

// The null entry ends the list for the loop in usage and must stay last. The array size is fixed,
// so another name needs a larger one.
const char* const xszt_host[18] = {
    "pool.ntp.org",      "0.pool.ntp.org",      "1.pool.ntp.org",
    "2.pool.ntp.org",    "3.pool.ntp.org",      "asia.pool.ntp.org",
    "europe.pool.ntp.org", "north-america.pool.ntp.org", "cn.pool.ntp.org",
    "time.google.com",   "time.cloudflare.com", "time.windows.com",
    "time.nist.gov",     "ntp.aliyun.com",      "ntp.tencent.com",
    "ntp.ntsc.ac.cn",    "time.apple.com",      nullptr,
};

namespace {

void print_descr(const char* label, xtime_vnsec_t v) {
    xtime_fields f = xtime_unpack(time_vtod(v));
    printf("\t%s : [ %04u-%02u-%02u %u %02u:%02u:%02u.%03u ]\n", label, f.year, f.month, f.day,
           f.week, f.hour, f.minute, f.second, f.msec);
}

// Appends "YYYY-MM-DD hh:mm:ss&" of `v` to `out`.
void append_time(char* out, xtime_vnsec_t v) {
    xtime_fields f = xtime_unpack(time_vtod(v));
    // `out` must already hold a terminated string in a buffer of kTimeTestOutLen bytes. Text that
    // does not fit is cut.
    size_t used = strlen(out);
    snprintf(out + used, kTimeTestOutLen - used, "%04u-%02u-%02u %02u:%02u:%02u&", f.year,
             f.month, f.day, f.hour, f.minute, f.second);
}

void append_text(char* out, const char* text) {
    size_t used = strlen(out);
    snprintf(out + used, kTimeTestOutLen - used, "%s", text);
}

// The next part of `rest` up to '&' (all of it when there is none).
std::string next_part(std::string_view* rest) {
    size_t amp = rest->find('&');
    // Without an '&' the position is npos and substr takes everything. The rest is then empty, so
    // further calls return "".
    std::string part(rest->substr(0, amp));
    *rest = amp == std::string_view::npos ? std::string_view{} : rest->substr(amp + 1);
    return part;
}

// Text that does not start with a number gives 0.
int leading_number(const char* text) { return static_cast<int>(strtol(text, nullptr, 10)); }

}  // namespace

// Asks the configured server until one attempt succeeds and leaves the outcome in `out` as three
// parts joined by '&': local time, server time and verdict. A success reads "local&server&0" or
// "local&server&1", a failure "local&&-1". The return value is 0 in every case, and `out` stays
// untouched when there is no host or no client.
int timetest(char* out) {
    diag_settings settings = diag_current_settings();
    xopt_args_t opt;
    opt.port = settings.ntp_port;
    snprintf(opt.host, sizeof opt.host, "%s", settings.ntp_host.c_str());
    opt.count = kTimeTestAttempts;
    opt.timeout_ms = kTimeTestLimitMs;
    if (opt.host[0] == '\0' || opt.count < 1)
        return 0;

    xntp_client_t* client = ntpcli_open();
    if (client == nullptr) {
        printf("ntpcli_open() return X_NULL, errno : %d\n", errno);
        return 0;
    }
    ntpcli_config(client, opt.host, opt.port);

    xtime_vnsec_t server = XTIME_INVALID_VNSEC;
    xtime_vnsec_t local = 0;
    int attempt = 1;
    for (; attempt <= opt.count; ++attempt) {
        server = ntpcli_req_time(client, static_cast<uint32_t>(opt.timeout_ms));
        // Saved at once, because the calls below may change errno before it is printed.
        int code = errno;
        // The server's time is calculated for the moment its answer arrived, so the local clock is
        // read right after the call to make the two comparable.
        local = time_vnsec();
        print_descr("Local time  ", local);
        // Each attempt starts the text afresh, so only the last one is reported.
        out[0] = '\0';
        append_time(out, local);
        if (server != XTIME_INVALID_VNSEC)
            break;
        // append_time has already ended the local time with '&'. The second '&' leaves the
        // server's part empty.
        append_text(out, "&-1");
        printf("\n[%d] %s:%d : errno = %d\n", attempt, opt.host, opt.port, code);
    }
    if (server != XTIME_INVALID_VNSEC) {
        printf("\n[%d] %s:%d : \n", attempt, opt.host, opt.port);
        print_descr("NTP response", server);
        append_time(out, server);
        // The unsigned difference is read as signed, so a positive deviation means that the local
        // clock is ahead. Dividing by 10 turns the time units into microseconds.
        long long deviation_us = static_cast<long long>(static_cast<int64_t>(local - server) / 10);
        // The size of the deviation is rounded up to whole seconds: -2,300,000 us becomes 3 s. The
        // verdict below uses this rounded value, so a fraction above the limit already gives "1".
        double deviation_s = std::ceil(static_cast<double>(std::llabs(deviation_us)) / 1e6);
        printf("\tDeviation    : %lld us\n", deviation_us);
        printf("\tDeviation    : %.0f s\n", deviation_s);
        append_text(out, deviation_s > kTimeTestMaxDiffS ? "1" : "0");
    }
    fflush(stdout);
    ntpcli_close(client);
    return 0;
}

void diagnoseTime() {
    AGENT_LOG_INFO("diagnoseTime: start...\n");
    report_section report;
    if (!report.open()) {
        report_open_failed();
        return;
    }
    // Zeroed because timetest may return without writing. All three parts are then empty, and the
    // section is still written with empty values.
    char result[kTimeTestOutLen] = {};
    timetest(result);
    printf("%s\n", result);
    fflush(stdout);

    std::string_view rest = result;
    std::string local = next_part(&rest);
    std::string ntp = next_part(&rest);
    // What is left after two parts is the verdict: "1", "0", "-1" or nothing.
    std::string diff_key(rest);
    AGENT_LOG_INFO("diagnoseTime: local time is [%s]\n", local.c_str());
    AGENT_LOG_INFO("diagnoseTime: NTP time is [%s]\n", ntp.c_str());
    AGENT_LOG_INFO("diagnoseTime: time diff key is [%s]\n", diff_key.c_str());

    report.write("[time]\n");
    report.write_cut(kReportShortLineMax, "localtime=%s\n", local.c_str());
    report.write_cut(kReportShortLineMax, "ntptime=%s\n", ntp.c_str());
    report.write_cut(kReportShortLineMax, "timezone=%s\n", getTimezone().c_str());
    report.write_cut(kReportShortLineMax, "diff=%s\n", diff_key.c_str());
}

// Fills in the defaults first and then overrides them from the command line. Unknown arguments are
// passed over, and a repeated option takes its last accepted value. The return value is just
// `argc` and reports no errors.
int get_opt(int argc, char** argv, xopt_args_t* options) {
    *options = xopt_args_t{};
    options->port = 123;
    options->count = 1;
    options->timeout_ms = 3000;
    options->help = 0;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (xstr_icmp(arg, "-h") == 0) {
            if (options->help == 0)
                options->help = 1;
            continue;
        }
        bool takes_value = xstr_icmp(arg, "-s") == 0 || xstr_icmp(arg, "-n") == 0 ||
                           xstr_icmp(arg, "-p") == 0 || xstr_icmp(arg, "-t") == 0;
        // An option at the very end has no value to read and is ignored, which keeps the access
        // below within `argv`.
        if (!takes_value || i + 1 >= argc)
            continue;
        // The next argument is taken as the value whatever it looks like, so in "-n -p" the "-p"
        // is the count's text.
        const char* value = argv[++i];
        // Setting this bit makes the letter lower case, to match the comparison above that ignores
        // case: "-S" reaches the case for 's'.
        switch (arg[1] | 0x20) {
            case 's':
                // A name that does not fit is refused, not cut to another name.
                if (strlen(value) < sizeof options->host)
                    snprintf(options->host, sizeof options->host, "%s", value);
                break;
            case 'n':
                options->count = leading_number(value);
                break;
            case 'p':
                options->port = static_cast<uint16_t>(leading_number(value));
                break;
            case 't':
                options->timeout_ms = leading_number(value);
                break;
        }
    }
    return argc;
}

void usage(const char* program) {
    printf("Usage:\n %s [-h] [-n <number>] -s <host> [-p <port>] [-t <msec>]\n", program);
    printf("\t-h          Output usage.\n");
    printf("\t-n <number> The times of repetition.\n");
    printf("\t-s <host>   The host of NTP server, IP or domain.\n");
    printf("\t-p <port>   The port of NTP server, default 123.\n");
    printf("\t-t <msec>   Network request timeout in milliseconds, default 3000.\n");
    printf("\nCommon NTP server:\n");
    for (size_t i = 0; xszt_host[i] != nullptr; ++i)
        printf("\t%s\n", xszt_host[i]);
    printf("\n");
    fflush(stdout);
}

// Compares without regard to the case of ASCII letters, whatever the locale: "-H" equals "-h".
// Null equals null and sorts before any text.
int xstr_icmp(const char* a, const char* b) {
    if (a == b)
        return 0;
    if (a == nullptr)
        return -1;
    if (b == nullptr)
        return 1;
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    for (;; ++a, ++b) {
        // Bytes are read as unsigned, so those above 127 sort after ASCII on every platform.
        int ca = fold(static_cast<unsigned char>(*a));
        int cb = fold(static_cast<unsigned char>(*b));
        // Equal characters end the loop only at the terminator, where the difference is 0. A
        // shorter text meets its terminator first and sorts before the longer one.
        if (ca != cb || ca == 0)
            return ca - cb;
    }
}
