/*
 * Checks the spamd request parser from outside, by what it tells its delegate and what feed() and
 * finish() return. A recorder turns each delegate call into a line of text, so a test compares a
 * whole list of events, and a "finish" mark shows whether an outcome came while bytes were fed or
 * at end of input. The table of requests serves twice: once cut at many places, once with single
 * bytes replaced. The later tests leave the table and drive a parser by hand, to look at its state
 * after a failure or reset, at exceptions thrown by the delegate, and at a message budget that
 * parsers share.
 */
#include "frontends/spamd/protocol.h"

#include "frontends/request_head/test_parser_support.h"

#include "framework/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace qd::spamd {
namespace {

using namespace std::string_literals;

// Writes every delegate call as one line; "finish" marks where end of input
// was signalled, so that a command reported from feed() would show.
struct recorder_t : protocol_t::delegate_t {
    // Kept in call order, since the tests compare the whole list and so notice a missing, extra or
    // swapped call.
    std::vector<std::string> events;

    void on_protocol_error(const boost::system::error_code& error) override
    {
        // Number and text are both written, so a row pins the error code as well as its wording.
        events.push_back("error " + std::to_string(error.value()) + " " + error.message());
    }
    void on_command(Command command, std::string& message) override
    {
        // The brackets make an empty message visible: PING gives "command PING []".
        events.push_back("command " + Command_Name(command) + " [" + message + "]");
    }
};

// Feeds the chunks to a fresh parser and returns what its delegate heard. Nothing carries over
// between calls except what the limits point to, such as a shared budget. An empty chunk list is
// valid and leaves only the end of input.
std::vector<std::string> run(const std::vector<std::string>& chunks, const protocol_limits_t& limits = {})
{
    // Declared before the parser, which is given its address, so it is destroyed after it.
    recorder_t recorder;
    protocol_t parser(&recorder, limits);
    for (const auto& chunk : chunks)
        parser.feed(chunk.data(), chunk.size());
    // The mark goes in before finish() is called. An error found while feeding therefore stands
    // ahead of "finish", and whatever finish() itself reports stands behind it.
    recorder.events.push_back("finish");
    parser.finish();
    return recorder.events;
}

// The one-shot result, then the request cut in two at every byte position,
// then fed one byte at a time: all must agree.
std::vector<std::string> run_split(const std::string& request, const protocol_limits_t& limits = {})
{
    // The shared helper decides where to cut; the lambda only ties the limits to run(), so each
    // cut is parsed under the same limits as the whole request.
    return frontends::testing::run_split(request,
                                         [&](const std::vector<std::string>& chunks) { return run(chunks, limits); });
}

// These two strings must stay above the table of cases. Objects in one source file are initialized
// from top to bottom, and the table copies them while it is being built.
const std::string violation = "error 12 Protocol violation";
const std::string limit = "error 36 Resource limit reached";

// One request with the events it must give. The limits come last and have a default, so a row
// names them only when it needs tighter ones.
struct case_t {
    const char* label;
    std::string request;
    std::vector<std::string> events;
    protocol_limits_t limits = {};
};

// Filled by position, so the order of the fields matters: line length, header lines, message size.
// The line length leaves out the CR LF: "X: " and 17 digits make 20 bytes and pass, one digit more
// makes 21 and is refused.
const protocol_limits_t small_limits{20, 2, 8};

// An error ahead of "finish" means that the bytes alone were enough to refuse the request; an
// error behind it means that only the end of input showed something was missing. The pairs at a
// limit show both: a length of 67108865 is refused as soon as it is read, while 67108864 is
// accepted and then fails at the end because just two bytes followed. Digits are limited by count
// as well as by value: ten digits with leading zeros are read as 9, eleven digits are a violation
// although they also spell 9.
const std::vector<case_t> cases = {
    // Complete requests.
    {"check",
     "CHECK SPAMC/1.5\r\nContent-length: 12\r\n\r\nFirst\r\nhello",
     {"finish", "command CHECK [First\r\nhello]"}},
    {"ping", "PING SPAMC/1.5\r\n\r\n", {"finish", "command PING []"}},
    {"zero length", "CHECK SPAMC/1.5\r\nContent-length: 0\r\n\r\n", {"finish", "command CHECK []"}},
    {"two bytes", "CHECK SPAMC/1.5\r\nContent-length: 2\r\n\r\nab", {"finish", "command CHECK [ab]"}},
    {"report_ifspam", "REPORT_IFSPAM SPAMC/1.2\r\n\r\n", {"finish", "command REPORT_IFSPAM []"}},
    {"report", "REPORT SPAMC/1.5\r\n\r\n", {"finish", "command REPORT []"}},
    {"symbols", "SYMBOLS SPAMC/1.0\r\n\r\n", {"finish", "command SYMBOLS []"}},
    {"skip", "SKIP SPAMC/1.5\r\n\r\n", {"finish", "command SKIP []"}},
    {"process", "PROCESS SPAMC/1.5\r\n\r\n", {"finish", "command PROCESS []"}},
    {"tell", "TELL SPAMC/1.5\r\n\r\n", {"finish", "command TELL []"}},
    {"headers", "HEADERS SPAMC/9.9\r\n\r\n", {"finish", "command HEADERS []"}},
    {"binary message",
     "CHECK SPAMC/1.5\r\nContent-length: 4\r\n\r\n"s + "a\0\x80\xff"s,
     {"finish", "command CHECK [a\0\x80\xff]"s}},
    {"message with an empty line",
     "CHECK SPAMC/1.5\r\nContent-length: 4\r\n\r\n\r\n\r\n",
     {"finish", "command CHECK [\r\n\r\n]"}},

    // Header lines.
    {"ignored lines",
     "CHECK SPAMC/1.5\r\nUser: someone\r\nX-Foo: \r\n:foo: bar\r\nX Foo:x\r\nC:x\r\nContent-length: 1\r\n\r\nz",
     {"finish", "command CHECK [z]"}},
    {"later length counts",
     "CHECK SPAMC/1.5\r\nContent-length: 5\r\nContent-length: 2\r\n\r\nab",
     {"finish", "command CHECK [ab]"}},
    {"leading zeros",
     "CHECK SPAMC/1.5\r\nContent-length: 0000000009\r\n\r\n123456789",
     {"finish", "command CHECK [123456789]"}},
    {"capital L is another name", "CHECK SPAMC/1.5\r\nContent-Length: 9\r\n\r\n", {"finish", "command CHECK []"}},
    {"no space", "CHECK SPAMC/1.5\r\nContent-length:9\r\n\r\nx", {violation, "finish"}},
    {"two spaces", "CHECK SPAMC/1.5\r\nContent-length:  9\r\n\r\nx", {violation, "finish"}},
    {"trailing space", "CHECK SPAMC/1.5\r\nContent-length: 9 \r\n\r\nx", {violation, "finish"}},
    {"sign", "CHECK SPAMC/1.5\r\nContent-length: +9\r\n\r\nx", {violation, "finish"}},
    {"eleven digits", "CHECK SPAMC/1.5\r\nContent-length: 00000000009\r\n\r\nx", {violation, "finish"}},
    {"space only", "CHECK SPAMC/1.5\r\nContent-length: \r\n\r\n", {"finish", "command CHECK []"}},
    {"longer name", "CHECK SPAMC/1.5\r\nContent-lengthX: 9\r\n\r\n", {"finish", "command CHECK []"}},
    {"empty value", "CHECK SPAMC/1.5\r\nX-Foo:\r\n\r\n", {violation, "finish"}},
    {"empty length value", "CHECK SPAMC/1.5\r\nContent-length:\r\n\r\n", {violation, "finish"}},
    {"no colon", "CHECK SPAMC/1.5\r\nUser someone\r\n\r\n", {violation, "finish"}},
    {"tab in value", "CHECK SPAMC/1.5\r\nUser: some\tone\r\n\r\n", {violation, "finish"}},
    {"high byte in name", "CHECK SPAMC/1.5\r\nUs\xe9r: x\r\n\r\n", {violation, "finish"}},
    {"bare LF after header", "CHECK SPAMC/1.5\r\nUser: x\n\r\n", {violation, "finish"}},
    {"CR without LF", "CHECK SPAMC/1.5\r\nUser: x\rx", {violation, "finish"}},
    {"bare CR line", "CHECK SPAMC/1.5\r\n\rx", {violation, "finish"}},

    // Request lines.
    {"lower case", "check SPAMC/1.5\r\n\r\n", {violation, "finish"}},
    {"two spaces in request", "CHECK  SPAMC/1.5\r\n\r\n", {violation, "finish"}},
    {"two-digit version", "CHECK SPAMC/10.5\r\n\r\n", {violation, "finish"}},
    {"bare LF in request", "CHECK SPAMC/1.5\n\r\n", {violation, "finish"}},
    {"rspamd protocol", "CHECK RSPAMC/1.5\r\n\r\n", {violation, "finish"}},
    {"unknown word", "REPORT_IF SPAMC/1.5\r\n\r\n", {violation, "finish"}},
    {"http", "GET / HTTP/1.0\r\n\r\n", {violation, "finish"}},

    // Message size.
    {"byte without length", "PING SPAMC/1.5\r\n\r\nx", {violation, "finish"}},
    {"byte beyond length", "CHECK SPAMC/1.5\r\nContent-length: 2\r\n\r\nabc", {violation, "finish"}},
    {"input ends early", "CHECK SPAMC/1.5\r\nContent-length: 12\r\n\r\nFirst\r\nhell", {"finish", violation}},
    {"input ends in head", "CHECK SPAMC/1.5\r\nUser: x\r\n", {"finish", violation}},
    {"input ends in request", "CHEC", {"finish", violation}},
    {"empty input", "", {"finish", violation}},
    {"above 32 bits", "CHECK SPAMC/1.5\r\nContent-length: 4294967296\r\n\r\n", {limit, "finish"}},
    {"above 31 bits", "CHECK SPAMC/1.5\r\nContent-length: 3000000000\r\n\r\n", {limit, "finish"}},
    {"above the default limit", "CHECK SPAMC/1.5\r\nContent-length: 67108865\r\n\r\n", {limit, "finish"}},
    {"at the default limit", "CHECK SPAMC/1.5\r\nContent-length: 67108864\r\n\r\nab", {"finish", violation}},

    // Configured limits: 20-byte lines, 2 header lines, 8-byte messages.
    {"longest line", "PING SPAMC/1.5\r\nX: 34567890123456789\r\n\r\n", {"finish", "command PING []"}, small_limits},
    {"line too long", "PING SPAMC/1.5\r\nX: 345678901234567890\r\n\r\n", {limit, "finish"}, small_limits},
    {"most header lines", "PING SPAMC/1.5\r\nA: 1\r\nB: 2\r\n\r\n", {"finish", "command PING []"}, small_limits},
    {"too many header lines", "PING SPAMC/1.5\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", {limit, "finish"}, small_limits},
    {"largest message",
     "CHECK SPAMC/1.5\r\nContent-length: 8\r\n\r\n12345678",
     {"finish", "command CHECK [12345678]"},
     small_limits},
    {"message too large", "CHECK SPAMC/1.5\r\nContent-length: 9\r\n\r\n123456789", {limit, "finish"}, small_limits},
};

// A parser that kept too little state between two feed() calls would pass the one-shot run and
// fail at one of the cuts, for example between a CR and its LF.
TEST(SpamdProtocol, EveryCaseAgreesWhenSplitAnywhere)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(run_split(c.request, c.limits), c.events);
    }
}

