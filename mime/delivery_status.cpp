#include "mime/delivery_status.h"
#include "mime/mimetic_field.h"
#include <mimetic/contenttype.h>
#include <mimetic/parser/itparser.h>
#include <boost/container/small_vector.hpp>

namespace qd::mime {

namespace {

bool is_delivery_report(const mimetic::MimeEntity& node)
{
    const mimetic::ContentType* ct = find_content_type(node.header());
    return ct && iequals(ct->type(), "message") && iequals(ct->subtype(), "delivery-status");
}

// The length of the line starting at `at`, its line end included.
std::size_t line_length(std::string_view text, std::size_t at)
{
    const std::size_t lf = text.find('\n', at);
    return lf == std::string_view::npos ? text.size() - at : lf + 1 - at;
}

bool is_empty_line(std::string_view line) { return line == "\n" || line == "\r\n"; }

} // namespace

std::vector<std::string_view> delivery_status_blocks(std::string_view text, std::size_t max_blocks)
{
    std::vector<std::string_view> blocks;
    std::size_t at = 0;
    while (blocks.size() <= max_blocks) {
        const std::size_t start = at;
        std::size_t length = 0;
        while (at < text.size() && !is_empty_line(text.substr(at, length = line_length(text, at))))
            at += length;
        blocks.push_back(text.substr(start, at - start));
        if (at < text.size())
            at += length; // the empty line that ends the block
        if (at >= text.size())
            break;
    }
    return blocks;
}

void read_delivery_reports(mimetic::MimeEntity& top, std::size_t max_blocks)
{
    // An explicit stack: the tree may be as deep as the parser allows (a
    // usual message's fits in place, no allocation).
    boost::container::small_vector<mimetic::MimeEntity*, 16> pending{&top};
    std::size_t blocks_made = 0;
    while (!pending.empty()) {
        mimetic::MimeEntity* node = pending.back();
        pending.pop_back();
        mimetic::Body& body = node->body();
        // in text order, so that the bound leaves the later reports unread
        for (auto part = body.parts().rbegin(); part != body.parts().rend(); ++part)
            pending.push_back(*part);
        if (!body.parts().empty() || body.opaque() || body.tooDeep() || !is_delivery_report(*node))
            continue;
        const std::string_view text(body);
        const std::vector<std::string_view> blocks = delivery_status_blocks(text, max_blocks - blocks_made);
        if (blocks_made + blocks.size() > max_blocks) {
            body.cut(true);
            continue;
        }
        blocks_made += blocks.size();
        for (const std::string_view block : blocks) {
            auto* part = new mimetic::MimeEntity();
            body.parts().push_back(part);
            part->load(block.data(), block.data() + block.size());
        }
        // a block may be a report itself (its text is then empty, or
        // starts at a line that is no field: it holds no deeper report)
        for (auto part = body.parts().rbegin(); part != body.parts().rend(); ++part)
            pending.push_back(*part);
    }
}

} // namespace qd::mime
