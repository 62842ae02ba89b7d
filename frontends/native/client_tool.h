// The pieces of the operator tool `quild-client`: building a native request
// from a message and a rule set, exchanging it over a connected local
// socket with blocking I/O, and printing the reply.
//
// A request is sent as several CHECK frames: the envelope and the first
// piece of text, further pieces of at most `chunk_size` bytes, and the rule
// set with the scan options in the last frame. The reply frame is read with
// its length checked against the 64 MiB frame limit before anything is
// allocated; a reply for another serial, a bad length or an early end of
// file throws.
#pragma once

#include "quild_client_ipc.pb.h"
#include "rules.pb.h"
#include "socket.pb.h"

#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qd::client::tool {

// Message files larger than one request may hold are refused before sending.
constexpr std::uint64_t max_message_size = 64u * 1024 * 1024;
constexpr std::uint32_t max_reply_size = 64u * 1024 * 1024;
// A scan report nests one part report per MIME level, and the daemon reads
// messages up to 128 levels deep (a few more for its own report parts):
// deeper than protobuf's default of 100, well within the stack.
constexpr int reply_recursion_limit = 512;
constexpr std::size_t default_chunk_size = 1024 * 1024;

struct request_t {
    std::uint32_t serial = 1;
    std::string message;
    qz::RuleSet rule_set;
    boost::optional<qz::IPSocket> client_address;
    boost::optional<std::string> helo;
    boost::optional<std::string> mail_from;
    std::vector<std::string> rcpt_to;
    bool block_unchecked = false;
    boost::optional<std::uint32_t> scan_timeout_ms;
    boost::optional<bool> heuristic_analysis;
    boost::optional<std::uint32_t> packer_max_level;
    boost::optional<std::uint32_t> archive_max_level;
    boost::optional<std::uint32_t> mail_max_level;
    boost::optional<std::uint32_t> container_max_level;
    boost::optional<std::uint32_t> max_compression_ratio;
    std::size_t chunk_size = default_chunk_size;
};

// The CHECK frames of `request`, in sending order (at least one).
std::vector<qd::ClientMessage> build_frames(const request_t& request);

// A text-format `qz.RuleSet`; a syntax error throws std::runtime_error with
// the parser's line and column.
qz::RuleSet parse_rule_set(const std::string& text);

// Blocking framed I/O on a connected stream socket descriptor.
void send_frame(int fd, const google::protobuf::MessageLite& message);
qd::ServerMessage receive_reply(int fd, std::uint32_t serial);

// Connects to the local stream socket at `path`; throws on failure.
int connect_local(const std::string& path);

// "READY", the verdict (the head rule's action, "undecided" while the head rule
// still has conditions, or "none"), the rule set and
// the report in text format; or "ALARM" and the error.
std::string format_reply(const qd::ServerMessage& reply);
// 0 for READY, 1 for ALARM.
int exit_status(const qd::ServerMessage& reply);

} // namespace qd::client::tool
