/*
 * Drives the milter parser with hand-built frames and checks the calls it makes, the lines it logs
 * and the macros it keeps. The recorder turns each delegate call into one text, so a whole session
 * is compared as a list of strings. Two tables, one of good streams and one of refused ones, feed
 * the tests; helpers parse a stream whole or cut at given offsets, and the results must agree. The
 * remaining tests cover the error log hook, a throwing delegate, the macro bounds and empty reads.
 */
#include "frontends/milter/protocol.h"

#include "frontends/milter/test_frames.h"
#include "net/test_log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace qd::milter {
namespace {

using namespace std::string_literals;

using testing::frame;

// Records every event as one text.
class recorder_t final : public protocol_t::delegate_t {
public:
    // In call order, failures included, so a comparison also checks that calls came before or
    // after an error as expected.
    std::vector<std::string> events;
    std::string throw_on; // an event name whose handler throws

    void abort() override { add("abort"); }
    void body(std::string_view chunk) override { add("body(" + std::string(chunk) + ")"); }
    void body_eob(std::string_view chunk) override { add("eob(" + std::string(chunk) + ")"); }
    void connect(const qz::AnySocket& peer) override
    {
        // The port is recorded for an IP peer only. A peer of unknown family is expected as
        // "connect(local )": the local member is set but its text is empty, which differs from
        // "connect(none)", where neither member is set.
        if (peer.has_ip())
            add("connect(ip " + peer.ip().address() + " " + std::to_string(peer.ip().port()) + ")");
        else if (peer.has_local())
            add("connect(local " + peer.local() + ")");
        else
            add("connect(none)");
    }
    void data() override { add("data"); }
    void eoh() override { add("eoh"); }
    void header(std::string_view name, std::string_view value) override
    {
        add("header(" + std::string(name) + "|" + std::string(value) + ")");
    }
    void helo(std::string_view name) override { add("helo(" + std::string(name) + ")"); }
    void mail(std::string_view sender) override { add("mail(" + std::string(sender) + ")"); }
    void optneg(const protocol_t::options_t& o) override
    {
        add("optneg(" + std::to_string(o.version) + "," + std::to_string(o.actions) + "," + std::to_string(o.protocol) +
            ")");
    }
    void rcpt(std::string_view recipient) override { add("rcpt(" + std::string(recipient) + ")"); }
    void quit() override { add("quit"); }
    void quit_nc() override { add("quit_nc"); }
    void unknown() override { add("unknown"); }
    void error(const boost::system::error_code& reason) override
    {
        // Pushed directly rather than through add(), so reporting an error cannot itself throw,
        // whatever throw_on holds. The message text is left out; the log checks cover it.
        events.push_back("error(" + std::string(reason.category().name()) + " " + std::to_string(reason.value()) + ")");
    }

private:
    void add(const std::string& event)
    {
        // Recorded before the throw, so a test sees the call that failed as well as the error that
        // follows it.
        events.push_back(event);
        // A prefix match, so "helo" catches "helo(mx)" without naming the argument. An empty
        // throw_on would be a prefix of every event, hence the check before it.
        if (!throw_on.empty() && event.rfind(throw_on, 0) == 0)
            throw std::runtime_error("delegate failed");
    }
};

// One row of the table of good streams: the label only marks a failed check, and events is the
// complete list expected, with no error in it.
struct case_t {
    const char* label;
    std::string input;
    std::vector<std::string> events;
};

// The text recorder_t::error builds for a protocol violation: category name, a space and the
// code's value. A failure raised by the delegate has another value, 125, so the two can be told
// apart.
const std::string violation = "error(qz.Error 12)";

// Payloads holding NULs need the s suffix, since a plain literal would stop at the first one.
// Literals are split after an escape when a digit follows: "\0" next to "4" would read as the
// octal escape \04, and "\x19" next to "192" would take those digits too.
std::vector<case_t> valid_cases()
{
    // Numbers are big-endian: port bytes 01 bb give 1 * 256 + 187 = 443, and the option bytes 00
    // 00 01 ff give 511. Rows with a second frame show that the first ended exactly at its length:
    // after the long option frame, whose 9 extra bytes are skipped, "abort" still comes.
    return {
        {"abort", frame('A', ""), {"abort"}},
        {"body", frame('B', "line one\r\n\0\xff"s), {"body(line one\r\n\0\xff)"s}},
        {"empty body then next frame", frame('B', "") + frame('N', ""), {"body()", "eoh"}},
        {"eob", frame('E', "tail"), {"eob(tail)"}},
        {"empty eob", frame('E', ""), {"eob()"}},
        {"connect ipv4",
         frame('C', "h\0"
                    "4\x00\x19"
                    "192.0.2.1\0"s),
         {"connect(ip 192.0.2.1 25)"}},
        {"connect ipv6",
         frame('C', "mx.example\0"
                    "6\x01\xbb"
                    "2001:db8::1\0"s),
         {"connect(ip 2001:db8::1 443)"}},
        {"connect local",
         frame('C', "h\0"
                    "L\x00\x00"
                    "/run/mta.sock\0"s),
         {"connect(local /run/mta.sock)"}},
        {"connect unknown, no port or address", frame('C', "unknown\0U"s), {"connect(local )"}},
        {"connect unknown with address", frame('C', "h\0U\0\0\0"s), {"connect(local )"}},
        {"macro, no operation", frame('D', "Cj\0mx\0daemon_name\0mta\0"s) + frame('Q', ""), {"quit"}},
        {"macro code only", frame('D', "M") + frame('A', ""), {"abort"}},
        {"macro 8-bit value", frame('D', "R{rcpt_addr}\0j\xc3\xb6@x\0"s) + frame('A', ""), {"abort"}},
        {"data", frame('T', ""), {"data"}},
        {"eoh", frame('N', ""), {"eoh"}},
        {"header", frame('L', "Subject\0Hello\0"s), {"header(Subject|Hello)"}},
        {"header 8-bit value", frame('L', "Subject\0caf\xe9\0"s), {"header(Subject|caf\xe9)"}},
        {"header empty", frame('L', "\0\0"s), {"header(|)"}},
        {"helo", frame('H', "mx\0"s), {"helo(mx)"}},
        {"helo empty", frame('H', "") + frame('A', ""), {"helo()", "abort"}},
        {"helo 8-bit", frame('H', "m\xe9\0"s), {"helo(m\xe9)"}},
        {"mail bracketed", frame('M', "<a>\0"s), {"mail(a)"}},
        {"mail bare", frame('M', "a\0"s), {"mail(a)"}},
        {"mail empty sender", frame('M', "<>\0"s), {"mail()"}},
        {"mail quoted bracket", frame('M', "<\"odd<name\"@client.test>\0"s), {"mail(\"odd<name\"@client.test)"}},
        {"rcpt quoted bracket", frame('R', "<\"a>b\"@example.test>\0"s), {"rcpt(\"a>b\"@example.test)"}},
        {"mail only one pair stripped", frame('M', "<<a>>\0"s), {"mail(<a>)"}},
        {"mail unbalanced kept", frame('M', "<a\0"s), {"mail(<a)"}},
        {"mail with arguments", frame('M', "<a>\0SIZE=100\0BODY=8BITMIME\0"s), {"mail(a)"}},
        {"rcpt", frame('R', "<b@example.test>\0"s), {"rcpt(b@example.test)"}},
        {"rcpt with empty argument", frame('R', "<b>\0\0"s), {"rcpt(b)"}},
        {"rcpt with 8-bit argument", frame('R', "<b>\0ORCPT=utf-8;j\xc3\xb6@x\0"s), {"rcpt(b)"}},
        {"optneg", frame('O', "\0\0\0\x06\0\0\x01\xff\0\0\0\0"s), {"optneg(6,511,0)"}},
        {"optneg longer than 12 bytes",
         frame('O', "\0\0\0\x06\0\0\x01\xff\0\0\0\0"
                    "ABCD\0\0\0\x01Q"s) +
             frame('A', ""),
         {"optneg(6,511,0)", "abort"}},
        {"quit", frame('Q', ""), {"quit"}},
        {"quit_nc", frame('K', ""), {"quit_nc"}},
        {"unknown command", frame('U', "STARTTLS\0"s), {"unknown"}},
        {"unknown empty", frame('Z', "") + frame('Q', ""), {"unknown", "quit"}},
        {"several frames",
         frame('O', "\0\0\0\x06\0\0\0\x3f\0\0\0\x7f"s) +
             frame('C', "h\0"
                        "4\x00\x19"
                        "10.0.0.1\0"s) +
             frame('H', "mx\0"s) + frame('M', "<a>\0"s) + frame('R', "<b>\0"s) + frame('T', "") +
             frame('L', "From\0a\0"s) + frame('N', "") + frame('B', "hi\r\n") + frame('E', "") + frame('A', "") +
             frame('Q', ""),
         {"optneg(6,63,127)", "connect(ip 10.0.0.1 25)", "helo(mx)", "mail(a)", "rcpt(b)", "data", "header(From|a)",
          "eoh", "body(hi\r\n)", "eob()", "abort", "quit"}},
    };
}

// Cuts are offsets from the start of input, not piece lengths. They must ascend and stay within
// input.size(), or cut - from wraps round to a huge size. Cuts {2, 5} on 8 bytes give calls of 2,
// 3 and 3 bytes; an empty list gives a single call.
std::vector<std::string> parse_pieces(const std::string& input, const std::vector<std::size_t>& cuts)
{
    // Declared before the parser, which keeps a reference to it.
    recorder_t recorder;
    protocol_t parser(recorder);
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        parser.parse(input.data() + from, cut - from);
        from = cut;
    }
    // The rest after the last cut. It is an empty call when that cut is the end of the input,
    // which must change nothing.
    parser.parse(input.data() + from, input.size() - from);
    return recorder.events;
}

