/*
 * Checks the parser by turning its delegate calls into text and comparing them, in order, with
 * expected lists. recorder_t collects the calls, run() feeds a fresh parser and appends the final
 * status, and run_split() repeats that over many ways of cutting the input. A table of requests
 * covers grammar, envelope lines and limits, and a mutation test reuses it to check the order of
 * events. Further tests drive the parser directly where they need its state, a throwing delegate
 * or a budget shared between parsers.
 */
#include "frontends/rspamd/protocol.h"

#include "frontends/request_head/test_parser_support.h"

#include "framework/error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace qd::rspamd {
namespace {

using namespace std::string_literals;

// Each call becomes one string with its value in brackets, so an empty value, a stray space and
// the order of calls all show in a comparison.
struct recorder_t : protocol_t::delegate_t {
    std::vector<std::string> events;

    void on_protocol_error(const boost::system::error_code& error) override
    {
        events.push_back("error " + std::to_string(error.value()) + " " + error.message());
    }
    void on_address(const std::string& text) override { events.push_back("address [" + text + "]"); }
    void on_helo(const std::string& text) override { events.push_back("helo [" + text + "]"); }
    void on_from(const std::string& text) override { events.push_back("from [" + text + "]"); }
    void on_rcpt(const std::string& text) override { events.push_back("rcpt [" + text + "]"); }
    void on_command(Command command, std::string& message) override
    {
        events.push_back("command " + Command_Name(command) + " [" + message + "]");
    }
};

const char* status_text(protocol_t::status_t status)
{
    switch (status) {
    case protocol_t::status_t::need_more:
        return "need more";
    case protocol_t::status_t::complete:
        return "complete";
    case protocol_t::status_t::failed:
        return "failed";
    }
    return "?";
}

// The delegate calls, then the status of the last feed() call.
std::vector<std::string> run(const std::vector<std::string>& chunks, const protocol_limits_t& limits = {})
{
    recorder_t recorder;
    protocol_t parser(&recorder, limits);
    protocol_t::status_t status = protocol_t::status_t::need_more;
    // Feeding goes on after a failure or completion, so a late delegate call would show up in the
    // events.
    for (const auto& chunk : chunks)
        status = parser.feed(chunk.data(), chunk.size());
    recorder.events.push_back(status_text(status));
    return recorder.events;
}

// The one-shot result, then the request cut in two at every byte position,
// then fed one byte at a time: all must agree.
std::vector<std::string> run_split(const std::string& request, const protocol_limits_t& limits = {})
{
    return frontends::testing::run_split(request,
                                         [&](const std::vector<std::string>& chunks) { return run(chunks, limits); });
}

const std::string violation = "error 12 Protocol violation";
const std::string limit = "error 36 Resource limit reached";

// One table row; limits comes last and has a default, so rows can leave it out.
struct case_t {
    const char* label;
    std::string request;
    std::vector<std::string> events;
    protocol_limits_t limits = {};
};

// The values fill max_line_length, max_header_count and max_message_size in that order. The
// discard size keeps its default of 256 MiB, so a length of 9 is read to its end and then refused,
// not refused at its line.
const protocol_limits_t small_limits{20, 2, 8};
// Stands above the table because objects at namespace scope in one file are initialised in order,
// and the rows are built from it.
const std::string head = "CHECK RSPAMC/1.3\r\n";

// Several rows sit on a boundary. "X: 34567890123456789" is 3 + 17 = 20 bytes, the longest line
// small_limits takes, and the next row has 21. 67108865 is 64 MiB plus 1 and is read on; 268435457
// is 256 MiB plus 1 and is refused at its line. An ignored header shows by its effect:
// "Content-Length" leaves the length at 0, so the request ends at the empty line and the byte
// after it is a violation.
const std::vector<case_t> cases = {
    // Complete requests.
    {"check", head + "Content-length: 12\r\n\r\nFirst\r\nhello", {"command CHECK [First\r\nhello]", "complete"}},
    {"ping", "PING RSPAMC/1.3\r\n\r\n", {"command PING []", "complete"}},
    {"symbols", "SYMBOLS RSPAMC/1.0\r\n\r\n", {"command SYMBOLS []", "complete"}},
    {"process", "PROCESS RSPAMC/1.5\r\nContent-length: 1\r\n\r\nx", {"command PROCESS [x]", "complete"}},
    {"binary message",
     head + "Content-length: 4\r\n\r\n" + "a\0\x80\xff"s,
     {"command CHECK [a\0\x80\xff]"s, "complete"}},
    {"message with a header",
     head + "Content-length: 19\r\n\r\nReceived: x\r\n\r\nbody",
     {"command CHECK [Received: x\r\n\r\nbody]", "complete"}},
    {"incomplete message", head + "Content-length: 12\r\n\r\nFirst", {"need more"}},
    {"incomplete head", head + "From: a\r\n", {"from [a]", "need more"}},

    // After the request.
    {"byte after ping", "PING RSPAMC/1.3\r\n\r\nx", {"command PING []", violation, "failed"}},
    {"byte beyond length", head + "Content-length: 2\r\n\r\nabc", {"command CHECK [ab]", violation, "failed"}},

    // Request lines.
    {"report", "REPORT RSPAMC/1.3\r\n\r\n", {violation, "failed"}},
    {"lower case", "check RSPAMC/1.3\r\n", {violation, "failed"}},
    {"two spaces", "CHECK  RSPAMC/1.3\r\n", {violation, "failed"}},
    {"two-digit version", "CHECK RSPAMC/10.3\r\n", {violation, "failed"}},
    {"spamd protocol", "CHECK SPAMC/1.3\r\n", {violation, "failed"}},
    {"bare LF", "CHECK RSPAMC/1.3\n", {violation, "failed"}},

    // Envelope lines.
    {"from in brackets", head + "From: <sender>\r\n\r\n", {"from [sender]", "command CHECK []", "complete"}},
    {"from bare", head + "From: sender\r\n\r\n", {"from [sender]", "command CHECK []", "complete"}},
    {"null sender", head + "From: <>\r\n\r\n", {"from []", "command CHECK []", "complete"}},
    {"from with two spaces", head + "From:  sender\r\n\r\n", {"from [ sender]", "command CHECK []", "complete"}},
    {"from without space", head + "From:sender\r\nFrom: \r\n\r\n", {"command CHECK []", "complete"}},
    {"from empty", head + "From:\r\n\r\n", {violation, "failed"}},
    {"lone bracket", head + "From: <\r\n\r\n", {"from [<]", "command CHECK []", "complete"}},
    {"helo keeps brackets",
     head + "Helo: <mx.example>\r\n\r\n",
     {"helo [<mx.example>]", "command CHECK []", "complete"}},
    {"ip keeps spaces", head + "IP: 192.0.2.1 \r\n\r\n", {"address [192.0.2.1 ]", "command CHECK []", "complete"}},
    {"lines repeat", head + "IP: a\r\nIP: b\r\n\r\n", {"address [a]", "address [b]", "command CHECK []", "complete"}},
    {"other names",
     head + "IPv6: a\r\nfrom: b\r\nHelo : c\r\nX-Foo: bar\r\nX Foo: bar\r\n:foo: bar\r\n\r\n",
     {"command CHECK []", "complete"}},
    {"recipient budget",
     head + "Rcpt: <a>\r\nRecipient-Number: 2\r\nRcpt: <b>\r\nRcpt: c\r\nRcpt: <d>\r\n\r\n",
     {"rcpt [b]", "rcpt [c]", "command CHECK []", "complete"}},
    {"new budget",
     head + "Recipient-Number: 1\r\nRcpt: a\r\nRecipient-Number: 1\r\nRcpt: b\r\nRcpt: c\r\n\r\n",
     {"rcpt [a]", "rcpt [b]", "command CHECK []", "complete"}},
    {"budget too large", head + "Recipient-Number: 1000\r\nRcpt: a\r\n\r\n", {"command CHECK []", "complete"}},
    {"from then no LF", head + "From: a\rX", {"from [a]", violation, "failed"}},

    // Content-length.
    {"capital L", head + "Content-Length: 9\r\n\r\nx", {"command CHECK []", violation, "failed"}},
    {"trailing space", head + "Content-length: 9 \r\n\r\n", {"command CHECK []", "complete"}},
    {"eleven digits", head + "Content-length: 00000000009\r\n\r\n", {"command CHECK []", "complete"}},
    {"leading zeros", head + "Content-length: 0000000009\r\n\r\n123456789", {"command CHECK [123456789]", "complete"}},
    {"later length counts",
     head + "Content-length: 5\r\nContent-length: 1\r\n\r\nx",
     {"command CHECK [x]", "complete"}},
    {"32-bit maximum", head + "Content-length: 4294967295\r\n", {limit, "failed"}},
    {"above 32 bits", head + "Content-length: 4294967296\r\n", {limit, "failed"}},
    {"above the discard bound", head + "Content-length: 268435457\r\n", {limit, "failed"}},
    {"above the default limit, read on", head + "Content-length: 67108865\r\n", {"need more"}},
    {"at the default limit", head + "Content-length: 67108864\r\n\r\nab", {"need more"}},

    // Header syntax.
    {"empty value", head + "X-Foo:\r\n\r\n", {violation, "failed"}},
    {"tab", head + "X-Foo: a\tb\r\n\r\n", {violation, "failed"}},
    {"high byte", head + "X-Foo: \xe9\r\n\r\n", {violation, "failed"}},
    {"bare LF in header", head + "X-Foo: a\n\r\n", {violation, "failed"}},
    {"no colon", head + "X-Foo\r\n\r\n", {violation, "failed"}},

    // Configured limits: 20-byte lines, 2 header lines, 8-byte messages.
    {"longest line", head + "X: 34567890123456789\r\n\r\n", {"command CHECK []", "complete"}, small_limits},
    {"line too long", head + "X: 345678901234567890\r\n\r\n", {limit, "failed"}, small_limits},
    {"too many header lines", head + "A: 1\r\nB: 2\r\nC: 3\r\n\r\n", {limit, "failed"}, small_limits},
    {"largest message",
     head + "Content-length: 8\r\n\r\n12345678",
     {"command CHECK [12345678]", "complete"},
     small_limits},
    {"message too large", head + "Content-length: 9\r\n\r\n123456789", {limit, "failed"}, small_limits},
    {"too large, still arriving", head + "Content-length: 9\r\n\r\n12345678", {"need more"}, small_limits},
    {"too large, envelope dropped",
     head + "Content-length: 9\r\nFrom: a\r\n\r\n123456789",
     {limit, "failed"},
     small_limits},
    {"too large, later length smaller",
     head + "Content-length: 9\r\nContent-length: 1\r\n\r\n1",
     {limit, "failed"},
     small_limits},
    {"too large, announced empty after",
     head + "Content-length: 9\r\nContent-length: 0\r\n\r\n",
     {limit, "failed"},
     {20, 3, 8}},
    {"too large, byte after the end", head + "Content-length: 9\r\n\r\n123456789X", {limit, "failed"}, small_limits},
    {"past the discard bound", head + "Content-length: 17\r\n\r\n", {limit, "failed"}, {20, 2, 8, 16}},
};

TEST(RspamdProtocol, EveryCaseAgreesWhenSplitAnywhere)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(run_split(c.request, c.limits), c.events);
    }
}