// Whatever a byte is replaced with, a request has exactly one outcome, and
// a command only ever comes from finish().
TEST(SpamdProtocol, MutatedRequestsHaveOneOutcome)
{
    // The length is given because the first byte is NUL: built from the pointer alone, the string
    // would be empty and the test would try nothing. The eight bytes are the ones the grammar
    // gives a meaning to, plus a digit, DEL and a high byte.
    const std::string bytes("\0\r\n: 0\x7f\xff", 8);
    for (const auto& c : cases) {
        for (std::size_t at = 0; at < c.request.size(); ++at) {
            for (const char b : bytes) {
                // A new copy for each replacement, so exactly one position differs from the row at
                // a time, or none where the byte was already the same.
                std::string request = c.request;
                request[at] = b;
                const auto events = run({request}, c.limits);
                // Two entries are the "finish" mark and one outcome. One entry would mean a
                // request that ended in silence, three a request answered twice. It is an ASSERT
                // because the next check reads the first entry.
                ASSERT_EQ(events.size(), 2u) << c.label << " at " << at;
                // With "finish" in front, the outcome came from finish() and may be a command or
                // an error. Otherwise it came from feed(), where only an error is allowed.
                if (events[0] != "finish") {
                    // Searching backwards from position 0 can match only at the very start, so
                    // this is a prefix test.
                    EXPECT_EQ(events[0].rfind("error", 0), 0u) << c.label << " at " << at;
                }
            }
        }
    }
}