TEST(MilterProtocol, EveryFrameSplitAtEveryByteGivesTheSameEvents)
{
    net::testing::log_capture_t log;
    std::string all;
    std::vector<std::string> all_events;
    for (const auto& c : valid_cases()) {
        EXPECT_EQ(parse_pieces(c.input, {}), c.events) << c.label;
        // Both ends are included: cut 0 makes the first call empty and cut size() the second.
        for (std::size_t cut = 0; cut <= c.input.size(); ++cut)
            EXPECT_EQ(parse_pieces(c.input, {cut}), c.events) << c.label << " cut at " << cut;
        std::vector<std::size_t> every;
        // Starts at 1 and stops before the end, so each call carries exactly one byte: 5 bytes
        // give the cuts 1, 2, 3, 4 and five calls.
        for (std::size_t i = 1; i < c.input.size(); ++i)
            every.push_back(i);
        EXPECT_EQ(parse_pieces(c.input, every), c.events) << c.label << " byte by byte";
        // The rows are joined with their events, so each frame is also read after the one of the
        // row before: anything left over in the parser from one command would show in the next.
        all += c.input;
        all_events.insert(all_events.end(), c.events.begin(), c.events.end());
    }
    // Every frame of the table, back to back, in one call and cut in two
    // everywhere.
    EXPECT_EQ(parse_pieces(all, {}), all_events);
    // Each pass parses the whole joined stream again, so only one offset in seven is tried here;
    // the single rows above were cut at each offset.
    for (std::size_t cut = 0; cut <= all.size(); cut += 7)
        EXPECT_EQ(parse_pieces(all, {cut}), all_events) << "cut at " << cut;
    // The capture has been in place since the start of the test, so this covers each parse above:
    // good input logs nothing at Error, however it was cut.
    EXPECT_TRUE(log.texts(cf_log_t::Error).empty());
}