// Whatever a byte is replaced with, at most one command and at most one
// error arrive, and nothing follows an error.
TEST(RspamdProtocol, MutatedRequestsStopAtTheFirstError)
{
    // The explicit length is needed because the first byte is NUL: built from the pointer alone,
    // the string would be empty and the loop below would test nothing.
    const std::string bytes("\0\r\n: 0\x7f\xff", 8);
    for (const auto& c : cases) {
        for (std::size_t at = 0; at < c.request.size(); ++at) {
            for (const char b : bytes) {
                std::string request = c.request;
                request[at] = b;
                auto events = run({request}, c.limits);
                // Left in place, the status would follow an error and break the check that an
                // error comes last.
                events.pop_back(); // the status
                std::size_t commands = 0;
                for (std::size_t i = 0; i < events.size(); ++i) {
                    // rfind() with position 0 tests for a prefix, so "command" inside a recorded
                    // value does not count.
                    commands += events[i].rfind("command", 0) == 0;
                    if (events[i].rfind("error", 0) == 0) {
                        // Requiring an error to be the last event also limits their number to one,
                        // since the first of two would fail here.
                        EXPECT_EQ(i + 1, events.size()) << c.label << " at " << at;
                    }
                }
                // Zero is allowed: a changed byte can break the head, and some rows end before
                // their request is complete.
                EXPECT_LE(commands, 1u) << c.label << " at " << at;
            }
        }
    }
}

