// The daemon's view of a parsed mail message: a message, its MIME entities
// (parts, addressed by dotted ids "1", "1.1", ...), their header fields and
// the human-readable text parts of field values. The MIME library stays
// behind these interfaces (implementations in mimetic_*.h).
//
// Parsing never fails. Entity and field objects are views into the parsed
// tree: an entity handle keeps its message alive, but views must not be
// used after the part they stand for was removed, and field views not
// after fields were added to or removed from their header.
#pragma once
#include "mime/iterator.h"
#include <boost/optional.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qd::mime {

class field_t {
public:
    // One human-readable piece of a field value (a display name, an
    // unstructured text, a group name); written back through set_text.
    class text_part_t {
    public:
        virtual std::string id() const = 0;
        virtual std::string text() const = 0;
        virtual void set_text(std::string text) const = 0;

    protected:
        ~text_part_t() = default;
    };

    virtual ~field_t() = default;
    virtual std::string id() const = 0;
    virtual std::string name() const = 0;
    virtual std::string lower_name() const = 0;
    // name().size() without a copy of the name.
    virtual std::size_t name_size() const = 0;
    // Wire form: the received text while unchanged, else re-serialised.
    virtual std::string value() const = 0;
    // Readable form (encoded words decoded to UTF-8).
    virtual std::string text() const = 0;
    virtual void set_value(std::string wire) = 0;
    virtual void set_text(std::string text) = 0;
    virtual void for_each_text_part(const std::function<void(const text_part_t&)>& fn) const = 0;
};

using field_iterator_t = qd::utils::iterator_t<std::unique_ptr<field_t>, std::unique_ptr<field_t>>;

// A part's Content-Type as the readers of its text take it, worked out
// from the header once.
struct content_type_t {
    // The header has a Content-Type field.
    bool present = false;
    // Lower-cased, as entity_t::type() and subtype() give them.
    std::string type;
    std::string subtype;
    // The value of the first "charset" parameter (its name in any case),
    // as received.
    std::optional<std::string> charset;
};

class entity_t {
public:
    entity_t() = default;
    entity_t(const entity_t&) = delete;
    entity_t& operator=(const entity_t&) = delete;
    virtual ~entity_t() = default;

    virtual std::string id() const = 0;
    // The Content-Disposition file name, else the Content-ID, else the id.
    virtual std::string name() const = 0;
    // The Content-Disposition file name, else the Content-Type name.
    virtual std::string filename() const = 0;
    // Every file name the part carries, as a reader may save it under any
    // of them: the file names of every Content-Disposition field and the
    // names of every Content-Type field, in header order; empty ones and
    // repeats left out.
    virtual std::vector<std::string> file_names() const = 0;
    virtual std::string type() const = 0;
    virtual std::string subtype() const = 0;
    virtual bool has_content_type() const = 0;
    // type(), subtype(), has_content_type() and the charset in one, kept
    // on the part until the message changes.
    virtual const content_type_t& content_type() const = 0;
    virtual bool body_empty() const = 0;
    virtual bool has_no_parts() const = 0;
    virtual bool is_text() const = 0;
    virtual bool is_only_part() const = 0;
    virtual bool is_root() const = 0;
    // Content-Disposition "attachment" or "inline", or a file name (from
    // either field) whatever the disposition.
    virtual bool is_attachment() const = 0;
    virtual boost::optional<std::string> header_value(std::string name) const = 0;
    // Stops at the first call that returns true. Having visited every field
    // of a header that the parser's field bound cut, throws as a walk does
    // at its depth limit.
    virtual bool for_each_field(const std::function<bool(const field_t&)>& fn) const = 0;
    virtual bool for_each_content_type_param(
        const std::function<bool(const std::string& name, const std::string& value)>& fn) const = 0;
    // Decoded by the entity's current Content-Transfer-Encoding.
    virtual std::string body() const = 0;
    // The same without a copy where the transfer encoding leaves the body
    // as stored (none, 7bit, 8bit, binary or an unknown one): a view of the
    // stored bytes, valid while the message lives unchanged. Nothing for
    // base64 and quoted-printable, which only body() decodes.
    virtual std::optional<std::string_view> stored_body() const = 0;
    // body() in pieces, in order, for a reader that consumes as it goes:
    // the stored bytes at once where the encoding leaves them as stored,
    // Base64 a bounded slice at a time, anything else decoded whole. The
    // pieces live until `sink` returns.
    virtual void decode_body(const std::function<void(std::string_view)>& sink) const = 0;
    // Bytes of the body as stored (before decoding): at least what body()
    // gives, for a reader sizing its buffers.
    virtual std::size_t stored_size() const = 0;
    // Replaces the entity by a text/plain UTF-8 part holding `text`.
    virtual void set_text(std::string text) = 0;
    // Removes the entity, and containers left empty by that, up the tree.
    virtual void remove() = 0;
    // Replaces the body by `data`, written in Base64.
    virtual void set_body(std::string data) = 0;
    virtual std::string str() const = 0;
};

// One inline image of a report (see add_summary).
struct image_t {
    std::string content_id; // written as is into Content-ID
    std::string subtype;    // image/<subtype>
    std::string filename;   // Content-Disposition filename
    std::string data;       // already Base64, written as is
};

class message_t {
public:
    using entity_ptr = std::shared_ptr<entity_t>;

    message_t() = default;
    message_t(const message_t&) = delete;
    message_t& operator=(const message_t&) = delete;
    virtual ~message_t() = default;

    virtual std::string message_id() const = 0;
    // Bodies and part headers equal (the top header is not compared).
    virtual bool body_equals(const message_t* other) const = 0;
    virtual entity_ptr root() = 0;
    // Depth-first walks, parent first; throw boost::system::system_error
    // (EC_SCAN_LIMIT_REACHED, "mime") when the tree is deeper than max_depth,
    // and after an entity whose parts or header lines the parser's entity or
    // field bound left unparsed.
    virtual void for_each_entity(unsigned max_depth, const std::function<void(const entity_ptr&)>& fn) = 0;
    virtual void for_each_field(const std::function<void(field_t&)>& fn) = 0;
    // The top-level fields for reading, as root()->for_each_field visits
    // them (the same ids, the stop at the first true, the throw past the
    // parser's field bound) without making the entity or counting a change.
    virtual bool read_fields(const std::function<bool(const field_t&)>& fn) = 0;
    // The top-level field at `position` (from 0) as read_fields visits it
    // (its id position + 1), without a walk to it; nothing past the end.
    virtual void read_field(std::size_t position, const std::function<void(const field_t&)>& fn) = 0;
    virtual void add_field(std::string name, std::string text) = 0;
    virtual std::pair<field_iterator_t, field_iterator_t> fields() = 0;
    virtual bool find_entity(unsigned max_depth, const std::function<bool(const entity_ptr&)>& fn) = 0;
    virtual void add_attachment(std::string type, std::string subtype, std::string filename, std::string data) = 0;
    virtual void add_summary(std::string text, std::string html, std::vector<image_t> images) = 0;
    virtual void replace_with_summary(std::string text, std::string html, std::vector<image_t> images) = 0;
    virtual std::string str() const = 0;
    // str() in pieces of at most 64 KiB, in order, for a reader that
    // consumes as it goes; the pieces live until `sink` returns.
    virtual void write(const std::function<void(std::string_view)>& sink) const = 0;
};

// Parses a message; the tree holds copies, the buffer may go afterwards.
std::shared_ptr<message_t> parse(const char* data, std::size_t size);

} // namespace qd::mime
