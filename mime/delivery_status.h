// A delivery report (message/delivery-status, RFC 3464) is a list of header
// blocks: the one about the message and one per recipient, each ended by
// an empty line. Readers list every block as a part of its own, holding
// the block's fields; so does the model: each block becomes a child part
// of the report, while the report keeps its text, which the body rules
// read and the writer writes back as received (its children are never
// written).
#pragma once
#include <mimetic/mimeentity.h>
#include <cstddef>
#include <string_view>
#include <vector>

namespace qd::mime {

// The blocks of a report's text as readers split it: the lines up to an
// empty line (LF or CR LF alone) form a block; the empty line after it is
// dropped, and a further empty line starts an empty block. There is always
// at least one block (an empty text gives one empty block). The split
// stops after `max_blocks` + 1 blocks (more than the caller takes).
std::vector<std::string_view> delivery_status_blocks(std::string_view text, std::size_t max_blocks);

// Gives every delivery report in the tree below `top` its blocks as child
// parts, at most `max_blocks` in all: a report past that count gets none
// and is marked cut, so that a walk reaching it ends with the scan limit.
void read_delivery_reports(mimetic::MimeEntity& top, std::size_t max_blocks);

} // namespace qd::mime