// A request as a legacy (line-based) rspamd client of an MTA writes it: the
// queue id, the sender, the announced recipients, HELO name, host name and
// client address, then the message.
TEST(RspamdProtocol, LegacyClientRequest)
{
    // These 66 bytes (21 + 23 + 13 + 2 + 7) match the Content-length below. The From and To lines
    // in them come after the empty line of the head, so they are message text and give no envelope
    // event.
    const std::string message = "From: a@client.test\r\nTo: rcpt@example.test\r\nSubject: hi\r\n\r\nhello\r\n";
    const std::string request = "CHECK RSPAMC/1.3\r\n"
                                "Content-length: 66\r\n"
                                "Queue-Id: 1tOuvX-000Abc-2Q\r\n"
                                "From: <a@client.test>\r\n"
                                "Recipient-Number: 2\r\n"
                                "Rcpt: <rcpt@example.test>\r\n"
                                "Rcpt: <other@example.test>\r\n"
                                "Helo: client.test\r\n"
                                "Hostname: mx.client.test\r\n"
                                "IP: 192.0.2.7\r\n"
                                "\r\n" +
                                message;
    // Queue-Id and Hostname give no event. The rest arrive in the order of their lines, with the
    // command last although the message length was announced first.
    EXPECT_EQ(run_split(request), (std::vector<std::string>{
                                      "from [a@client.test]",
                                      "rcpt [rcpt@example.test]",
                                      "rcpt [other@example.test]",
                                      "helo [client.test]",
                                      "address [192.0.2.7]",
                                      "command CHECK [" + message + "]",
                                      "complete",
                                  }));
}

