// `message_t` over a mimetic part tree parsed from the received text.
// Made only by qd::mime::parse, always inside a std::shared_ptr (entities
// take shared ownership of their message).
#pragma once
#include "mime/errors.h"
#include "mime/message.h"
#include <mimetic/mimeentity.h>
#include <cstdint>

namespace qd::mime {

class mimetic_entity_t;

class mimetic_message_t final : public message_t, public std::enable_shared_from_this<mimetic_message_t> {
public:
    // Content-Transfer-Encoding named in the image parts of a report.
    static constexpr const char* transfer_encoding_ = "base64";

    mimetic_message_t(const char* data, std::size_t size);
    ~mimetic_message_t() override;

    std::string message_id() const override;
    bool body_equals(const message_t* other) const override;
    entity_ptr root() override;
    void for_each_entity(unsigned max_depth, const std::function<void(const entity_ptr&)>& fn) override;
    void for_each_field(const std::function<void(field_t&)>& fn) override;
    bool read_fields(const std::function<bool(const field_t&)>& fn) override;
    void read_field(std::size_t position, const std::function<void(const field_t&)>& fn) override;
    void add_field(std::string name, std::string text) override;
    std::pair<field_iterator_t, field_iterator_t> fields() override;
    bool find_entity(unsigned max_depth, const std::function<bool(const entity_ptr&)>& fn) override;
    void add_attachment(std::string type, std::string subtype, std::string filename, std::string data) override;
    void add_summary(std::string text, std::string html, std::vector<image_t> images) override;
    void replace_with_summary(std::string text, std::string html, std::vector<image_t> images) override;
    std::string str() const override;
    void write(const std::function<void(std::string_view)>& sink) const override;

    const mimetic::MimeEntity& top() const { return top_; }

    // A walk reached content that a parser bound left unparsed: the walk
    // ends as at its depth limit (the first time for this message with a
    // Warning naming the bound), so that nothing unread counts as checked.
    [[noreturn]] void parser_bound_reached(parser_bound_t bound) const;
    // Counts the calls that may change a header or the tree (through the
    // message or one of its entities), for what entities keep of their
    // header to tell whether it may be out of date.
    std::uint64_t changes() const { return changes_; }
    void changing() { ++changes_; }

private:
    bool walk(const std::shared_ptr<mimetic_entity_t>& e, unsigned depth, bool search,
              const std::function<bool(const entity_ptr&)>& fn);
    // true when a new top container was made
    bool make_top_multipart_mixed();

    // The received text ended its lines with bare LF (it holds no CR):
    // the written text then does too.
    bool bare_lf_ = false;
    // Its first line ends with a bare LF: the writer's own line ends do.
    bool lf_lines_ = false;
    std::size_t received_size_ = 0;
    mutable bool bound_logged_ = false;
    std::uint64_t changes_ = 0;
    mimetic::MimeEntity top_;
};

} // namespace qd::mime
