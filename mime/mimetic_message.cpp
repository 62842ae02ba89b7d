/*
 * Loads a mail into a mimetic tree, walks its entities and fields, compares bodies and writes it
 * back. The constructor notes the line ends of the received bytes, and write() adapts its output
 * to them. Entities are built afresh for a walk and share ownership of the message, so it must
 * itself be held by a shared_ptr, as parse() arranges. Methods that hand out writable fields call
 * changing() first, while the read-only ones do not. Where parsing stopped at a bound, a search
 * without a match ends in parser_bound_reached() rather than as a complete one.
 */
#include "mime/mimetic_message.h"
#include "mime/delivery_status.h"
#include "mime/errors.h"
#include "mime/mimetic_entity.h"
#include "mime/mimetic_field.h"
#include <mimetic/parser/itparser.h>
#include <mimetic/utils.h>
#include <array>
#include <cstring>
#include <ostream>
#include <streambuf>

namespace qd::mime {

std::shared_ptr<message_t> parse(const char* data, std::size_t size)
{
    return std::make_shared<mimetic_message_t>(data, size);
}

mimetic_message_t::mimetic_message_t(const char* data, std::size_t size)
    : bare_lf_(size > 0 && std::memchr(data, '\r', size) == nullptr && std::memchr(data, '\n', size) != nullptr),
      received_size_(size)
{
    const void* lf = std::memchr(data, '\n', size);
    // Just the first line end is looked at here, while bare_lf_ needs the whole text free of CR:
    // "a\nb\r\n" sets lf_lines_ but not bare_lf_. Testing lf == data first avoids reading before
    // the buffer.
    lf_lines_ = lf && (lf == data || static_cast<const char*>(lf)[-1] != '\r');
    top_.load(data, data + size);
    read_delivery_reports(top_, mimetic::max_entity_count);
}

mimetic_message_t::~mimetic_message_t() = default;

std::string mimetic_message_t::message_id() const
{
    // A Message-ID value reads as its wire form: taken as it is, the
    // field is not parsed for it.
    const mimetic::Field* f = find_field(top_.header(), "Message-ID");
    return f ? f->value() : std::string();
}

// The entity has no position, so remove() on it leaves the tree alone, and its id is empty, unlike
// the "1" that walks start from.
message_t::entity_ptr mimetic_message_t::root()
{
    return std::make_shared<mimetic_entity_t>(&top_, nullptr, std::nullopt, std::string(), shared_from_this());
}

// The tree is at most mimetic::max_nesting_depth levels deep (plus the few
// levels of report parts), so the recursion is bounded.
bool mimetic_message_t::walk(const std::shared_ptr<mimetic_entity_t>& e, unsigned depth, bool search,
                             const std::function<bool(const entity_ptr&)>& fn)
{
    // Tested before `fn` sees the entity: with a depth of 1 the top is visited and its first child
    // ends the walk.
    if (depth == 0)
        throw_scan_limit_reached();
    mimetic::MimeEntity* node = e->node();
    entity_ptr as_entity = e;
    // A search passes over entities with an empty body and ends at the first true; a plain walk
    // also visits those that have just a header.
    if (search) {
        if (!e->body_empty() && fn(as_entity))
            return true;
    } else if (!node->body().empty() || !node->header().empty()) {
        fn(as_entity);
    }
    mimetic::MimeEntityList& parts = node->body().parts();
    unsigned n = 0;
    for (auto it = parts.begin(); it != parts.end(); ++it) {
        auto child =
            std::make_shared<mimetic_entity_t>(*it, e, it, e->id() + "." + std::to_string(++n), shared_from_this());
        if (walk(child, depth - 1, search, fn) && search)
            return true;
    }
    // Checked after the children, so a match among the parsed parts still counts. The marks are
    // read from the node at this point, after `fn` may have cleared them with set_body() or
    // set_text().
    if (node->body().cut())
        parser_bound_reached(parser_bound_t::entities);
    if (node->body().tooDeep())
        parser_bound_reached(parser_bound_t::levels);
    if (node->headerCut())
        parser_bound_reached(parser_bound_t::fields);
    return false;
}

void mimetic_message_t::parser_bound_reached(parser_bound_t bound) const
{
    // One log entry per message, for the first bound met; the scan is ended each time.
    if (!bound_logged_) {
        bound_logged_ = true;
        log_parser_bound(bound);
    }
    throw_scan_limit_reached();
}

void mimetic_message_t::for_each_entity(unsigned max_depth, const std::function<void(const entity_ptr&)>& fn)
{
    auto top = std::make_shared<mimetic_entity_t>(&top_, nullptr, std::nullopt, "1", shared_from_this());
    walk(top, max_depth, false, [&fn](const entity_ptr& e) {
        fn(e);
        return false;
    });
}

bool mimetic_message_t::find_entity(unsigned max_depth, const std::function<bool(const entity_ptr&)>& fn)
{
    auto top = std::make_shared<mimetic_entity_t>(&top_, nullptr, std::nullopt, "1", shared_from_this());
    return walk(top, max_depth, true, fn);
}

void mimetic_message_t::for_each_field(const std::function<void(field_t&)>& fn)
{
    changing();
    unsigned n = 0;
    for (auto& f : top_.header()) {
        mimetic_field_t view(&f, std::to_string(++n));
        fn(view);
    }
}

bool mimetic_message_t::read_fields(const std::function<bool(const field_t&)>& fn)
{
    if (visit_fields(top_.header(), fn))
        return true;
    if (top_.headerCut())
        parser_bound_reached(parser_bound_t::fields);
    return false;
}

// `position` counts from 0 and the view's id from 1; past the end `fn` is not called.
void mimetic_message_t::read_field(std::size_t position, const std::function<void(const field_t&)>& fn)
{
    mimetic::Header& h = top_.header();
    if (position >= h.size())
        return;
    const mimetic_field_t view(&h[position], std::to_string(position + 1));
    fn(view);
}

// Appends without looking for a field of the same name, so a repeated call adds a second one.
void mimetic_message_t::add_field(std::string name, std::string text)
{
    changing();
    mimetic::Header& h = top_.header();
    auto it = h.insert(h.end(), mimetic::Field());
    it->name(name);
    it->text(text);
}

std::pair<field_iterator_t, field_iterator_t> mimetic_message_t::fields()
{
    changing();
    return make_field_range(top_.header());
}

namespace {

// What the writer writes, handed on in pieces of at most 64 KiB; for a
// message that came with bare LF line ends, every CR LF the writer makes
// becomes LF (a CR at the end of a piece waits for the next byte).
class piece_writer_t final : public std::streambuf {
public:
    piece_writer_t(const std::function<void(std::string_view)>& sink, bool bare_lf) : sink_(sink), bare_lf_(bare_lf)
    {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }

    // Must be called after the last write: nothing else hands on what is left in the buffer, or a
    // CR held back at the very end.
    void finish()
    {
        emit();
        if (pending_cr_)
            sink_("\r");
        pending_cr_ = false;
    }

protected:
    int_type overflow(int_type c) override
    {
        emit();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

private:
    void emit()
    {
        // The size is taken before setp() resets the pointers; the bytes themselves stay in place
        // for the sink.
        const std::size_t size = static_cast<std::size_t>(pptr() - pbase());
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        if (size == 0)
            return;
        if (!bare_lf_) {
            sink_(std::string_view(buffer_.data(), size));
            return;
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const char c = buffer_[i];
            if (pending_cr_ && c != '\n')
                buffer_[kept++] = '\r';
            pending_cr_ = c == '\r';
            if (!pending_cr_)
                buffer_[kept++] = c;
        }
        sink_(std::string_view(buffer_.data(), kept));
    }

    const std::function<void(std::string_view)>& sink_;
    const bool bare_lf_;
    bool pending_cr_ = false;
    std::array<char, 64 * 1024> buffer_;
};

} // namespace

void mimetic_message_t::write(const std::function<void(std::string_view)>& sink) const
{
    piece_writer_t writer(sink, bare_lf_);
    std::ostream os(&writer);
    mimetic::bareLineFeeds(os, lf_lines_);
    os << top_;
    writer.finish();
}

std::string mimetic_message_t::str() const
{
    // Written into one buffer of about the received size: a stream
    // growing by doubling and then copied out held nearly three times the
    // message.
    std::string text;
    // For 640000 bytes received this reserves 640000 + 10000 + 4096 = 654096; longer output still
    // works, by growing.
    text.reserve(received_size_ + received_size_ / 64 + 4096);
    write([&](std::string_view piece) { text += piece; });
    return text;
}

namespace {

// Compares parts in order, with their fields' names and texts in order as well. The header of the
// top node is left out, as just the children's headers are looked at.
bool nodes_equal(const mimetic::MimeEntity& a, const mimetic::MimeEntity& b)
{
    const auto& pa = a.body().parts();
    const auto& pb = b.body().parts();
    if (pa.size() != pb.size())
        return false;
    // A delivery report keeps its text beside the blocks read from it.
    if (pa.empty() || !a.header().contentType().isMultipart())
        if (static_cast<const std::string&>(a.body()) != static_cast<const std::string&>(b.body()))
            return false;
    if (pa.empty())
        return true;
    for (auto ia = pa.begin(), ib = pb.begin(); ia != pa.end(); ++ia, ++ib) {
        const mimetic::Header& ha = (*ia)->header();
        const mimetic::Header& hb = (*ib)->header();
        if (ha.size() != hb.size())
            return false;
        for (auto fa = ha.begin(), fb = hb.begin(); fa != ha.end(); ++fa, ++fb) {
            if (!(fa->name() == std::string(fb->name())) || fa->text() != fb->text())
                return false;
        }
        if (!nodes_equal(**ia, **ib))
            return false;
    }
    return true;
}

} // namespace

bool mimetic_message_t::body_equals(const message_t* other) const
{
    // The cast gives null for a null `other` and for another kind of message, and both count as
    // unequal.
    auto* o = dynamic_cast<const mimetic_message_t*>(other);
    if (!o)
        return false;
    return nodes_equal(top_, o->top_);
}

} // namespace qd::mime
