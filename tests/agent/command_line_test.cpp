// The real TervoxInit under the test's root: which branch each command line
// takes, what it prints (only the answer, nothing on standard error) and its
// exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_process.h"
#include "daemon_double.h"
#include "test_util.h"

namespace {

using agent_test::run_agent;

std::string state(const std::string& name) { return tervox_test::state_dir() + "/" + name; }

std::string help(const std::string& word) { return agent_test::diagnose_help(word); }

// The log of this run, from all dated log files of the state folder.
std::string agent_log() {
    // A run past midnight may write two dated files, so all are read. The folder is listed in no
    // fixed order, so callers look for single lines, not their sequence. The folder must exist, or
    // the iterator throws.
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(tervox_test::state_dir()))
        if (entry.path().extension() == ".log") text += tervox_test::read_file(entry.path());
    return text;
}

// Most branches print nothing and exit with 0, so output and status cannot tell them apart. A log
// line that belongs to the branch serves as the witness.
TEST(CommandLine, Dispatch) {
    // The daemon's messages go to the double, never to the default port.
    tervox_test::DaemonDouble daemon;
    const std::string download_to = tervox_test::root() + "/x";
    // The table keeps a bare pointer into this string, so the string is a named variable that
    // outlives the loop.
    const std::string download_failed = "download_file: download " + download_to + " failed.";
    // "-help" is found inside a longer word, as in "x--helpx", while "diagnose" has to match
    // whole: "diagnosex" just ends. "startspa" with one word too few or too many exits with 0, but
    // with the right count and a port of 0, 70000 or "x" it exits with 1.
    const struct {
        std::vector<std::string> args;
        std::string out;
        int status;
        const char* logged;  // a line of the branch taken
    } cases[] = {
        {{}, "", 0, "TervoxInit: zero trust rule[]."},
        {{"-help"}, help("diagnose"), 0, nullptr},
        {{"x--helpx"}, help("diagnose"), 0, nullptr},
        {{"-h", "more"}, "", 0, "TervoxInit: finished and exit process"},
        {{"nothing"}, "", 0, "TervoxInit: finished and exit process"},
        {{"tervoxagent"}, "", 0, "TervoxInit: zero trust rule[]."},
        {{"tervoxagent", "nosuchquery"}, "", 0, "argv[2]:nosuchquery"},
        {{"tervoxagent", "getdevtype"}, "", 0, "TervoxInit: tervoxagent, dev type:"},
        {{"tervoxagent", "getcpuid"}, "", 0, "TervoxInit: tervoxagent, cpuid:"},
        {{"tervoxagent", "startspa", "h", "1", "2"}, "", 0, "argv[4]:1"},
        {{"tervoxagent", "startspa", "h", "1", "2", "u", "v"}, "", 0, "argv[5]:2"},
        {{"tervoxagent", "startspa", "h", "0", "443", "u"}, "", 1,
         "start spa failed, due to invalid parameters."},
        {{"tervoxagent", "startspa", "h", "62201", "x", "u"}, "", 1,
         "start spa failed, due to invalid parameters."},
        {{"tervoxagent", "startspa", "h", "70000", "443", "u"}, "", 1,
         "start spa failed, due to invalid parameters."},
        {{"xtervoxagentx", "getpreloginresult", "x", "y"}, "", 0, "argv[1]:xtervoxagentx"},
        // "gw" does not resolve: the session ends at once, and with it the run.
        {{"sandboxConnectL4", "gw", "443", "QZsession=secret", "1|2|3|K"}, "", 0,
         "sandbox_connect_l4: break connect cause status is idle."},
        // "gw" does not resolve: the download's code, 24, is the exit status.
        {{"downloadFile", "https://gw/file", download_to}, "", 24, download_failed.c_str()},
        {{"getbrowsersess"}, "", 0, "SendActionSessToVPND: finish..."},
        {{"415260873"}, "", 0, "chResult:"},
        {{"415260873", "x"}, "", 0, "TervoxInit: finished and exit process"},
        {{"diagnose"}, help(""), 0, "TervoxInit: this is diagnose mode"},
        {{"diagnosex"}, "", 0, "TervoxInit: finished and exit process"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        // The log is searched for a line, so one left by an earlier case would pass for this
        // one's. State files of earlier runs go as well.
        for (const auto& entry : std::filesystem::directory_iterator(tervox_test::state_dir()))
            std::filesystem::remove_all(entry.path());
        // The port is published after each wipe and before the program starts, so that every run
        // finds the double.
        daemon.publish_port();
        agent_test::run_result run = run_agent(c.args);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, c.status);
        std::string log = agent_log();
        if (c.logged != nullptr) {
            // On a failure the whole log is printed, which shows the branch that was really taken.
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");  // the help branch writes no log
        }
    }
}

