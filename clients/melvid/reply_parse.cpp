// MelviD reply frames without a copy per answer line; see reply_parse.h.
#include "clients/melvid/reply_parse.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <string>

namespace qd::melvid {

namespace {

// The usual answer line: tag byte 0x1a (field 3, length-delimited) and a
// length of one or two bytes, read without the stream; 0 when the field
// is written otherwise (the stream then reads it).
std::size_t short_line(std::string_view rest, std::string_view& line)
{
    const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    if (rest.size() < 2 || p[0] != 0x1a)
        return 0;
    std::size_t length = p[1];
    std::size_t head = 2;
    if (length >= 0x80) {
        if (rest.size() < 3 || p[2] >= 0x80 || p[2] == 0)
            return 0;
        length = (length & 0x7f) | std::size_t(p[2]) << 7;
        head = 3;
    }
    if (length > rest.size() - head)
        return 0;
    line = rest.substr(head, length);
    return head + length;
}

// Walks the fields of `frame`: `on_line` gets each answer line (field 3,
// length-delimited), `on_other` the bytes of every other field. False on a
// frame that is no protobuf message.
template <typename line_fn, typename other_fn>
bool walk_fields(std::string_view frame, const line_fn& on_line, const other_fn& on_other)
{
    using google::protobuf::internal::WireFormatLite;
    std::size_t at = 0;
    while (at < frame.size()) {
        const std::string_view rest = frame.substr(at);
        std::string_view line;
        if (const std::size_t used = short_line(rest, line)) {
            on_line(line);
            at += used;
            continue;
        }
        google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(rest.data()),
                                                     static_cast<int>(rest.size()));
        const std::uint32_t tag = input.ReadTag();
        // 0 is no tag (or a broken varint); an end-group here ends nothing.
        if (tag == 0 || WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_END_GROUP)
            return false;
        if (WireFormatLite::GetTagFieldNumber(tag) == mq::ServerMessage::kDataFieldNumber &&
            WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            // A tag as the generated parser reads one: at most five bytes
            // (the stream alone takes ten).
            if (input.CurrentPosition() > 5)
                return false;
            std::uint32_t length = 0;
            const auto before = static_cast<std::size_t>(input.CurrentPosition());
            if (!input.ReadVarint32(&length))
                return false;
            const auto start = static_cast<std::size_t>(input.CurrentPosition());
            // A length as the generated parser reads one: at most five
            // bytes, the fifth below 8 (the stream alone takes ten).
            if (start - before > 5 || (start - before == 5 && static_cast<unsigned char>(rest[start - 1]) >= 8))
                return false;
            if (length > rest.size() - start)
                return false;
            on_line(rest.substr(start, length));
            at += start + length;
            continue;
        }
        if (!WireFormatLite::SkipField(&input, tag))
            return false;
        const auto used = static_cast<std::size_t>(input.CurrentPosition());
        on_other(rest.substr(0, used));
        at += used;
    }
    return true;
}

} // namespace

bool count_lines(std::string_view frame, std::size_t& count)
{
    count = 0;
    return walk_fields(
        frame, [&count](std::string_view) { ++count; }, [](std::string_view) {});
}

bool parse_reply(std::string_view frame, reply_t& reply, std::size_t count)
{
    reply.lines.clear();
    // Reserved first, so that the views take what they need and no more:
    // an answer of millions of short lines would otherwise leave up to
    // twice that in spare capacity.
    reply.lines.reserve(count);
    // The other fields, byte for byte, for the generated parser.
    std::string head;
    if (!walk_fields(
            frame, [&reply](std::string_view line) { reply.lines.push_back(line); },
            [&head](std::string_view bytes) { head.append(bytes); }))
        return false;
    return reply.head.ParsePartialFromArray(head.data(), static_cast<int>(head.size())) && reply.head.IsInitialized();
}

bool parse_reply(std::string_view frame, reply_t& reply)
{
    std::size_t count = 0;
    return count_lines(frame, count) && parse_reply(frame, reply, count);
}

bool parse_head(std::string_view frame, mq::ServerMessage& head)
{
    std::string bytes;
    if (!walk_fields(
            frame, [](std::string_view) {}, [&bytes](std::string_view other) { bytes.append(other); }))
        return false;
    return head.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) && head.IsInitialized();
}

} // namespace qd::melvid