// Damaged input, failures included, gives the same events however it is
// cut, and never more than one error.
TEST(MilterProtocol, DamagedInputGivesTheSameEventsHoweverItIsCut)
{
    net::testing::log_capture_t log;
    std::string all;
    for (const auto& c : valid_cases())
        all += c.input;
    // A fixed seed, and a generator whose sequence the standard defines, so a failing round number
    // can be run again.
    std::mt19937 random(12345);
    for (int round = 0; round < 500; ++round) {
        std::string input = all;
        const int flips = 1 + static_cast<int>(random() % 4);
        // The right side of an assignment is evaluated first, so the new byte is drawn before its
        // position. Changing how many numbers a round draws, or their order, changes the input of
        // the rounds after it.
        for (int i = 0; i < flips; ++i)
            input[random() % input.size()] = static_cast<char>(random() % 256);
        // Nobody knows the right events for random damage, so the parse in one call serves as the
        // reference for the one in pieces.
        const auto whole = parse_pieces(input, {});
        std::vector<std::size_t> cuts;
        // The first cut lies at 0 to 15 and each next one 1 to 40 bytes further, so the cuts
        // ascend and stay inside the input, as parse_pieces requires.
        for (std::size_t at = random() % 16; at < input.size(); at += 1 + random() % 40)
            cuts.push_back(at);
        EXPECT_EQ(parse_pieces(input, cuts), whole) << "round " << round;
        EXPECT_LE(
            std::count_if(whole.begin(), whole.end(), [](const std::string& e) { return e.rfind("error", 0) == 0; }),
            1);
    }
}

