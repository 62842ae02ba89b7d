/*
 * Gives a uniform view of the header fields held by mimetic, and the lookups on them. A view holds
 * a pointer to a field in the header, so setting a value or text through it edits the message
 * itself. Views are numbered from 1 whether they come from visit_fields() or from the iterators of
 * make_field_range(), and the text parts within a field extend that number.
 */
#include "mime/mimetic_field.h"
#include <memory>

namespace qd::mime {

namespace {

// The daemon keeps the classic locale, in which only A to Z have a lower
// case; names and tokens of mail are ASCII.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

// Bytes outside A to Z, UTF-8 ones included, pass unchanged, which keeps the length and matches
// what iequals() folds.
std::string to_lower(const std::string& s)
{
    std::string out(s);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

std::string mimetic_field_t::name() const { return std::string(field_->name()); }

// The name as it is held (no copy before the lower-cased one).
std::string mimetic_field_t::lower_name() const { return to_lower(field_->name()); }

std::string mimetic_field_t::value() const { return field_->value(); }

std::string mimetic_field_t::text() const { return field_->text(); }

void mimetic_field_t::set_value(std::string wire) { field_->value(wire); }

void mimetic_field_t::set_text(std::string text) { field_->text(text); }

namespace {

// Refers to the caller's iterator, not to a position of its own: once that iterator moves on, an
// older part would read the next text. It is good just for the call it is passed to.
class text_part_impl_t final : public field_t::text_part_t {
public:
    text_part_impl_t(mimetic::FieldValue::TextIterator& it, std::string id) : it_(it), id_(std::move(id)) {}
    std::string id() const override { return id_; }
    std::string text() const override { return it_.text(); }
    void set_text(std::string text) const override { it_.set_text(text); }

private:
    mimetic::FieldValue::TextIterator& it_;
    std::string id_;
};

} // namespace

// Ids extend the field's own: the second text of field 3 is "3.2".
void mimetic_field_t::for_each_text_part(const std::function<void(const text_part_t&)>& fn) const
{
    std::unique_ptr<mimetic::FieldValue::TextIterator> it(field_->create_text_iterator());
    for (unsigned n = 1; !it->at_end(); ++n, it->next()) {
        text_part_impl_t part(*it, id_ + "." + std::to_string(n));
        fn(part);
    }
}

namespace {

using backend_t = qd::utils::iterator_backend_t<std::unique_ptr<field_t>, std::unique_ptr<field_t>>;

class field_iterator_backend_t final : public backend_t {
public:
    field_iterator_backend_t(mimetic::Header::iterator pos, unsigned counter) : pos_(pos), counter_(counter) {}
    void increment() override
    {
        ++pos_;
        ++counter_;
    }
    // Counters are left out of the comparison, so the end iterator's 0 does not matter.
    bool equal(const backend_t& other) const override
    {
        auto* o = dynamic_cast<const field_iterator_backend_t*>(&other);
        return o && o->pos_ == pos_;
    }
    // Each call builds a new view, but they point at the same field of the header.
    std::unique_ptr<field_t> dereference() const override
    {
        return std::make_unique<mimetic_field_t>(&*pos_, std::to_string(counter_));
    }
    std::unique_ptr<backend_t> clone() const override
    {
        return std::make_unique<field_iterator_backend_t>(pos_, counter_);
    }

private:
    mimetic::Header::iterator pos_;
    unsigned counter_;
};

} // namespace

bool visit_fields(mimetic::Header& header, const std::function<bool(const field_t&)>& fn)
{
    unsigned n = 0;
    for (auto& f : header) {
        mimetic_field_t view(&f, std::to_string(++n));
        if (fn(view))
            return true;
    }
    return false;
}

const mimetic::Field* find_field(const mimetic::Header& header, std::string_view name)
{
    for (const mimetic::Field& f : header) {
        if (iequals(f.name(), name))
            return &f;
    }
    return nullptr;
}

const mimetic::ContentType* find_content_type(const mimetic::Header& header)
{
    const mimetic::Field* f = find_field(header, "Content-Type");
    if (!f)
        return nullptr;
    // A value still to be typed is typed by the header.
    const mimetic::FieldValue* v = f->fieldValue();
    // The shortcut needs a value that is already typed and really is a ContentType; otherwise
    // header.contentType() does the work at the cost of a second lookup.
    const auto* typed = v && v->typeChecked() ? dynamic_cast<const mimetic::ContentType*>(v) : nullptr;
    return typed ? typed : &header.contentType();
}

std::pair<field_iterator_t, field_iterator_t> make_field_range(mimetic::Header& header)
{
    return {field_iterator_t(std::make_unique<field_iterator_backend_t>(header.begin(), 1u)),
            field_iterator_t(std::make_unique<field_iterator_backend_t>(header.end(), 0u))};
}

} // namespace qd::mime
