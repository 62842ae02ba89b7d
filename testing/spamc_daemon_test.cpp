// The spamd front end end to end: SpamAssassin's own spamc drives the real
// daemon under the supervisor stand-in, over TCP and over a local socket,
// with every command it can send; verdicts come from the configuration's
// spamd rule set. The error lines are also read off the wire, since spamc
// turns them into its own exit codes. Skipped when spamc is not installed.
#include "testing/child_process.h"
#include "testing/front_end_test.h"
#include "testing/test_rules.h"
#include "testing/wire_exchange.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qd::standin {
namespace {

using namespace test_rules;

const char* const spamc_path = "/usr/bin/spamc";

// Subject markers select the verdict. [tag] adds a field and rewrites the
// Subject and then passes; [undecided] leaves a condition the engine cannot
// answer; [broken] reaches a pattern that does not compile, a processing
// error.
const std::string rules_text = rules({on_subject("spam", reject("Spam from the test")), on_subject("drop", discard),
                                      tag_adds_field, tag_changes_subject, undecided, broken, pass});

std::string message(const std::string& subject)
{
    return "From: a@client.test\r\nSubject: " + subject + "\r\nX-Kept: as it was\r\n\r\nbody line\r\n";
}

const std::string ham = message("hello");
const std::string spam = message("[spam] hello");
const std::string dropped = message("[drop] hello");
const std::string tagged = message("[tag] hello");
const std::string undecided = message("[undecided] hello");
const std::string broken = message("[broken] hello");
// The Subject is the last line, with no empty line after it.
const std::string header_only_spam = "From: a@client.test\r\nSubject: [spam] buy now";
// What the [tag] rules make of `tagged`: the Subject rewritten in place, the
// new field at the end of the header block, the body untouched.
const std::string tagged_result =
    "From: a@client.test\r\nSubject: [seen] [tag] hello\r\nX-Kept: as it was\r\nX-QuilD: tagged\r\n\r\nbody line\r\n";

// spamc's exit codes (sysexits).
constexpr int ex_ok = 0;
constexpr int ex_spam = 1;
constexpr int ex_ioerr = 74;

// One spamd conversation on the wire: the request, the half-close spamc
// does, and every byte until the daemon closes (5 s at most).
std::string exchange(unsigned short port, const std::string& request)
{
    return exchange_on(connect_loopback(port), request, {.half_close = true});
}

std::string request(const std::string& command, const std::string& body, const std::string& extra = {})
{
    return command + " SPAMC/1.5\r\n" + extra + "Content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// TearDown checks the exit status and that the local socket file went with
// its listener.
class SpamcDaemon : public front_end_test_t<transport_t> {
protected:
    void SetUp() override
    {
        if (uses_spamc() && ::access(spamc_path, X_OK) != 0)
            GTEST_SKIP() << "spamc is not installed (Debian package spamc)";
        start("spamd", rules_text);
    }

    virtual bool uses_spamc() const { return true; }

    child_result_t spamc(const std::vector<std::string>& options, const std::string& input)
    {
        std::vector<std::string> args = {spamc_path, "-x", "-l"};
        if (GetParam().local) {
            args.insert(args.end(), {"-U", local_path_});
        } else {
            args.insert(args.end(), {"-d", "127.0.0.1", "-p", std::to_string(port_)});
        }
        args.insert(args.end(), options.begin(), options.end());
        return run_child(args, child_options_t().with_input(input));
    }
};

struct spamc_case_t {
    const char* name;
    std::vector<std::string> options;
    const std::string& input;
    std::string out;
    int status;
};

TEST_P(SpamcDaemon, EveryCommandAsSpamcSeesIt)
{
    const std::string clean_report = "The message is clean\r\n";
    const std::string spam_report = "The message is recognized as malicious\r\n";
    // spamc prints score/threshold with one decimal; -c and -E give exit 1
    // for spam.
    const spamc_case_t cases[] = {
        {"check ham", {"-c"}, ham, "0.0/1.0\n", ex_ok},
        {"check spam", {"-c"}, spam, "1.0/0.0\n", ex_spam},
        {"check discard", {"-c"}, dropped, "1.0/0.0\n", ex_spam},
        {"check spam, header only", {"-c"}, header_only_spam, "1.0/0.0\n", ex_spam},
        {"process spam, header only", {"-E"}, header_only_spam, header_only_spam, ex_spam},
        {"symbols ham", {"-y"}, ham, "TAVRI_SYMBOL", ex_ok},
        {"symbols spam", {"-y", "-E"}, spam, "TAVRI_SYMBOL", ex_spam},
        {"report ham", {"-R"}, ham, "0.0/1.0\n" + clean_report, ex_ok},
        {"report spam", {"-R"}, spam, "1.0/0.0\n" + spam_report, ex_ok},
        {"report spam exit code", {"-R", "-E"}, spam, "1.0/0.0\n" + spam_report, ex_spam},
        {"report if spam, ham", {"-r"}, ham, "", ex_ok},
        {"report if spam, spam", {"-r", "-E"}, spam, "1.0/0.0\n" + spam_report, ex_spam},
        // Full-message mode: an unchanged message comes back whole.
        {"process ham", {}, ham, ham, ex_ok},
        {"process spam", {"-E"}, spam, spam, ex_spam},
        {"process changed", {}, tagged, tagged_result, ex_ok},
        // spamc puts the original body under the header block it receives.
        {"headers ham", {"--headers"}, ham, ham, ex_ok},
        {"headers spam", {"--headers", "-E"}, spam, spam, ex_spam},
        {"headers changed", {"--headers"}, tagged, tagged_result, ex_ok},
        {"ping", {"-K"}, ham, "SPAMD/1.5 0\n", ex_ok},
        // spamc does not read the code of the status line: after the
        // EX_CONFIG and EX_UNAVAILABLE lines it reads on for header lines,
        // meets the end of the connection and exits EX_IOERR.
        {"check changed", {"-c"}, tagged, "0/0\n", ex_ioerr},
        {"check undecided", {"-c"}, undecided, "0/0\n", ex_ioerr},
        {"check processing error", {"-c"}, broken, "0/0\n", ex_ioerr},
        {"tell", {"-L", "spam"}, ham, "", ex_ioerr},
    };
    for (const spamc_case_t& c : cases) {
        const child_result_t r = spamc(c.options, c.input);
        EXPECT_EQ(r.out, c.out) << c.name << "\nstderr: " << r.err;
        EXPECT_EQ(r.status, c.status) << c.name << "\nstderr: " << r.err;
        if (c.status != ex_ioerr) {
            EXPECT_EQ(r.err, "") << c.name;
        }
    }
    const std::string log = daemon_->log();
    EXPECT_NE(log.find("Unexpected repack action in rule set for CHECK"), std::string::npos) << log;
    EXPECT_NE(log.find("Rule set contains unprocessed conditions"), std::string::npos) << log;
    EXPECT_EQ(log.find("protocol error"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Transports, SpamcDaemon,
                         ::testing::Values(transport_t{"tcp", false}, transport_t{"local", true}),
                         [](const auto& info) { return std::string(info.param.name); });

class SpamdWireDaemon : public SpamcDaemon {
protected:
    bool uses_spamc() const override { return false; }
};

// The replies that spamc hides behind its exit codes, byte for byte, on
// spamc's own request layout.
TEST_P(SpamdWireDaemon, RepliesByteForByte)
{
    const std::string user = "User: someone\r\n";
    const std::string tagged_head = tagged_result.substr(0, tagged_result.find("\r\n\r\n") + 4);
    const struct {
        const char* name;
        std::string request;
        std::string reply;
    } cases[] = {
        {"check ham", request("CHECK", ham, user), "SPAMD/1.5 0 EX_OK\r\nSpam: false ; 0.00 / 1.00\r\n\r\n"},
        {"check spam", request("CHECK", spam, user),
         "SPAMD/1.5 0 EX_OK\r\nSpam: true ; 1.00 / 0.00\r\nMessage: Spam from the test\r\n\r\n"},
        {"process unchanged", request("PROCESS", ham, user),
         "SPAMD/1.5 0 EX_OK\r\nSpam: false ; 0.00 / 1.00\r\nContent-length: " + std::to_string(ham.size()) +
             "\r\n\r\n" + ham},
        // The header block keeps its empty line.
        {"headers changed", request("HEADERS", tagged, user),
         "SPAMD/1.5 0 EX_OK\r\nSpam: false ; 0.00 / 1.00\r\nContent-length: " + std::to_string(tagged_head.size()) +
             "\r\n\r\n" + tagged_head},
        {"check changed", request("CHECK", tagged, user), "SPAMD/1.5 78 EX_CONFIG\r\n"},
        {"symbols changed", request("SYMBOLS", tagged, user), "SPAMD/1.5 78 EX_CONFIG\r\n"},
        {"check undecided", request("CHECK", undecided, user), "SPAMD/1.5 78 EX_CONFIG\r\n"},
        {"process undecided", request("PROCESS", undecided, user), "SPAMD/1.5 78 EX_CONFIG\r\n"},
        {"check processing error", request("CHECK", broken, user), "SPAMD/1.5 69 EX_UNAVAILABLE\r\n"},
        {"tell", request("TELL", ham, "Message-class: spam\r\nSet: local\r\n" + user),
         "SPAMD/1.5 69 EX_UNAVAILABLE\r\n"},
        {"ping", "PING SPAMC/1.5\r\n\r\n", "SPAMD/1.5 0 PONG\r\n"},
        // Malformed: no reply, the connection is closed.
        {"no content length", "CHECK SPAMC/1.5\r\n\r\nbody", ""},
        {"short message", request("CHECK", ham).substr(0, request("CHECK", ham).size() - 1), ""},
        {"lower-case command", "check SPAMC/1.5\r\n\r\n", ""},
        {"skip", "SKIP SPAMC/1.5\r\n\r\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exchange(port_.number(), c.request), c.reply) << c.name;

    // The daemon is still serving.
    EXPECT_EQ(exchange(port_.number(), "PING SPAMC/1.5\r\n\r\n"), "SPAMD/1.5 0 PONG\r\n");
    const std::string log = daemon_->log();
    EXPECT_NE(log.find("Rule processing: header_match: Invalid argument"), std::string::npos) << log;
    EXPECT_NE(log.find("): Operation canceled\n"), std::string::npos) << log;
    EXPECT_NE(log.find("): Protocol violation\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Tcp, SpamdWireDaemon, ::testing::Values(transport_t{"wire", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qd::standin
