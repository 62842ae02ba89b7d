// The stand-ins' shared switch loop: every way a command line is refused
// comes to the usage reply and status 2, a switch that ends the program to 0.
#include "testing/standin_main.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qd::standin {
namespace {

struct parsed_t {
    std::optional<int> status;
    std::string err;
    std::string socket;
    long delay = -1;
    bool quiet = false;
    int ended = 0;
};

parsed_t parse(std::vector<std::string> words)
{
    parsed_t p;
    std::vector<char*> argv = {const_cast<char*>("standin")};
    for (std::string& word : words)
        argv.push_back(word.data());
    const standin_switch_t even{"--even", true, [](const std::string& v) { return v.size() % 2 == 0; }};
    const standin_switch_t done{"--done", false, [&p](const std::string&) { return ++p.ended > 0; }, true};
    testing::internal::CaptureStderr();
    p.status = read_switches(int(argv.size()), argv.data(),
                             {text_switch("--socket", p.socket), number_switch("--delay", p.delay),
                              flag_switch("--quiet", p.quiet), even, done},
                             "usage: standin --socket PATH\n");
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

TEST(StandinSwitches, TakesEverySwitchInOrder)
{
    const parsed_t p = parse({"--socket", "/tmp/a", "--quiet", "--delay", "250x", "--even", "ab", "--socket", "/b"});
    EXPECT_FALSE(p.status);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.socket, "/b");
    EXPECT_EQ(p.delay, 250);
    EXPECT_TRUE(p.quiet);
    EXPECT_FALSE(parse({}).status);
}

TEST(StandinSwitches, RefusedCommandLinesGiveTheUsage)
{
    const std::vector<std::vector<std::string>> refused = {
        {"--bogus"},                       // an unknown switch
        {"--socket"},                      // its value missing
        {"--quiet", "--delay"},            // the value missing after a flag
        {"--even", "abc"},                 // a value the switch refuses
        {"/tmp/a"},                        // a bare word
        {"--socket", "/a", "--", "--quiet"} // no end-of-switches marker
    };
    for (const auto& words : refused) {
        const parsed_t p = parse(words);
        EXPECT_EQ(p.status, 2) << words[0];
        EXPECT_EQ(p.err, "usage: standin --socket PATH\n") << words[0];
    }
}

TEST(StandinSwitches, AnEndingSwitchStopsTheLoop)
{
    parsed_t p = parse({"--quiet", "--done", "--bogus"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.ended, 1);
    EXPECT_EQ(p.err, "");
    p = parse({"--bogus", "--done"});
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.ended, 0);
}

TEST(StandinReport, AnExceptionBecomesOneLineAndTheFailureStatus)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(report_failure("standin", 7, [] { return 3; }), 3);
    EXPECT_EQ(report_failure("standin", 7, []() -> int { throw std::runtime_error("bind: in use"); }), 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "standin: bind: in use\n");
}

} // namespace
} // namespace qd::standin