// A stream that must be refused: the calls made before the fault, and the middle part of the log
// line, between the parser's prefix and ": Protocol violation".
struct failure_t {
    std::string input;
    std::vector<std::string> events_before;
    std::string text;
};

// Users must set a frame limit below 16 MiB: the length bytes 01 00 00 00 are 16777216, equal to
// the default limit and so not past it. Where a frame follows the faulty one, its event is absent
// from the list, because the rest of the input is dropped.
std::vector<failure_t> failure_cases()
{
    return {
        {"\0\0\0\0"s, {}, "command size: bad command size"},
        {"\x01\0\0\0"s, {}, "command size: command too large"},
        {frame('a', ""), {}, "bad data"},
        {frame('4', ""), {}, "bad data"},
        {frame('A', "x"), {}, "abort command: unexpected size"},
        {frame('T', "x"), {}, "data command: unexpected size"},
        {frame('N', "x"), {}, "eoh command: unexpected size"},
        {frame('Q', "x"), {}, "quit command: unexpected size"},
        {frame('K', "x"), {}, "quit_nc command: unexpected size"},
        {frame('H', "m\0x\0"s), {}, "command helo: unexpected NUL"},
        {frame('H', "mx"), {}, "command helo: expected NUL"},
        {frame('C', "h\0"
                    "4\x00\x19"
                    "10.0.0.1\0x"s),
         {},
         "connect command: unexpected payload"},
        {frame('C', "h\xe9\0"
                    "4\x00\x19"
                    "1\0"s),
         {},
         "bad data"},
        {frame('C', "h\0X"s), {}, "bad data"},
        // '4' needs a port and an address: the next frame's byte arrives
        // while the grammar still wants payload.
        {frame('C', "h\0"
                    "4"s) +
             frame('A', ""),
         {},
         "bad command size"},
        {frame('D', "X"), {}, "bad data"},
        {frame('D', "C\0mx\0"s), {}, "command macro: empty name"},
        {frame('L', "Subj\xe9\0x\0"s), {}, "bad data"},
        {frame('L', "Sub\x80ject\0Hi\0"s), {}, "bad data"},
        {frame('D', "Cj\0mx\0{dae\xe9mon}\0v\0"s), {}, "bad data"},
        {frame('C', "h\0"
                    "4\x00\x19"
                    "10.0.0.\xe9\0"s),
         {},
         "bad data"},
        {frame('L', "Subject\0Hello\0"
                    "EXTRA"s),
         {},
         "header command: unexpected payload"},
        {frame('L', "Subject\0"s) + frame('A', ""), {}, "bad command size"},
        {frame('M', "<a>\0SIZE"s) + frame('A', ""), {}, "bad command size"},
        {frame('O', "\0\0\0\x06"s) + frame('A', ""), {}, "bad command size"},
        {frame('H', "mx\0"s) + frame('a', ""), {"helo(mx)"}, "bad data"},
    };
}

