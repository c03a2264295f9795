// The diagnose report "/var/log/Tervox/diagnose.ini": emptied at the start of
// a run, then one section appended per module. Lines end with LF; entries are
// key=value. The report is opened without following a symbolic link, so a
// link planted in the world-writable state folder is refused, never written
// through.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "dovev_vpn.h"

inline constexpr const char* kDiagnoseFile = "/var/log/Tervox/diagnose.ini";
// The line buffers of the report's formatted lines.
inline constexpr size_t kReportLineMax = 1024;
inline constexpr size_t kReportShortLineMax = 260;

// The report's path under the root prefix, set by diagnoseInit.
extern char g_diagnose_file[256];

// Creates or empties the report: 0, or 1 after printing "open ini error\n".
int diagnoseInit();

// One section being appended; the file is closed when the object goes.
class report_section {
public:
    report_section() = default;
    ~report_section();
    report_section(const report_section&) = delete;
    report_section& operator=(const report_section&) = delete;

    // Opens the report for appending; false when it cannot be opened.
    bool open();
    // Opens the report (printing "open ini error\n" when it cannot) and writes
    // the section's header line, "[name]"; false when either fails.
    bool begin(const char* name);
    // Writes the text whole; false when the write failed.
    bool write(std::string_view text);
    // A line formatted in a buffer of `limit` bytes: a longer one is cut to
    // `limit` - 1 bytes.
    bool write_cut(size_t limit, const char* format, ...) __attribute__((format(printf, 3, 4)));

private:
    int fd_ = -1;
};

// What a section writer prints when the report cannot be opened.
void report_open_failed();

// The SPA state of one run, cleared before the first module: whichever of
// [net] and [spa] runs first reads the profile's SPA settings (and knocks
// when SPA is on); the other only reads the record. One knock per run.
extern spa_para g_spa_para;
extern bool g_spa_already_start;
void diagnose_spa_reset();
// Fills the run's SPA state unless it already is.
void diagnose_spa_start();
