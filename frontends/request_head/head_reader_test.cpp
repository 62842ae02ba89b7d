/*
 * Feeds text to head_reader_t and checks which element each call stops at and how many bytes it
 * has consumed by then. events_of turns a run into a list of strings, so a table row can state a
 * whole conversation with its offsets. The same reader and position carry over from call to call
 * until the head ends, input runs out or an error comes back. The last tests check refusal on
 * repeated calls and the two helpers that turn header text into values.
 */
#include "frontends/request_head/head_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qd::request_head {
namespace {

// Order matters: the tests expect command() to give the index in this array, so GETALL is "request
// 1". GET is also the start of GETALL, so only the byte after "GET" tells them apart.
constexpr std::string_view words[] = {"GET", "GETALL", "PUT"};

using event_t = head_reader_t::event_t;

// Every event with the offset just after the byte it stopped at, and the
// header line's name and value.
std::vector<std::string> events_of(const std::string& input, head_limits_t limits = {64, 4})
{
    // One reader serves the whole input, because its place in the head and its header count must
    // survive from one put to the next.
    head_reader_t reader(words, "PROTO", limits);
    std::vector<std::string> out;
    const char* pos = input.data();
    const char* const end = pos + input.size();
    for (;;) {
        // put moves pos forward, so the next round resumes where this one stopped.
        const event_t event = reader.put(pos, end);
        const std::string at = "@" + std::to_string(pos - input.data());
        switch (event) {
        case event_t::need_more:
            out.push_back("more" + at);
            return out;
        case event_t::request_line:
            out.push_back("request " + std::to_string(reader.command()) + at);
            break;
        case event_t::header_line:
            out.push_back("header [" + std::string(reader.name()) + "][" + std::string(reader.value()) + "]" + at);
            break;
        case event_t::end_of_head:
            out.push_back("end" + at);
            return out;
        case event_t::bad_syntax:
            out.push_back("syntax" + at);
            return out;
        case event_t::line_too_long:
            out.push_back("long" + at);
            return out;
        case event_t::too_many_headers:
            out.push_back("many" + at);
            return out;
        }
    }
}

TEST(SpamdHeadReader, StopsAtEveryElement)
{
    struct row_t {
        const char* input;
        std::vector<std::string> events;
    };
    // Offsets show what has been consumed. In the first row the request line is 16 bytes plus CR
    // LF, so it is reported at 18. "A: b" ends at 22 and is reported at 23, after its CR but
    // before its LF; the next call takes that LF. A refused byte is not consumed: in the "b\rX"
    // row the header and the error both stand at 20. In the last row four headers use up the
    // limit, and the first byte of a fifth line is refused.
    const std::vector<row_t> rows = {
        {"GETALL PROTO/1.2\r\nA: b\r\n::c\r\n\r\nbody",
         {"request 1@18", "header [A][ b]@23", "header [:][c]@28", "end@31"}},
        {"GET PROTO/1.2\r\n\r\n", {"request 0@15", "end@17"}},
        {"PUT PROTO/1.", {"more@12"}},
        {"GETX", {"syntax@3"}},               // "GETX" is no word's start
        {"GET  PROTO/1.2\r\n", {"syntax@4"}}, // stops before the second space
        {"GET PROTO/1.2\r\nA: b\rX", {"request 0@15", "header [A][ b]@20", "syntax@20"}},
        {"GET PROTO/1.2\r\nA:\r\n", {"request 0@15", "syntax@17"}},
        {"GET PROTO/1.2\r\n\t", {"request 0@15", "syntax@15"}},
        {"GET PROTO/1.2\r\n\r\r", {"request 0@15", "syntax@16"}},
        {"GET PROTO/1.2\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE",
         {"request 0@15", "header [A][ 1]@20", "header [B][ 2]@26", "header [C][ 3]@32", "header [D][ 4]@38",
          "many@39"}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(events_of(row.input), row.events) << row.input;
    // 64 bytes of line are accepted, the 65th is refused.
    EXPECT_EQ(events_of("GET PROTO/1.2\r\nA:" + std::string(62, 'x') + "\r\n\r\n").back(), "end@83");
    // The request line takes 15 bytes and "A:" with 62 more makes 64, so the error leaves the
    // position at 79, before the 65th byte.
    EXPECT_EQ(events_of("GET PROTO/1.2\r\nA:" + std::string(63, 'x') + "\r\n").back(), "long@79");
}

// Words match by case, so "get" fails on its first byte with the position unmoved, and a repeated
// call gives the same answer.
TEST(SpamdHeadReader, FailureIsFinal)
{
    head_reader_t reader(words, "PROTO", {64, 4});
    const std::string input = "get";
    const char* pos = input.data();
    EXPECT_EQ(reader.put(pos, input.data() + input.size()), event_t::bad_syntax);
    EXPECT_EQ(pos, input.data());
    EXPECT_EQ(reader.put(pos, input.data() + input.size()), event_t::bad_syntax);
    EXPECT_EQ(pos, input.data());
}

// Exactly one leading space is required and removed; further spaces belong to the value, and
// nothing after the space means no value.
TEST(SpamdHeadReader, FieldValue)
{
    EXPECT_EQ(field_value(" x"), std::optional<std::string_view>("x"));
    EXPECT_EQ(field_value("  x "), std::optional<std::string_view>(" x "));
    EXPECT_EQ(field_value(" "), std::nullopt);
    EXPECT_EQ(field_value("x"), std::nullopt);
    EXPECT_EQ(field_value(""), std::nullopt);
}

// The second argument limits the number of digits, not the value: "1000" has four and fails at 3,
// while ten nines pass at 10 although they exceed 32 bits.
TEST(SpamdHeadReader, DecimalValue)
{
    EXPECT_EQ(decimal_value("0", 3), std::optional<std::uint64_t>(0));
    EXPECT_EQ(decimal_value("007", 3), std::optional<std::uint64_t>(7));
    EXPECT_EQ(decimal_value("9999999999", 10), std::optional<std::uint64_t>(9999999999u));
    EXPECT_EQ(decimal_value("1000", 3), std::nullopt);
    EXPECT_EQ(decimal_value("", 3), std::nullopt);
    EXPECT_EQ(decimal_value("+1", 3), std::nullopt);
    EXPECT_EQ(decimal_value("1 ", 3), std::nullopt);
}

} // namespace
} // namespace qd::request_head
