// The stand-ins' shared switch loop: every way a command line is refused
// comes to the usage reply and status 2, a switch that ends the program and
// --help to 0; numbers are read whole. Then the programs built on it.
#include "testing/standin_main.h"

#include "testing/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unistd.h>
#include <vector>

namespace qd::standin {
namespace {

// What one run of `read_switches` left behind. The defaults show which switches were not taken:
// `delay` stays -1 and `ended` stays 0.
struct parsed_t {
    std::optional<int> status;
    std::string err;
    std::string out;
    std::string socket;
    long delay = -1;
    bool quiet = false;
    int ended = 0;
};

parsed_t parse(std::vector<std::string> words, std::vector<standin_switch_t> extra = {})
{
    // The table below holds references to the members of `p`, so it is used only inside this
    // function, before `p` is returned.
    parsed_t p;
    // The pointers lead into `words`, which must not change from here on. There is no closing null
    // pointer, since the count is passed along.
    std::vector<char*> argv = {const_cast<char*>("standin")};
    for (std::string& word : words)
        argv.push_back(word.data());
    // Refuses by content rather than by type: "ab" has an even length and is taken, "abc" is not.
    const standin_switch_t even{"--even", true, [](const std::string& v) { return v.size() % 2 == 0; }};
    // Counts its calls and, since the count is then at least 1, always accepts. The final true
    // makes it a switch that ends the program.
    const standin_switch_t done{"--done", false, [&p](const std::string&) { return ++p.ended > 0; }, true};
    std::vector<standin_switch_t> switches = {text_switch("--socket", p.socket, "where to listen"),
                                              number_switch("--delay", p.delay), flag_switch("--quiet", p.quiet), even,
                                              done};
    // Extra entries follow the standard ones. Positional entries among them keep their own order,
    // which decides the word each one gets.
    switches.insert(switches.end(), extra.begin(), extra.end());
    // Both streams are captured around the call alone, so `out` and `err` hold just what
    // `read_switches` wrote.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    p.status = read_switches(int(argv.size()), argv.data(), switches, "usage: standin --socket PATH\n");
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

TEST(StandinSwitches, TakesEverySwitchInOrder)
{
    // `--socket` comes twice on purpose: each occurrence calls `take` in turn, so "/b" overwrites
    // "/tmp/a".
    const parsed_t p = parse({"--socket", "/tmp/a", "--quiet", "--delay", "250", "--even", "ab", "--socket", "/b"});
    EXPECT_FALSE(p.status);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.socket, "/b");
    EXPECT_EQ(p.delay, 250);
    EXPECT_TRUE(p.quiet);
    // An empty command line is no error, as no switch is compulsory to the loop.
    EXPECT_FALSE(parse({}).status);
}

TEST(StandinSwitches, RefusedCommandLinesGiveTheUsage)
{
    // These fail at different stages. A missing value or a bare word stops the parser, an unknown
    // name is refused in the loop, and a bad value is refused by the entry's `take`. After "--"
    // the word "--quiet" counts as a bare word, and this table has no positional entry for it.
    const std::vector<std::vector<std::string>> refused = {
        {"--bogus"},                         // an unknown switch
        {"--socket"},                        // its value missing
        {"--quiet", "--delay"},              // the value missing after a flag
        {"--even", "abc"},                   // a value the switch refuses
        {"/tmp/a"},                          // a bare word
        {"--socket", "/a", "--", "--quiet"}, // no end-of-switches marker
        {"--sock", "/a"},                    // no abbreviated names
        {"--delay", "250x"},                 // numbers are read whole
        {"--delay", ""},
        {"--delay", " 5"},
        {"--delay", "99999999999999999999"} // out of range
    };
    for (const auto& words : refused) {
        const parsed_t p = parse(words);
        EXPECT_EQ(p.status, 2) << words[0];
        // Comparing the whole text also shows that the usage is written once, with no message from
        // Boost beside it.
        EXPECT_EQ(p.err, "usage: standin --socket PATH\n") << words[0];
    }
}

TEST(StandinSwitches, AnEndingSwitchStopsTheLoop)
{
    // The parser keeps "--bogus" as unregistered instead of failing, and the loop returns at
    // "--done" before reaching it.
    parsed_t p = parse({"--quiet", "--done", "--bogus"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.ended, 1);
    EXPECT_EQ(p.err, "");
    // In the opposite order the unknown switch is met first, so "--done" is never taken and
    // `ended` stays 0.
    p = parse({"--bogus", "--done"});
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.ended, 0);
}

TEST(StandinSwitches, NumbersAreReadWholeWithinTheirType)
{
    // For a refused text `value` is 0, the number the variable starts with, because `read_number`
    // writes only on success. "0x10" parses as 0 and stops at the "x", short of the end;
    // 2147483648 is one more than a 32-bit int holds.
    const struct {
        std::string text;
        bool taken;
        int value;
    } cases[] = {{"0", true, 0},           {"-7", true, -7}, {"2147483647", true, 2147483647},
                 {"2147483648", false, 0}, {"+1", false, 0}, {"0x10", false, 0},
                 {"abc", false, 0},        {"12 ", false, 0}};
    for (const auto& c : cases) {
        int value = 0;
        EXPECT_EQ(read_number(c.text, value), c.taken) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
    // An unsigned type accepts no minus sign, so "-1" is refused rather than wrapped round to
    // 65535.
    unsigned short port = 1;
    EXPECT_FALSE(read_number("-1", port));
    EXPECT_FALSE(read_number("65536", port));
    EXPECT_TRUE(read_number("65535", port));
    EXPECT_EQ(port, 65535);
}

TEST(StandinSwitches, HelpListsTheSwitchesOnStandardOutput)
{
    const parsed_t p = parse({"--quiet", "--help", "--bogus"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    // The blank line comes from two newlines: the one that ends the usage text and the one
    // `read_switches` adds before the list.
    EXPECT_EQ(p.out.rfind("usage: standin --socket PATH\n\nSwitches:\n", 0), 0u) << p.out;
    // Boost prints "arg" after a switch that takes a value, so this also checks that `--socket`
    // and `--delay` were described as such.
    for (const char* listed : {"--help", "--socket arg", "where to listen", "--delay arg", "--quiet", "--done"})
        EXPECT_NE(p.out.find(listed), std::string::npos) << listed;
    EXPECT_EQ(parse({"--bogus", "--help"}).status, 2);
}

TEST(StandinSwitches, PositionalArgumentsFillTheirEntriesInOrder)
{
    std::string first, second;
    const std::vector<standin_switch_t> positional = {text_switch("FIRST", first), text_switch("SECOND", second)};
    // The flag between the words uses up no position: "one" is word 0 and goes to FIRST, "two" is
    // word 1 and goes to SECOND.
    parsed_t p = parse({"one", "--quiet", "two"}, positional);
    EXPECT_FALSE(p.status);
    EXPECT_EQ(first, "one");
    EXPECT_EQ(second, "two");
    EXPECT_TRUE(p.quiet);
    EXPECT_EQ(p.out.find("FIRST"), std::string::npos) << "positional entries are not switches";
    // Two entries of one word each leave no room for a third, so the parser fails before either
    // variable is written again.
    EXPECT_EQ(parse({"one", "two", "three"}, positional).status, 2);
    // The parser knows the name FIRST and would accept this spelling; the loop refuses it because
    // the option did not come from a bare word.
    EXPECT_EQ(parse({"--FIRST", "one"}, positional).status, 2);
}

TEST(StandinReport, AnExceptionBecomesOneLineAndTheFailureStatus)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(report_failure("standin", 7, [] { return 3; }), 3);
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not fit a function returning int.
    EXPECT_EQ(report_failure("standin", 7, []() -> int { throw std::runtime_error("bind: in use"); }), 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "standin: bind: in use\n");
}

} // namespace
} // namespace qd::standin

namespace qd::standin {
namespace {

// The programs built on the switch table: --help answers and ends (the
// floors no longer serve on port 0), a number that is not one is refused.
TEST(StandinPrograms, HelpEndsAndBadNumbersAreRefused)
{
    // Each row needs at least one argument, since the failure messages print `args[0]`.
    const struct {
        const char* program;
        std::vector<std::string> args;
        int status;
        const char* shown; // on standard output for 0, on standard error else
    } cases[] = {
        {"testing/melvid-standin", {"--help"}, 0, "check-response, oversized"},
        {"testing/ulm-standin", {"--help"}, 0, "--error-code"},
        {"testing/ostrel-standin", {"--help"}, 0, "--close-on-scan"},
        {"testing/korad-standin", {"--help"}, 0, "--print-default-config"},
        {"testing/korad-standin", {"--max-restarts", "abc"}, 2, "usage: korad-standin"},
        {"testing/ostrel-standin", {"--socket", "/nowhere", "--delay-ms", "5s"}, 2, "usage: ostrel-standin"},
        {"bench/quild-milter-floor", {"--help"}, 0, "usage: quild-milter-floor PORT"},
        {"bench/quild-spamd-floor", {"--help"}, 0, "usage: quild-spamd-floor PORT"},
        {"bench/quild-spamd-floor", {"0"}, 2, "usage: quild-spamd-floor PORT"},
        {"bench/quild-corpus-files", {"--help"}, 0, "--count"},
        {"bench/quild-spamd-bench", {"--tcp", "127.0.0.1:x"}, 2, "usage: quild-spamd-bench"},
    };
    for (const auto& c : cases) {
        const std::string path = std::string(QD_BINARY_DIR "/") + c.program;
        if (::access(path.c_str(), X_OK) != 0) {
            // A missing program fails the test but does not stop it, so the remaining rows still
            // run.
            ADD_FAILURE() << path << " is not built";
            continue;
        }
        std::vector<std::string> argv = {path};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The time limit is for a program that starts serving instead of ending, which would
        // otherwise hold up the test.
        const child_result_t r = run_child(argv, child_options_t().with_timeout(std::chrono::seconds(10)));
        EXPECT_EQ(r.status, c.status) << c.program << " " << c.args[0] << "\n" << r.out << r.err;
        // Help goes to standard output and a usage error to standard error, so the expected status
        // picks the stream to search.
        EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.shown), std::string::npos)
            << c.program << " " << c.args[0] << "\n"
            << r.out << r.err;
    }
}

} // namespace
} // namespace qd::standin
