// The posture runs of the command line, with the real program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "agent_process.h"
#include "test_util.h"

namespace {

using agent_test::run_agent;

// Runs the real agent program with different command words and judges it by its exit status, its
// output and the files it leaves in the state folder. A test writes the rule file first, clears
// old results and then starts the agent; the clearing matters because several checks expect a file
// to be absent. value_of then picks single items out of the result texts, whose separators differ:
// "&" in csresult and "|!@#&|" in csfullresult.
std::string state(const std::string& name) { return tervox_test::state_dir() + "/" + name; }

// The value of `key` in a result text joined by `separator`.
std::string value_of(const std::string& text, const std::string& key, const std::string& separator) {
    std::string field = key + "=";
    // The key must stand at the start of the text or right after a separator, so it cannot match
    // the tail of a longer key. In "a=1&b=2" the key b is found at 3, and its value starts at 3 +
    // 1 + 2 = 6.
    size_t at = text.rfind(field, 0) == 0 ? 0 : text.find(separator + field);
    // Differs from the empty string on purpose: a key with an empty value is a valid result and is
    // told apart from a missing key.
    if (at == std::string::npos) return "<none>";
    at += at == 0 ? field.size() : separator.size() + field.size();
    size_t end = text.find(separator, at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

void clear_results() {
    // The rule file is not in this list, so a rule written earlier survives the clearing. Files
    // that do not exist are simply passed over.
    for (const char* f : {"csresult", "cswelcome", "csfullresult", "agent_result", "agent_welcome"})
        unlink(state(f).c_str());
}

TEST(PostureRuns, ZeroTrustDetectionReportsTheGivenCertificateStatus) {
    tervox_test::write_file(
        state("csrule"),
        R"({"equipmentcertificate":true,"equipmentcertinfo":{"certType":2,"server":"127.0.0.1:1"}})");
    // The certificate status comes from the word after the command; without that word, or with one
    // that is no number, 0 is reported.
    const struct {
        std::vector<std::string> args;
        const char* status;
    } cases[] = {{{"ZTDetectEnvironment", "2"}, "2"}, {{"ZTDetectEnvironment"}, "0"},
                 {{"ZTDetectEnvironment", "x"}, "0"}};
    for (const auto& c : cases) {
        clear_results();
        agent_test::run_result run = run_agent(c.args);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
        std::string result = tervox_test::read_file(state("csresult"));
        EXPECT_EQ(value_of(result, "equipmentCertificate", "&"), c.status) << result;
        EXPECT_NE(tervox_test::read_file(state("cswelcome")).find("&type=5&end=1"), std::string::npos);
        EXPECT_FALSE(tervox_test::file_exists(state("csfullresult")));
        EXPECT_FALSE(tervox_test::file_exists(state("agent_result")));
    }
}

TEST(PostureRuns, FullDetectionWritesTheDetailTexts) {
    // Has to live until the agent has finished, because the port is open only as long as this
    // object exists.
    agent_test::open_port listening;
    std::string open_port = std::to_string(listening.port());
    std::string closed = std::to_string(tervox_test::free_port(false));
    tervox_test::write_file(state("csrule"), R"({"checkdangerport":true,"dangerportdetail":[")" +
                                                 closed + R"(",")" + open_port + R"("]})");
    // Both words: only the full detection runs.
    clear_results();
    // Both command words are run together in one argument, and the agent still recognises the full
    // detection.
    agent_test::run_result run = run_agent({"fullDetectZTDetectEnvironment"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::string full = tervox_test::read_file(state("csfullresult"));
    // Entries keep the order of the rule. Here 1 stands for an open port and 0 for a closed one,
    // the reverse of the internet connection texts. One open port is enough to make the summary
    // value in csresult 1.
    EXPECT_EQ(value_of(full, "portSecurity", "|!@#&|"), closed + "=0|!@#$|" + open_port + "=1");
    EXPECT_EQ(value_of(tervox_test::read_file(state("csresult")), "portSecurity", "&"), "1");
    EXPECT_FALSE(tervox_test::file_exists(state("agent_result")));

    tervox_test::write_file(state("csrule"), "{}");
    clear_results();
    run_agent({"fullDetect"});
    // A check the rule does not ask for keeps its key with an empty value in the detail text,
    // while the summary shows -1.
    EXPECT_EQ(value_of(tervox_test::read_file(state("csfullresult")), "portSecurity", "|!@#&|"), "");
    EXPECT_EQ(value_of(tervox_test::read_file(state("csresult")), "portSecurity", "&"), "-1");
}

TEST(PostureRuns, OneShotCheckWritesNoFile) {
    clear_results();
    agent_test::run_result run = run_agent({"415260873"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    for (const char* f : {"csresult", "cswelcome", "csfullresult", "agent_result", "agent_welcome"})
        EXPECT_FALSE(tervox_test::file_exists(state(f))) << f;
}

}  // namespace
