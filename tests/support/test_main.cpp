// Test main: every test runs under a fresh temporary TERVOX_ROOT with the
// state folder made, so no test ever writes outside it, and none sees what an
// earlier test of the same process left there (a whole binary run at once
// gives each test its own root, as ctest's one process per test does).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/paths.h"
#include "test_util.h"

namespace tervox_test {
namespace {
std::string g_root;

// A new root in TERVOX_ROOT with its state folder; false when it cannot be made.
bool enter_fresh_root() {
    char tmpl[] = "/tmp/tervox-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return false;
    }
    g_root = tmpl;
    setenv(kTervoxRootEnv, tmpl, 1);
    std::error_code ec;
    std::filesystem::create_directories(state_dir(), ec);
    return !ec;
}

// A root is kept for a look after a failure, or when TERVOX_KEEP_ROOT is set.
void leave_root(bool failed) {
    if (failed || getenv("TERVOX_KEEP_ROOT") != nullptr) return;
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

class fresh_root_per_test : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        leave_root(false);
        if (!enter_fresh_root()) abort();
    }
    void OnTestEnd(const testing::TestInfo& test) override {
        leave_root(test.result()->Failed());
        if (!enter_fresh_root()) abort();
    }
};
}  // namespace

const std::string& root() { return g_root; }

std::string state_dir() { return g_root + std::string(kTervoxStateDir); }

}  // namespace tervox_test

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!tervox_test::enter_fresh_root()) return 2;
    testing::UnitTest::GetInstance()->listeners().Append(new tervox_test::fresh_root_per_test);
    int rc = RUN_ALL_TESTS();
    tervox_test::leave_root(false);
    return rc;
}