TEST(RspamdProtocol, StripAngleBrackets)
{
    EXPECT_EQ(strip_angle_brackets("<a@b>"), "a@b");
    // The shortest text that has both brackets: size 2 gives substr(1, 0), the empty string.
    EXPECT_EQ(strip_angle_brackets("<>"), "");
    EXPECT_EQ(strip_angle_brackets("<"), "<");
    EXPECT_EQ(strip_angle_brackets(">"), ">");
    EXPECT_EQ(strip_angle_brackets("<a"), "<a");
    EXPECT_EQ(strip_angle_brackets("a>"), "a>");
    // The size test in the function keeps front() and back() from being called on this empty
    // string.
    EXPECT_EQ(strip_angle_brackets(""), "");
}

TEST(RspamdProtocol, NothingIsReadAfterFailure)
{
    recorder_t recorder;
    protocol_t parser(&recorder);
    // Fails without a line end: no command word starts with a lower-case letter, so more bytes
    // could not make it valid.
    const std::string bad = "check";
    const std::string good = "PING RSPAMC/1.3\r\n\r\n";
    EXPECT_EQ(parser.feed(bad.data(), bad.size()), protocol_t::status_t::failed);
    // A well-formed request on the same parser is refused unread, and the event list below shows
    // that the error is not reported twice.
    EXPECT_EQ(parser.feed(good.data(), good.size()), protocol_t::status_t::failed);
    EXPECT_EQ(recorder.events, std::vector<std::string>{violation});
}

// Captures the log lines written while a test runs.
class RspamdProtocolFailure : public frontends::testing::captured_log_test_t {};

// Records the call first and throws after it, so the events prove that the delegate was reached
// before the exception left it.
struct throwing_t : recorder_t {
    std::function<void()> thrower;
    void on_from(const std::string& text) override
    {
        recorder_t::on_from(text);
        thrower();
    }
};

// The rest of the chunk is dropped: neither the second "From" nor the
// command arrives.
TEST_F(RspamdProtocolFailure, ExceptionFromDelegateIsLoggedAndReported)
{
    struct row_t {
        std::function<void()> thrower;
        std::string error;
        std::string line;
    };
    // The runtime_error becomes code 125 and its own text goes to the log alone, while
    // std::bad_alloc has code 21, whose message is also what gets logged.
    const std::vector<row_t> rows = {
        {[] { throw std::runtime_error("boom"); }, "error 125 Unexpected error",
         "Error RSPAMD protocol parser error: boom"},
        {[] { throw std::bad_alloc(); }, "error 21 Not enough memory",
         "Error RSPAMD protocol parser error: Not enough memory"},
    };
    for (const auto& row : rows) {
        sink_->lines.clear();
        throwing_t delegate;
        delegate.thrower = row.thrower;
        protocol_t parser(&delegate);
        const std::string request = head + "From: a\r\nFrom: b\r\n\r\n";
        EXPECT_EQ(parser.feed(request.data(), request.size()), protocol_t::status_t::failed);
        EXPECT_EQ(delegate.events, (std::vector<std::string>{"from [a]", row.error}));
        EXPECT_EQ(sink_->lines, std::vector<std::string>{row.line});
    }
}

