// `field_t` over one mimetic header field: a short-lived view, valid while
// no field is added to or removed from its header.
#pragma once
#include "mime/message.h"
#include <mimetic/rfc822/field.h>
#include <mimetic/header.h>
#include <mimetic/contenttype.h>
#include <string_view>

namespace qd::mime {

class mimetic_field_t final : public field_t {
public:
    mimetic_field_t(mimetic::Field* field, std::string id) : field_(field), id_(std::move(id)) {}

    std::string id() const override { return id_; }
    std::string name() const override;
    std::string lower_name() const override;
    std::size_t name_size() const override { return field_->name().size(); }
    std::string value() const override;
    std::string text() const override;
    void set_value(std::string wire) override;
    void set_text(std::string text) override;
    void for_each_text_part(const std::function<void(const text_part_t&)>& fn) const override;

private:
    mimetic::Field* field_;
    std::string id_;
};

// Calls `fn` for each field of `header` in order, with a view whose id is
// its position (from 1); true at the first call that returns true.
bool visit_fields(mimetic::Header& header, const std::function<bool(const field_t&)>& fn);

// The first field of `header` named `name` (compared ignoring case, as
// the header looks names up); null without one.
const mimetic::Field* find_field(const mimetic::Header& header, std::string_view name);
// The first Content-Type field's value as Header::contentType() gives it,
// found with one look through the header; null without such a field.
const mimetic::ContentType* find_content_type(const mimetic::Header& header);

// Begin and end iterators over the fields of `header` (ids from 1).
std::pair<field_iterator_t, field_iterator_t> make_field_range(mimetic::Header& header);

// Lower-cased with the default locale.
std::string to_lower(const std::string& s);
bool iequals(std::string_view a, std::string_view b);

} // namespace qd::mime
