// MelviD reply frames without a copy per answer line; see reply_parse.h.
#include "clients/melvid/reply_parse.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <string>

namespace qd::melvid {

namespace {

// Walks the fields of `frame`: `on_line` gets each answer line (field 3,
// length-delimited), `on_other` the bytes of every other field. False on a
// frame that is no protobuf message.
template <typename line_fn, typename other_fn>
bool walk_fields(std::string_view frame, const line_fn& on_line, const other_fn& on_other)
{
    using google::protobuf::internal::WireFormatLite;
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(frame.data()),
                                                 static_cast<int>(frame.size()));
    const std::size_t size = frame.size();
    while (static_cast<std::size_t>(input.CurrentPosition()) < size) {
        const int start = input.CurrentPosition();
        const std::uint32_t tag = input.ReadTag();
        // 0 is no tag (or a broken varint); an end-group here ends nothing.
        if (tag == 0 || WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_END_GROUP)
            return false;
        if (WireFormatLite::GetTagFieldNumber(tag) == mq::ServerMessage::kDataFieldNumber &&
            WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            std::uint32_t length = 0;
            if (!input.ReadVarint32(&length))
                return false;
            const auto at = static_cast<std::size_t>(input.CurrentPosition());
            if (length > size - at)
                return false;
            on_line(frame.substr(at, length));
            input.Skip(static_cast<int>(length));
            continue;
        }
        if (!WireFormatLite::SkipField(&input, tag))
            return false;
        on_other(
            frame.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(input.CurrentPosition() - start)));
    }
    return true;
}

} // namespace

bool parse_reply(std::string_view frame, reply_t& reply)
{
    reply.lines.clear();
    // Counted first, so that the views take what they need and no more:
    // an answer of millions of short lines would otherwise leave up to
    // twice that in spare capacity.
    std::size_t count = 0;
    if (!walk_fields(
            frame, [&count](std::string_view) { ++count; }, [](std::string_view) {}))
        return false;
    reply.lines.reserve(count);
    // The other fields, byte for byte, for the generated parser.
    std::string head;
    walk_fields(
        frame, [&reply](std::string_view line) { reply.lines.push_back(line); },
        [&head](std::string_view bytes) { head.append(bytes); });
    return reply.head.ParsePartialFromArray(head.data(), static_cast<int>(head.size())) && reply.head.IsInitialized();
}

} // namespace qd::melvid