TEST_F(RspamdProtocolFailure, ProtocolErrorsWriteNoLogLine)
{
    // run() puts the status last, so front() is the first delegate call. 4294967296 has ten
    // digits, so it is parsed as a number and refused for its size, not ignored like an
    // eleven-digit one.
    EXPECT_EQ(run({head + "Content-length: 4294967296\r\n"}).front(), limit);
    EXPECT_EQ(run({head + "X-Foo:\r\n"}).front(), violation);
    EXPECT_TRUE(sink_->lines.empty());
}

// Parsers share one budget: a request announcing more than is left is read
// to its end and refused like an over-size one, its envelope unseen.
TEST(RspamdProtocol, RequestPastTheSharedBudgetIsRefused)
{
    // Room for 10 bytes: the holder takes 8 and leaves 2, which is less than the 3 the next
    // request announces.
    net::message_budget_t budget(10);
    protocol_limits_t limits;
    limits.budget = &budget;
    const std::string eight = head + "Content-length: 8\r\n\r\n1234";
    recorder_t unused;
    protocol_t holder(&unused, limits);
    holder.feed(eight.data(), eight.size());
    // Four of the eight bytes have arrived, yet the full announced size is counted from its header
    // line on.
    EXPECT_EQ(budget.in_use(), 8u);
    EXPECT_EQ(run_split(head + "Content-length: 3\r\nFrom: a\r\n\r\n123", limits),
              (std::vector<std::string>{limit, "failed"}));
    EXPECT_EQ(budget.in_use(), 8u);
    holder.reset();
    EXPECT_EQ(budget.in_use(), 0u);
    // At the end of the message the room its parse takes must fit too.
    EXPECT_EQ(run_split(head + "Content-length: 3\r\n\r\n123", limits), (std::vector<std::string>{limit, "failed"}));
    // The 3 bytes fitted the old limit of 10 at their header line, but not with the room added at
    // the end. This limit is the exact sum, so the same request now passes.
    budget.set_limit(3 + net::check_room(3));
    EXPECT_EQ(run_split(head + "Content-length: 3\r\n\r\n123", limits),
              (std::vector<std::string>{"command CHECK [123]", "complete"}));
}

// The envelope lines handed on are held with the request: past their bound
// the request is refused as one over the size limit.
TEST(RspamdProtocol, EnvelopeLinesAreBounded)
{
    // 1 GiB is far more than the request needs, so the refusal comes from the envelope bound
    // alone.
    net::message_budget_t budget(1u << 30);
    protocol_limits_t limits;
    limits.budget = &budget;
    limits.max_envelope_bytes = 10;
    recorder_t events;
    protocol_t parser(&events, limits);
    // The announced 3 keeps the recipient count from dropping a line first. "<abcd>" counts as 6
    // bytes with its brackets; "<efgh>" makes 12, past the bound of 10, so the second recipient is
    // refused and the third is not read.
    const std::string input = head + "Recipient-Number: 3\r\nRcpt: <abcd>\r\nRcpt: <efgh>\r\nRcpt: <ijkl>\r\n";
    parser.feed(input.data(), input.size());
    EXPECT_EQ(parser.status(), protocol_t::status_t::failed);
    ASSERT_FALSE(events.events.empty());
    EXPECT_EQ(events.events.back(), limit);
    EXPECT_EQ(std::count(events.events.begin(), events.events.end(), "rcpt [abcd]"), 1);
    // A failure leaves the lease as it was, so the 6 bytes of the first recipient go back on this
    // call.
    parser.reset();
    EXPECT_EQ(budget.in_use(), 0u);
}

} // namespace
} // namespace qd::rspamd
