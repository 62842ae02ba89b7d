// MelviD reply frames read in place agree with the generated parser on
// every frame: what parses, what does not, and what each field holds; the
// frame read without its lines holds the same head.
#include "clients/melvid/reply_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qd::melvid {
namespace {

// Protobuf varint: seven bits a byte, lowest first, with the high bit set on each byte that has
// another after it. 300 gives AC 02. The loop tests at its end so that 0 still yields one byte.
std::string varint(std::uint64_t value)
{
    std::string out;
    do {
        char byte = static_cast<char>(value & 0x7f);
        value >>= 7;
        if (value)
            byte = static_cast<char>(byte | 0x80);
        out += byte;
    } while (value);
    return out;
}

// The field number sits above the three bits of the wire type: field 3 with type 2 is 26, one byte
// 1A, while field 100 with type 2 is 802 and takes two bytes, A2 06.
std::string key(int field, int wire_type) { return varint(static_cast<std::uint64_t>(field) << 3 | wire_type); }
std::string number(int field, std::uint64_t value) { return key(field, 0) + varint(value); }
// The value may itself be an encoded message, which is how the nested error is built. An empty
// value still leaves its key and a zero length.
std::string bytes(int field, const std::string& value) { return key(field, 2) + varint(value.size()) + value; }

std::string error_bytes(int code) { return bytes(100, number(1, static_cast<std::uint64_t>(code)) + bytes(2, "why")); }

// The table holds no expected results: the generated parser decides for each frame whether it
// parses and what it holds, so a new case needs only a name and its bytes.
TEST(MelvidReplyParse, AgreesWithTheGeneratedParser)
{
    const std::string tag = number(1, 1), serial = number(2, 7);
    const struct {
        const char* name;
        // Frames with zero bytes are built with an explicit length, as a bare literal would end at
        // the first one. Several pad a varint on purpose: 9A 00 is key 26 again, in two bytes.
        std::string frame;
    } cases[] = {
        {"lines", tag + serial + bytes(3, "10.0.0.1") + bytes(3, "") + bytes(3, "192.0.2.0/24")},
        {"no lines", tag + serial},
        {"fields in any order", bytes(3, "b") + serial + bytes(3, "a") + tag + number(4, 1)},
        {"last serial wins", tag + serial + number(2, 9) + bytes(3, "x")},
        {"check response", number(1, 2) + serial},
        {"error", tag + serial + error_bytes(23)},
        {"errors merge", tag + serial + error_bytes(23) + bytes(100, bytes(2, "more"))},
        {"error without code", tag + serial + bytes(100, bytes(2, "why"))},
        {"error with an unknown code", tag + serial + error_bytes(999)},
        {"no tag", serial + bytes(3, "x")},
        {"unknown tag value", number(1, 9) + serial},
        {"unknown tag value after a known one", tag + number(1, 9) + serial},
        {"unknown fields", tag + serial + number(50, 3) + bytes(51, "zz") + key(52, 5) + "abcd" + key(53, 1) +
                               "abcdefgh" + key(54, 3) + number(1, 5) + key(54, 4) + bytes(3, "kept")},
        {"data as a number", tag + serial + number(3, 5)},
        {"truncated line", tag + serial + key(3, 2) + varint(10) + "short"},
        {"truncated varint", tag + serial + "\x80"},
        {"end group at the top", tag + serial + key(54, 4)},
        {"unclosed group", tag + serial + key(54, 3) + number(1, 5)},
        {"field zero", tag + serial + std::string("\x00\x01", 2)},
        {"line length in eight bytes", tag + serial + key(3, 2) + std::string("\x80\x80\x80\x80\x80\x80\x80\x00", 8)},
        {"line length in five bytes", tag + serial + key(3, 2) + std::string("\x81\x80\x80\x80\x00", 5) + "x"},
        {"line tag in six bytes", tag + serial + std::string("\x9a\x80\x80\x80\x80\x00", 6) + varint(1) + "x"},
        {"line tag in two bytes", tag + serial + std::string("\x9a\x00", 2) + varint(1) + "x"},
        {"line length in two bytes", tag + serial + key(3, 2) + std::string("\x81\x00", 2) + "x"},
        {"empty frame", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mq::ServerMessage expected;
        // The partial parse lets a missing required field through, so IsInitialized() has to be
        // asked as well.
        const bool parses = expected.ParsePartialFromString(c.frame) && expected.IsInitialized();
        reply_t reply;
        // After a disagreement there is nothing sound to compare, so the test stops here.
        ASSERT_EQ(parse_reply(c.frame, reply), parses);
        // The head alone, as an answer whose lines are refused is read.
        mq::ServerMessage head;
        // Damage inside a line must fail the head too, as with the line that claims 10 bytes and
        // has 5.
        ASSERT_EQ(parse_head(c.frame, head), parses);
        if (!parses)
            continue;
        // The serialized form also covers unknown fields, which no accessor below looks at.
        EXPECT_EQ(head.SerializePartialAsString(), reply.head.SerializePartialAsString());
        EXPECT_EQ(reply.head.tag(), expected.tag());
        EXPECT_EQ(reply.head.has_serial(), expected.has_serial());
        EXPECT_EQ(reply.head.serial(), expected.serial());
        EXPECT_EQ(reply.head.has_error(), expected.has_error());
        // Compares the merged result as well: two errors in one frame keep code 23 from the first
        // and take the text "more" from the second.
        EXPECT_EQ(reply.head.error().SerializePartialAsString(), expected.error().SerializePartialAsString());
        EXPECT_EQ(std::vector<std::string>(reply.lines.begin(), reply.lines.end()),
                  std::vector<std::string>(expected.data().begin(), expected.data().end()));
        // Lines left in the head would be held twice.
        EXPECT_EQ(reply.head.data_size(), 0);
    }
}

// The lines point into the frame: nothing is copied per line, and the
// views take no spare room.
TEST(MelvidReplyParse, LinesAreViewsIntoTheFrame)
{
    std::string frame = number(1, 1) + number(2, 1);
    for (int i = 0; i < 100000; ++i)
        frame += bytes(3, "1");
    reply_t reply;
    ASSERT_TRUE(parse_reply(frame, reply));
    ASSERT_EQ(reply.lines.size(), 100000u);
    // Holds only if the room was reserved from the exact count; doubling from one would end with
    // room for 131072.
    EXPECT_EQ(reply.lines.capacity(), reply.lines.size());
    for (const auto line : reply.lines) {
        ASSERT_GE(line.data(), frame.data());
        // Strictly below the end, because each line here has one byte.
        ASSERT_LT(line.data(), frame.data() + frame.size());
    }
}

} // namespace
} // namespace qd::melvid