// Requests as spamc 4.0.1 writes them (captured on loopback): "-c" (CHECK)
// as root, "-K" (PING), and "-y -u someone" (SYMBOLS).
TEST(SpamdProtocol, RealSpamcRequests)
{
    const std::string message = "From: a@client.test\r\nTo: rcpt@example.test\r\nSubject: hi\r\n\r\nhello\r\n";
    ASSERT_EQ(message.size(), 66u);
    EXPECT_EQ(run_split("CHECK SPAMC/1.5\r\nUser: root\r\nContent-length: 66\r\n\r\n" + message),
              (std::vector<std::string>{"finish", "command CHECK [" + message + "]"}));
    EXPECT_EQ(run_split("PING SPAMC/1.5\r\n\r\n"), (std::vector<std::string>{"finish", "command PING []"}));
    EXPECT_EQ(run_split("SYMBOLS SPAMC/1.5\r\nUser: someone\r\nContent-length: 66\r\n\r\n" + message),
              (std::vector<std::string>{"finish", "command SYMBOLS [" + message + "]"}));
}

// Follows one parser through a failure, a reset and a success, checking the returned status next
// to the events.
TEST(SpamdProtocol, ReportsOneOutcome)
{
    recorder_t recorder;
    protocol_t parser(&recorder);
    // Lower case is refused from the first bytes, without waiting for a line end.
    const std::string bad = "check";
    EXPECT_EQ(parser.feed(bad.data(), bad.size()), protocol_t::status_t::failed);
    // A failed parser stays failed: further input and the end of input return the same status, and
    // the delegate is not called again, as the single event below shows.
    EXPECT_EQ(parser.feed(bad.data(), bad.size()), protocol_t::status_t::failed);
    EXPECT_EQ(parser.finish(), protocol_t::status_t::failed);
    EXPECT_EQ(recorder.events, std::vector<std::string>{violation});

    recorder.events.clear();
    // Makes the same object usable for a new request; without it the parser would go on returning
    // failed.
    parser.reset();
    const std::string ping = "PING SPAMC/1.5\r\n\r\n";
    // The request is complete here, yet feed() still asks for more, because only the end of input
    // proves that no byte follows.
    EXPECT_EQ(parser.feed(ping.data(), ping.size()), protocol_t::status_t::need_more);
    EXPECT_EQ(parser.finish(), protocol_t::status_t::complete);
    // Asking again repeats the status but not the command: one event is recorded for two calls.
    EXPECT_EQ(parser.finish(), protocol_t::status_t::complete);
    EXPECT_EQ(recorder.events, std::vector<std::string>{"command PING []"});
}

