// MelviD reply frames without a copy per answer line; see reply_parse.h.
#include "clients/melvid/reply_parse.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <string>

namespace qd::melvid {

bool parse_reply(std::string_view frame, reply_t& reply)
{
    using google::protobuf::internal::WireFormatLite;
    reply.lines.clear();
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(frame.data()),
                                                 static_cast<int>(frame.size()));
    // The other fields, byte for byte, for the generated parser.
    std::string head;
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
            reply.lines.emplace_back(frame.data() + at, length);
            input.Skip(static_cast<int>(length));
            continue;
        }
        if (!WireFormatLite::SkipField(&input, tag))
            return false;
        head.append(frame.data() + start, static_cast<std::size_t>(input.CurrentPosition() - start));
    }
    return reply.head.ParsePartialFromArray(head.data(), static_cast<int>(head.size())) && reply.head.IsInitialized();
}

} // namespace qd::melvid