TEST(MilterProtocol, EachFailureIsLoggedAndReportedOnce)
{
    const std::vector<failure_t> cases = failure_cases();
    for (const auto& c : cases)
        for (const bool byte_by_byte : {false, true}) {
            // A new capture for each run, so the check for exactly one line sees only this
            // parser's lines.
            net::testing::log_capture_t log;
            recorder_t recorder;
            // The small limit makes the 16 MiB length in the table too large; the other rows stay
            // far below 1024 bytes.
            protocol_t parser(recorder, 1024);
            if (byte_by_byte)
                for (const char& byte : c.input)
                    parser.parse(&byte, 1);
            else
                parser.parse(c.input.data(), c.input.size());
            // The error must be the last event, after the calls for the good frames before the
            // fault. In the byte-by-byte run the bytes after the fault are still handed over, and
            // must add nothing.
            auto expected = c.events_before;
            expected.push_back(violation);
            EXPECT_EQ(recorder.events, expected) << c.text;
            EXPECT_TRUE(parser.failed());
            EXPECT_EQ(log.texts(cf_log_t::Error),
                      std::vector<std::string>{"Milter protocol parser error: " + c.text + ": Protocol violation"})
                << c.text;
            // A failed parser parses nothing more.
            const std::string more = frame('A', "");
            // A good frame on its own, which would give "abort" if the parser had started afresh
            // after the failure.
            parser.parse(more.data(), more.size());
            EXPECT_EQ(recorder.events, expected);
        }
}

// What a parse left: its calls, its Error lines and its macro table.
struct outcome_t {
    std::vector<std::string> events;
    std::vector<std::string> errors;
    // One "name=value" text per macro, in the order for_each gives them, so two tables are equal
    // only if that order agrees too.
    std::vector<std::string> macros;
    std::size_t macro_bytes = 0;
    bool over_limit = false;
    // Compares each member, so a new field joins the check by itself; the printing below has to be
    // extended by hand.
    bool operator==(const outcome_t&) const = default;
};

// Has to stand before the operator for outcome_t, which uses it: argument-dependent lookup for a
// vector of strings searches only std. The brackets keep empty texts visible.
std::ostream& operator<<(std::ostream& out, const std::vector<std::string>& texts)
{
    for (const auto& text : texts)
        out << "[" << text << "]";
    return out;
}

std::ostream& operator<<(std::ostream& out, const outcome_t& o)
{
    return out << "events " << o.events << " errors " << o.errors << " macros " << o.macros << " bytes "
               << o.macro_bytes << (o.over_limit ? " over" : "");
}

// Like parse_pieces, with the same rule for cuts, but it also collects the log lines and the macro
// table. The limit of 1 MiB lets the large macro frames through and still refuses the 16 MiB
// length.
outcome_t parse_outcome(const std::string& input, const std::vector<std::size_t>& cuts)
{
    // Local to the call, so the errors collected belong to this parse alone.
    net::testing::log_capture_t log;
    recorder_t recorder;
    protocol_t parser(recorder, 1 << 20);
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        parser.parse(input.data() + from, cut - from);
        from = cut;
    }
    parser.parse(input.data() + from, input.size() - from);
    outcome_t o{recorder.events, log.texts(cf_log_t::Error), {}, parser.macro_bytes(), parser.macros_over_limit()};
    parser.macros().for_each([&o](std::string_view name, std::string_view value) {
        // Copied into strings, because the table the views come from ends with the parser when
        // this function returns.
        o.macros.push_back(std::string(name) + "=" + std::string(value));
    });
    return o;
}

