// Times whole runs of programs: spawn, wait, repeat. Each command is run
// `runs` times, interleaved with the others, so all share the machine's state.
//
//   agent_query_bench RUNS PROGRAM ARGS... [-- PROGRAM ARGS...]...
//
// Prints, per command, the median and 95th percentile in milliseconds and
// their excess over the first command (the floor).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// One run with its output thrown away; the elapsed milliseconds, or -1.
double run_once(const std::vector<char*>& argv, int null_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, null_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, null_fd, 2);
    double start = now_ms();
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    double elapsed = now_ms() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[at];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s RUNS PROGRAM ARGS... [-- PROGRAM ARGS...]...\n", argv[0]);
        return 2;
    }
    int runs = atoi(argv[1]);
    std::vector<std::vector<char*>> commands(1);
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--") {
            commands.emplace_back();
            continue;
        }
        commands.back().push_back(argv[i]);
    }
    for (auto& c : commands) c.push_back(nullptr);
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    std::vector<std::vector<double>> times(commands.size());
    for (int r = 0; r < runs; ++r) {
        for (size_t c = 0; c < commands.size(); ++c) {
            double t = run_once(commands[c], null_fd);
            if (t < 0) {
                fprintf(stderr, "%s failed\n", commands[c][0]);
                return 1;
            }
            times[c].push_back(t);
        }
    }
    double floor_median = percentile(times[0], 0.5), floor_p95 = percentile(times[0], 0.95);
    printf("%-44s %8s %8s %14s %11s\n", "command", "median", "p95", "median-floor", "p95-floor");
    for (size_t c = 0; c < commands.size(); ++c) {
        std::string name;
        for (char** a = commands[c].data(); *a != nullptr; ++a) {
            std::string arg = *a;
            if (a == commands[c].data()) arg = arg.substr(arg.rfind('/') + 1);
            name += (name.empty() ? "" : " ") + arg;
        }
        double median = percentile(times[c], 0.5), p95 = percentile(times[c], 0.95);
        printf("%-44s %6.2fms %6.2fms %12.2fms %9.2fms\n", name.c_str(), median, p95,
               median - floor_median, p95 - floor_p95);
    }
    return 0;
}
