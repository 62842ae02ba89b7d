// The operator tool's pieces; see client_tool.h.
#include "frontends/native/client_tool.h"

#include "framework/error.h"
#include "framework/fd.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qd::client::tool {

namespace {

class collecting_error_t final : public google::protobuf::io::ErrorCollector {
public:
    void AddError(int line, int column, const std::string& message) override
    {
        // Later errors often only follow from the first, so they are dropped.
        if (text.empty())
            text = "line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1) + ": " + message;
    }
    std::string text;
};

// An option the operator did not give gets no field, which leaves the choice of its default to the
// daemon.
void add_scan_options(const request_t& request, qd::ClientMessage& m)
{
    if (request.scan_timeout_ms)
        m.set_scan_timeout(*request.scan_timeout_ms);
    if (request.heuristic_analysis)
        m.set_heuristic_analysis(*request.heuristic_analysis);
    if (request.packer_max_level)
        m.set_packer_max_level(*request.packer_max_level);
    if (request.archive_max_level)
        m.set_archive_max_level(*request.archive_max_level);
    if (request.mail_max_level)
        m.set_mail_max_level(*request.mail_max_level);
    if (request.container_max_level)
        m.set_container_max_level(*request.container_max_level);
    if (request.max_compression_ratio)
        m.set_max_compression_ratio(*request.max_compression_ratio);
}

// Reads the verdict off the first rule alone; rules behind it have no influence.
std::string verdict_of(const qz::RuleSet& rule_set)
{
    if (rule_set.rule_size() == 0)
        return "none";
    // A head rule that still has conditions decided nothing, whatever its
    // action would be.
    if (rule_set.rule(0).condition_size() > 0)
        return "undecided";
    const qz::RuleAction& action = rule_set.rule(0).action();
    // The name comes from the message's descriptor, so an action added to the schema is shown
    // without a change here. A rule with no action set gives "none".
    const auto* oneof = action.GetDescriptor()->FindOneofByName("action");
    const auto* field = oneof ? action.GetReflection()->GetOneofFieldDescriptor(action, oneof) : nullptr;
    return field ? field->name() : "none";
}

std::string text_format(const google::protobuf::Message& message)
{
    std::string out;
    google::protobuf::TextFormat::PrintToString(message, &out);
    return out;
}

} // namespace

// Splits one request into CHECK frames: the envelope goes into the first, the text is spread over
// all, and the rule set with its options goes into the last, because it starts the processing.
// With a chunk size of 2, "abcde" becomes "ab", "cd" and "e"; a short message needs one frame for
// everything.
std::vector<qd::ClientMessage> build_frames(const request_t& request)
{
    // A chunk size of 0 has to be replaced: the loop below would never advance with it.
    const std::size_t chunk = request.chunk_size ? request.chunk_size : default_chunk_size;
    std::vector<qd::ClientMessage> frames;
    auto next = [&] {
        qd::ClientMessage& m = frames.emplace_back();
        m.set_tag(qd::ClientMessage::CHECK);
        m.set_serial(request.serial);
        return &m;
    };
    // The pointer is good only until the next frame is added, since the vector may then move its
    // elements. So the envelope is filled in completely before the loop.
    qd::ClientMessage* first = next();
    if (request.client_address)
        *first->mutable_socket() = *request.client_address;
    if (request.helo)
        first->set_helostring(*request.helo);
    if (request.mail_from)
        first->set_envelope_from(*request.mail_from);
    for (const auto& rcpt : request.rcpt_to)
        first->add_envelope_rcpt(rcpt);
    // The daemon creates a request only from a frame with a field: an empty
    // message still goes as an empty data piece.
    std::size_t at = 0;
    qd::ClientMessage* last = first;
    do {
        const std::size_t n = std::min(chunk, request.message.size() - at);
        // The first piece goes into the envelope's frame; each later one opens its own.
        if (at > 0)
            last = next();
        last->set_data(request.message.substr(at, n));
        at += n;
    } while (at < request.message.size());
    *last->mutable_rule_set() = request.rule_set;
    // Belongs beside the rule set: the client ignores the flag in any other frame.
    if (request.block_unchecked)
        last->set_block_unchecked(true);
    add_scan_options(request, *last);
    return frames;
}