// Frames that lie whole in one read are taken at once, frames cut by the
// reads byte by byte: good and bad streams give the same calls, the same
// failure and the same macros either way, with a frame before and after.
TEST(MilterProtocol, WholeFramesAndPiecesGiveTheSameOutcome)
{
    // Only the inputs are taken from the tables. The streams added below have no expected result
    // of their own; what counts is that all ways of cutting them agree.
    std::vector<std::string> inputs;
    for (const auto& c : valid_cases())
        inputs.push_back(c.input);
    for (const auto& c : failure_cases())
        inputs.push_back(c.input);
    const std::string big(protocol_t::max_macro_bytes / 2, 'v');
    // The first frame sets j twice, so a value is replaced in the middle of a frame, and the
    // second frame adds to the table of the first.
    inputs.push_back(frame('D', "Cj\0mx\0{daemon_name}\0mta\0j\0mx2\0"s) + frame('D', "H{tls_version}\0TLSv1.3\0"s));
    // With 32768 bytes in big, the first frame stores 32769 bytes. The second would bring the
    // total to 65538, past the bound of 65536, and is dropped. The third replaces the value of a
    // and leaves 6 bytes, with the over-limit mark still compared.
    inputs.push_back(frame('D', "Ca\0"s + big + "\0"s) + frame('D', "Cb\0"s + big + "\0"s) +
                     frame('D', "Ca\0small\0"s));
    // A pair stored, then a fault in the same frame.
    inputs.push_back(frame('D', "Cj\0mx\0\0v\0"s));
    inputs.push_back(frame('D', "Cj\0mx\0k"s));
    inputs.push_back(frame('D', "Cj\0"s));
    // The payload stops right after a complete port, before any byte of the address; the next two
    // have an empty address with a byte left over, and an unknown family followed by a single
    // byte.
    inputs.push_back(frame('C', "h\0"
                                "4\x00\x19"s));
    inputs.push_back(frame('C', "h\0"
                                "4\x00\x19\0\0"s));
    inputs.push_back(frame('C', "h\0"
                                "U\x00"s));
    inputs.push_back(frame('H', "\0"s));
    inputs.push_back(frame('M', "a\0b"s));
    inputs.push_back(frame('M', "\0"s));
    inputs.push_back(frame('R', ""));
    // One byte short of the three 4-byte numbers an option frame must hold.
    inputs.push_back(frame('O', std::string(11, '\0')));
    inputs.push_back(frame('L', "a\0b\0\0"s));
    // The length 0x0401 announces 1025 bytes, but only the command byte and the 5 bytes of the
    // closing frame arrive. The input therefore ends inside a body chunk, and the "quit" frame is
    // taken as part of it.
    inputs.push_back(std::string("\0\0\x04\x01", 4) + "B");
    for (const auto& body : inputs) {
        // The frame in front shows that a fault leaves earlier calls alone; the one behind shows
        // whether the parser found the end of the middle frame or gave up.
        const std::string input = frame('A', "") + body + frame('Q', "");
        const outcome_t whole = parse_outcome(input, {});
        std::vector<std::size_t> every;
        for (std::size_t i = 1; i < input.size(); ++i)
            every.push_back(i);
        EXPECT_EQ(parse_outcome(input, every), whole) << ::testing::PrintToString(input);
        // Every cut of the short streams; the long ones every few bytes.
        const std::size_t step = input.size() < 4096 ? 1 : 61;
        for (std::size_t cut = 1; cut < input.size(); cut += step)
            EXPECT_EQ(parse_outcome(input, {cut}), whole) << ::testing::PrintToString(input) << " cut at " << cut;
    }
}

// A frame that ends inside a field fails with its own last byte: the MTA
// waits for the reply and sends nothing after it, so waiting for the next
// byte would leave the connection hanging until the idle time-out.
TEST(MilterProtocol, FrameEndingInsideAFieldFailsAtItsLastByte)
{
    // No frame follows any of these, so an error can only come from the frame's own last byte. A
    // HELO without its NUL is not listed, since it fails with a text of its own.
    const std::vector<std::string> cases = {
        frame('L', "Subject\0Hello"s),
        frame('L', "Subject"),
        frame('M', "<a@client.test>"),
        frame('R', "<b@example.test>"),
        frame('M', "<a>\0SIZE=10"s),
        frame('C', "host"),
        frame('C', "h\0"
                   "4\x00"s),
        frame('D', "Cj\0mx"s),
        frame('D', "Cj"),
        frame('D', ""),
        frame('O', "\0\0\0\x06"s),
        frame('C', ""),
    };
    for (const auto& input : cases)
        for (const bool byte_by_byte : {false, true}) {
            net::testing::log_capture_t log;
            recorder_t recorder;
            protocol_t parser(recorder);
            if (byte_by_byte)
                for (const char& byte : input)
                    parser.parse(&byte, 1);
            else
                parser.parse(input.data(), input.size());
            // Checked with no further call after the last byte, in both ways of feeding: an error
            // put off until the next read would leave this list empty.
            EXPECT_EQ(recorder.events, std::vector<std::string>{violation}) << input.size();
            EXPECT_EQ(log.texts(cf_log_t::Error),
                      std::vector<std::string>{"Milter protocol parser error: bad command size: Protocol violation"});
        }
}

