// A MelviD reply frame read the way `mq::ServerMessage` parses it, except
// that the answer lines (`data`, field 3) are not copied: they stay views
// into the frame, so an answer of many lines costs little more than the
// frame itself (the views are counted first and take no spare room).
// Everything else of the frame (tag, serial, error, unknown
// fields) goes through the generated parser, so its rules hold unchanged.
#pragma once

#include "clients/melvid/ipc.h"

#include "melvid_client_ipc.pb.h"

#include <string_view>

namespace qd::melvid {

struct reply_t {
    // The frame without its answer lines.
    mq::ServerMessage head;
    // Views into the frame, in their order.
    lines_t lines;
};

// False when the frame would not parse as an `mq::ServerMessage` or lacks
// a required field; `reply` is then unspecified.
bool parse_reply(std::string_view frame, reply_t& reply);

// The same in steps, so that the room the views take can be granted
// between them: the number of answer lines (false when the frame is no
// protobuf message), then the reply with room for `count` views, or only
// the frame without its lines (its serial, when the views are refused).
bool count_lines(std::string_view frame, std::size_t& count);
bool parse_reply(std::string_view frame, reply_t& reply, std::size_t count);
bool parse_head(std::string_view frame, mq::ServerMessage& head);

} // namespace qd::melvid