// Throws with the position of the first error, or with a plain "parse error" when the parser
// recorded none.
qz::RuleSet parse_rule_set(const std::string& text)
{
    google::protobuf::TextFormat::Parser parser;
    collecting_error_t errors;
    parser.RecordErrorsTo(&errors);
    qz::RuleSet rule_set;
    if (!parser.ParseFromString(text, &rule_set))
        throw std::runtime_error("bad rule set: " + (errors.text.empty() ? std::string("parse error") : errors.text));
    return rule_set;
}

void send_frame(int fd, const google::protobuf::MessageLite& message)
{
    // This call also stores the sizes that the serialization below uses, so the message must not
    // change in between.
    const std::size_t n = message.ByteSizeLong();
    if (n > max_reply_size)
        cf_throw_error(qz::EC_BAD_MESSAGE_SIZE, "send");
    std::string frame(4 + n, '\0');
    const auto size = static_cast<std::uint32_t>(n);
    // The length goes out with its lowest byte first: 258 becomes 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<char>(size >> (8 * i));
    message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(&frame[4]));
    write_exact(fd, frame.data(), frame.size());
}

qd::ServerMessage receive_reply(int fd, std::uint32_t serial)
{
    unsigned char header[4];
    read_exact(fd, header, sizeof header);
    // Each byte is widened before its shift; a plain byte would become a signed int, and 128 or
    // more shifted by 24 would overflow it.
    const std::uint32_t n = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 | std::uint32_t(header[2]) << 16 |
                            std::uint32_t(header[3]) << 24;
    // Checked before the buffer is allocated, so a bad length cannot ask for gigabytes.
    if (n == 0 || n > max_reply_size)
        cf_throw_error(qz::EC_BAD_MESSAGE_SIZE, "reply");
    std::string body(n, '\0');
    read_exact(fd, body.data(), n);
    qd::ServerMessage reply;
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(body.data()),
                                                 static_cast<int>(body.size()));
    // Replaces protobuf's default nesting limit and must be set before parsing starts.
    input.SetRecursionLimit(reply_recursion_limit);
    // A parse may succeed and yet stop before the end of the body; the second test rejects that.
    if (!reply.ParseFromCodedStream(&input) || !input.ConsumedEntireMessage())
        cf_throw_error(qz::EC_BAD_MESSAGE_FORMAT, "reply");
    if (reply.serial() != serial)
        throw std::runtime_error("reply for serial " + std::to_string(reply.serial()) + ", expected " +
                                 std::to_string(serial));
    return reply;
}

int connect_local(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills the whole field is refused too, because the zeroed address must keep a
    // terminating null byte.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.data(), path.size());
    // The holder closes the socket if connecting throws.
    fd_holder_t fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        cf_throw_errno("socket");
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        cf_throw_errno("connect");
    // From here on the caller owns the descriptor and has to close it.
    return fd.release();
}

std::string format_reply(const qd::ServerMessage& reply)
{
    std::ostringstream out;
    if (reply.tag() == qd::ServerMessage::ALARM) {
        out << "ALARM serial=" << reply.serial() << "\n";
        // The code is a plain number and may be one this build does not know, so it is tested
        // before it is turned into a name; the number is printed in either case.
        const int code = reply.error().code();
        out << "error: " << (qz::ErrorCode_IsValid(code) ? qz::ErrorCode_Name(qz::ErrorCode(code)) : "unknown") << " ("
            << code << "): " << reply.error().what() << "\n";
        return out.str();
    }
    out << "READY serial=" << reply.serial() << "\n";
    out << "verdict: " << verdict_of(reply.rule_set()) << "\n";
    out << "message: "
        << (reply.has_data() ? "changed, " + std::to_string(reply.data().size()) + " bytes" : std::string("unchanged"))
        << "\n";
    out << "rule_set {\n" << text_format(reply.rule_set()) << "}\n";
    out << "mime_scan_report {\n" << text_format(reply.mime_scan_report()) << "}\n";
    return out.str();
}

// Tells whether the request was answered, not what was decided: a READY gives 0 whatever its
// verdict.
int exit_status(const qd::ServerMessage& reply) { return reply.tag() == qd::ServerMessage::READY ? 0 : 1; }

} // namespace qd::client::tool