// The failure line goes to the error log given, which names the peer.
TEST(MilterProtocol, FailureLineGoesToTheGivenErrorLog)
{
    net::testing::log_capture_t log;
    recorder_t recorder;
    protocol_t parser(recorder);
    std::vector<std::string> lines;
    // The list is captured by reference, so it has to live for as long as the parser may still
    // log.
    parser.set_error_log([&lines](const std::string& text) { lines.push_back(text); });
    const std::string input = frame('a', "");
    parser.parse(input.data(), input.size());
    EXPECT_EQ(lines, std::vector<std::string>{"Milter protocol parser error: bad data: Protocol violation"});
    // The hook takes the place of the ordinary log: the line must not appear in both.
    EXPECT_TRUE(log.texts(cf_log_t::Error).empty());
}

TEST(MilterProtocol, DelegateExceptionStopsTheChunk)
{
    net::testing::log_capture_t log;
    recorder_t recorder;
    recorder.throw_on = "helo";
    protocol_t parser(recorder);
    const std::string input = frame('H', "mx\0"s) + frame('M', "<a>\0"s);
    parser.parse(input.data(), input.size());
    // "mail(a)" is missing although its frame was in the same call, since the exception ends the
    // parse. The code is 125 rather than 12, because a plain runtime_error carries no error code
    // of its own.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"helo(mx)", "error(qz.Error 125)"}));
    EXPECT_EQ(log.texts(cf_log_t::Error), std::vector<std::string>{"Milter protocol parser error: delegate failed"});
}

TEST(MilterProtocol, MacrosKeepTheLatestValueAndAreBounded)
{
    recorder_t recorder;
    protocol_t parser(recorder);
    std::string input = frame('D', "Cj\0mx1\0"s) + frame('D', "Cj\0mx2\0{daemon_name}\0smtpd\0"s);
    // Two names, j and {daemon_name}, are already stored, so of the 266 new ones m0 to m253 fill
    // the table to 256 and the last 12 are dropped.
    for (std::size_t i = 0; i < protocol_t::max_macros + 10; ++i)
        input += frame('D', "M"
                            "m" +
                                std::to_string(i) + "\0v\0"s);
    parser.parse(input.data(), input.size());
    // Macros cause no delegate call, and passing the bound is not a failure, so there is no error
    // event either.
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(parser.macros().size(), protocol_t::max_macros);
    EXPECT_EQ(parser.macros().at("j"), "mx2");
    EXPECT_EQ(parser.macros().at("{daemon_name}"), "smtpd");
    EXPECT_TRUE(parser.macros_over_limit());
}

// Names and values together stay within max_macro_bytes: a value that
// would pass it is not stored (the old one stays), a shorter one replaces
// it, and the parser goes on.
TEST(MilterProtocol, MacroBytesAreBounded)
{
    recorder_t recorder;
    protocol_t parser(recorder);
    const std::string big(protocol_t::max_macro_bytes / 2, 'v');
    std::string input = frame('D', "Ca\0"s + big + "\0"s) + frame('D', "Cb\0"s + big + "\0"s);
    parser.parse(input.data(), input.size());
    EXPECT_EQ(parser.macros().size(), 1u);
    // The name a and its value: 1 + 32768. Adding b would have made 65538, over the 65536 allowed.
    EXPECT_EQ(parser.macro_bytes(), 1 + big.size());
    EXPECT_TRUE(parser.macros_over_limit());
    input = frame('D', "Ca\0small\0"s) + frame('H', "mx\0"s);
    parser.parse(input.data(), input.size());
    EXPECT_EQ(parser.macros().at("a"), "small");
    // Replacing a value gives back the bytes of the old one: 1 for the name and 5 for "small"
    // remain.
    EXPECT_EQ(parser.macro_bytes(), 6u);
    EXPECT_EQ(recorder.events, std::vector<std::string>{"helo(mx)"});
}

TEST(MilterProtocol, EmptyInputDoesNothing)
{
    recorder_t recorder;
    protocol_t parser(recorder);
    parser.parse(nullptr, 0);
    const std::string input = frame('A', "");
    // Stops halfway through the 4-byte length, so the empty call that follows must keep the two
    // bytes already read. The last call brings the other two and the command byte.
    parser.parse(input.data(), 2);
    parser.parse(nullptr, 0);
    parser.parse(input.data() + 2, input.size() - 2);
    EXPECT_EQ(recorder.events, std::vector<std::string>{"abort"});
}

} // namespace
} // namespace qd::milter