// Captures the log lines written while a test runs.
class SpamdProtocolFailure : public frontends::testing::captured_log_test_t {};

// A delegate whose operations throw what the test asks for.
struct throwing_t : recorder_t {
    // An empty function means that this callback does not throw.
    std::function<void()> on_command_throw;
    std::function<void()> on_error_throw;
    void on_protocol_error(const boost::system::error_code& error) override
    {
        // Recorded before the throw, so the list also holds the calls that ended in an exception.
        recorder_t::on_protocol_error(error);
        if (on_error_throw)
            on_error_throw();
    }
    void on_command(Command command, std::string& message) override
    {
        recorder_t::on_command(command, message);
        if (on_command_throw)
            on_command_throw();
    }
};

// An exception from on_command() must not leave finish(). It becomes one log line and one error to
// the delegate, and the status is failed. The kind of exception decides the code: bad_alloc gives
// 21, a system_error keeps the code it carries, here 69, and another standard exception gives 125.
TEST_F(SpamdProtocolFailure, ExceptionFromCommandIsLoggedAndReported)
{
    struct row_t {
        std::function<void()> thrower;
        std::string error;
        std::string line;
    };
    const std::vector<row_t> rows = {
        {[] { throw std::runtime_error("boom"); }, "error 125 Unexpected error",
         "Error SPAMD protocol parser error: boom"},
        {[] { throw std::bad_alloc(); }, "error 21 Not enough memory",
         "Error SPAMD protocol parser error: Not enough memory"},
        {[] { throw boost::system::system_error(qz::make_error_code(qz::EC_INVALID_STATE), "start"); },
         "error 69 Invalid state", "Error SPAMD protocol parser error: start: Invalid state"},
    };
    for (const auto& row : rows) {
        // The sink lives for the whole test, so the lines of the row before have to go first.
        sink_->lines.clear();
        throwing_t delegate;
        delegate.on_command_throw = row.thrower;
        protocol_t parser(&delegate);
        const std::string ping = "PING SPAMC/1.5\r\n\r\n";
        parser.feed(ping.data(), ping.size());
        EXPECT_EQ(parser.finish(), protocol_t::status_t::failed);
        // The command comes first because it was recorded before it threw. There is no "finish"
        // mark here, as only run() writes one.
        EXPECT_EQ(delegate.events, (std::vector<std::string>{"command PING []", row.error}));
        EXPECT_EQ(sink_->lines, std::vector<std::string>{row.line});
    }
}