// The same word goes to two programs. The full one prints the help, the other passes on to the
// ordinary end; both exit with 0.
TEST(CommandLine, DiagnoseRunsOnlyWhereTheProgramFilledItsEntry) {
    const struct {
        const char* name;
        std::string program;
        std::string out;
        const char* logged;
        // Each row forbids the line that the other row expects, so a program that went through
        // both branches would fail.
        const char* not_logged;
    } cases[] = {
        {"TervoxInit", agent_test::agent_program(), help(""), "TervoxInit: this is diagnose mode",
         "TervoxInit: finished and exit process"},
        {"the command line alone", COMMAND_LINE_ALONE_PROGRAM, "",
         "TervoxInit: finished and exit process", "TervoxInit: this is diagnose mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder itself goes here. The program has to make it again before agent_log() can
        // list it.
        std::filesystem::remove_all(tervox_test::state_dir());
        agent_test::run_result run = agent_test::run_program(c.program, {"diagnose"});
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
        std::string log = agent_log();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(log.find(c.not_logged), std::string::npos) << log;
    }
}

TEST(CommandLine, LogFileAndStateFolder) {
    // Removing the folder first makes sure that the mode checked below was set by this run.
    std::filesystem::remove_all(tervox_test::state_dir());
    agent_test::run_result run = run_agent({"tervoxagent", "getip"});
    EXPECT_EQ(run.status, 0);
    struct stat st;
    ASSERT_EQ(stat(tervox_test::state_dir().c_str(), &st), 0);
    // This is full access for everyone plus the setuid, setgid and sticky bits. A umask such as
    // 022 would leave 0755 of a plain 0777, so the exact value shows that the umask does not
    // narrow the folder.
    EXPECT_EQ(st.st_mode & 07777, 07777u);
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char name[64];
    // The file is named after the local day. tm_year counts from 1900 and tm_mon from 0, so 3
    // April 2024 gives Tervox_2024_04_03.log.
    snprintf(name, sizeof name, "Tervox_%04d_%02d_%02d.log", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday);
    std::string log = tervox_test::read_file(state(name));
    EXPECT_NE(log.find("(INFO):  P-"), std::string::npos) << log;
    // argc counts the program name and the two words, so argv[2] is the last argument.
    EXPECT_NE(log.find("<TervoxInit> TervoxInit: start detect environment...argc:3, argv[0]:"),
              std::string::npos);
    EXPECT_NE(log.find("TervoxInit: start detect environment...argv[2]:getip\n"), std::string::npos);
}

TEST(CommandLine, SandboxSecretsStayOutOfTheLog) {
    run_agent({"sandboxConnectL4", "gw.example", "443", "QZsession=abc+def_123", "1|2|3|KEY9"});
    std::string log = agent_log();
    // These two lines prove that the arguments were logged at all; on an empty log the two
    // searches for secrets would pass without meaning anything.
    EXPECT_NE(log.find("argv[1]:sandboxConnectL4"), std::string::npos);
    EXPECT_NE(log.find("argv[3]:443"), std::string::npos);
    // The start of the value is enough to search for, so a secret that was logged but cut short is
    // found too. The last field of the fourth argument is covered by the next line.
    EXPECT_EQ(log.find("QZsession=abc"), std::string::npos);
    EXPECT_EQ(log.find("KEY9"), std::string::npos);
}

// ("getenvdiff" sees every process of the machine: it runs alone in
// PreloginQueries.NoLoopRunning.)
TEST(CommandLine, Queries) {
    // The child gets this folder as its system root, so the version comes from the os-release
    // written here and not from the machine's own.
    const std::string sys = tervox_test::root() + "/sys";
    std::filesystem::create_directories(sys + "/etc");
    tervox_test::write_file(sys + "/etc/os-release", "VERSION_ID=\"12\"\n");
    // This file feeds two queries: "getmac" prints the text between "mac:" and the next ";", while
    // "gethwid" prints both lines without the final line end.
    tervox_test::write_file(state("hardwareid_value"), "a=1;mac:00-1C-42-AA-BB-CC;b=2\nline2\n");
    tervox_test::write_file(state("uuid_value"), "0D3C5E1A-1111-2222-3333-444455556666\n");
    tervox_test::write_file(state("csip"), "10.20.30.40");
    char host[260] = "";
    // The buffer starts as zeros and its last byte is not offered, so the name is terminated even
    // if it is cut.
    gethostname(host, sizeof host - 1);
    // An unknown query such as "other" prints nothing and exits with 0, just like a known one that
    // has no value.
    const struct {
        const char* action;
        std::string out;
    } cases[] = {
        {"getmac", "00-1C-42-AA-BB-CC"},
        {"getip", "10.20.30.40"},
        {"getipaddress", "10.20.30.40"},
        {"getdevtype", ""},
        {"gethostname", host},
        {"getosversion", "Mac_OS_X_12"},
        {"getcpuid", ""},
        {"getuuid", "0D3C5E1A-1111-2222-3333-444455556666"},
        {"getspasess", ""},
        {"gethwid", "a=1;mac:00-1C-42-AA-BB-CC;b=2\nline2"},
        {"resumeenvdiff", ""},
        {"other", ""},
    };
    for (const auto& c : cases) {
        agent_test::run_result run = run_agent({"tervoxagent", c.action}, {}, {{"TERVOX_SYSROOT", sys}});
        EXPECT_EQ(run.out, c.out) << c.action;
        EXPECT_EQ(run.err, "") << c.action;
        EXPECT_EQ(run.status, 0) << c.action;
    }
    // The id depends on the machine, so its form is checked and not its value: not empty, and only
    // capital letters and digits. A second run has to print the same id.
    agent_test::run_result id = run_agent({"tervoxagent", "getdeviceid"});
    EXPECT_FALSE(id.out.empty());
    EXPECT_EQ(id.out.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
    EXPECT_EQ(run_agent({"tervoxagent", "getdeviceid"}).out, id.out);
    // The device id is printed, never logged: the log shows its length.
    std::string log = agent_log();
    // The length is that of the printed text; an id of 26 characters would be logged as "<hidden,
    // 26 bytes>".
    EXPECT_NE(log.find("TervoxInit: tervoxagent, device id:<hidden, " +
                       std::to_string(id.out.size()) + " bytes>\n"),
              std::string::npos);
    EXPECT_EQ(log.find(id.out), std::string::npos);
    // So are the other identifiers of the device.
    const struct {
        const char* line;
        std::string value;
    } identifiers[] = {
        {"TervoxInit: tervoxagent, uuid:", "0D3C5E1A-1111-2222-3333-444455556666"},
        {"TervoxInit: tervoxagent, hw id:", "a=1;mac:00-1C-42-AA-BB-CC;b=2\nline2"},
        {"TervoxInit: tervoxagent, cpuid:", ""},
    };
    for (const auto& i : identifiers) {
        EXPECT_NE(log.find(i.line + std::string("<hidden, ") + std::to_string(i.value.size()) +
                           " bytes>\n"),
                  std::string::npos)
            << i.line;
        // An empty text is found at position 0 of any log, so it would look like a leak.
        if (!i.value.empty()) {
            EXPECT_EQ(log.find(i.value), std::string::npos) << i.line;
        }
    }
}

}  // namespace