// The chain has a fixed end. The violation is reported and the delegate throws, which is logged
// and reported as error 125; the delegate throws again, which is logged and not reported any more.
// That makes two events and two log lines, and feed() still returns normally.
TEST_F(SpamdProtocolFailure, ExceptionFromErrorIsReportedOnceMoreThenDropped)
{
    throwing_t delegate;
    delegate.on_error_throw = [] { throw std::runtime_error("again"); };
    protocol_t parser(&delegate);
    const std::string bad = "check";
    EXPECT_EQ(parser.feed(bad.data(), bad.size()), protocol_t::status_t::failed);
    EXPECT_EQ(delegate.events, (std::vector<std::string>{violation, "error 125 Unexpected error"}));
    EXPECT_EQ(sink_->lines, (std::vector<std::string>{"Error SPAMD protocol parser error: again",
                                                      "Error SPAMD protocol parser error: again"}));
    EXPECT_EQ(parser.finish(), protocol_t::status_t::failed);
    EXPECT_EQ(delegate.events.size(), 2u);
}

// A bad request is reported to the delegate alone. Log lines are for exceptions, so a client
// sending nonsense does not fill the log.
TEST_F(SpamdProtocolFailure, ProtocolErrorsWriteNoLogLine)
{
    // The empty line that would end the head is left out on purpose: the limit error is first in
    // the list, so the length line alone was enough to raise it.
    EXPECT_EQ(run({"CHECK SPAMC/1.5\r\nContent-length: 4294967296\r\n"}).front(), limit);
    EXPECT_EQ(run({"CHECK SPAMC/1.5\r\n\r\nx"}).front(), violation);
    EXPECT_TRUE(sink_->lines.empty());
}

// Parsers share one budget: a request announcing more than is left is
// refused like an over-size one; the share comes back with the parser.
TEST(SpamdProtocol, RequestPastTheSharedBudgetIsRefused)
{
    // Ten bytes for all parsers together: the first request takes 8, so the second, asking for 3,
    // would bring the sum to 11.
    net::message_budget_t budget(10);
    protocol_limits_t limits;
    limits.budget = &budget;
    const std::string head = "CHECK SPAMC/1.5\r\nContent-length: ";
    {
        // Both recorders are declared ahead of the parsers that point to them, and the block ends
        // the parsers' lives before the budget is checked again.
        recorder_t first_events, second_events;
        protocol_t first(&first_events, limits);
        const std::string eight = head + "8\r\n\r\n12345678";
        first.feed(eight.data(), eight.size());
        EXPECT_EQ(budget.in_use(), 8u);
        protocol_t second(&second_events, limits);
        const std::string three = head + "3\r\n\r\n123";
        second.feed(three.data(), three.size());
        // Refused while the first parser still holds its share; its own size of 3 would have
        // fitted an empty budget.
        EXPECT_EQ(second_events.events, std::vector<std::string>{limit});
        // At the end of the message the room its parse takes must fit too;
        // once handed on (the engine leases the parsed model itself), the
        // text alone is held until the connection is done.
        budget.set_limit(8 + net::check_room(8));
        first.finish();
        EXPECT_EQ(first_events.events, std::vector<std::string>{"command CHECK [12345678]"});
        EXPECT_EQ(budget.in_use(), 8u);
    }
    // Both parsers are gone by now. A share that was not returned would make the budget shrink
    // with each connection.
    EXPECT_EQ(budget.in_use(), 0u);
    // Ten bytes of text are still accepted while they arrive, but not together with the room for
    // their parse, so the error stands behind "finish". The limit set next is the smallest that
    // lets the same request through.
    budget.set_limit(9 + net::check_room(9));
    EXPECT_EQ(run({head + "10\r\n\r\n0123456789"}, limits), (std::vector<std::string>{"finish", limit}));
    budget.set_limit(10 + net::check_room(10));
    EXPECT_EQ(run({head + "10\r\n\r\n0123456789"}, limits),
              (std::vector<std::string>{"finish", "command CHECK [0123456789]"}));
}

} // namespace
} // namespace qd::spamd
