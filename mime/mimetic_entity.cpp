/*
 * Answers questions about one part of a parsed mail (names, type, fields, decoded body) and lets
 * its body be replaced or the part be removed. Reads go through two caches: the names, resolved
 * once, and the content type, kept until the owner's change count moves. The content type also
 * decides whether a multipart without delimiters reads as plain text, and content() picks the
 * stored bytes accordingly before any transfer decoding. Edits call owner_->changing() first;
 * set_text() and remove() also resolve the names before the header or node goes. After remove()
 * the node is null, so whatever reads the node must come earlier.
 */
#include "mime/mimetic_entity.h"
#include "mime/codec.h"
#include "mime/mimetic_field.h"
#include "mime/mimetic_message.h"
#include <mimetic/rfc2231.h>
#include <mimetic/rfc822/rfc2047.h>
#include <algorithm>
#include <map>
#include <sstream>

namespace qd::mime {

namespace {

std::string identity(const std::string& s) { return s; }

// The first non-empty value of the parameter `name`. Failing that, one that
// the header layer kept as received because the converter does not know
// its RFC 2231 charset (name*, or name*0, name*1* ...): readers still show
// it, so its bytes stand as they are, percent-decoded.
std::string param_text(const mimetic::FieldParamList& params, const std::string& name)
{
    for (const auto& p : params)
        if (iequals(std::string(p.name()), name) && !p.value().empty())
            return p.value();
    const std::string prefix = name + "*";
    std::map<unsigned, std::string> segments;
    for (const auto& p : params) {
        const std::string n = to_lower(std::string(p.name()));
        if (n.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string number = n.substr(prefix.size());
        // For the name "filename", `filename*` leaves "" (encoded, segment 0), `filename*1*`
        // leaves "1*" (encoded, segment 1) and `filename*2` leaves "2" (plain, segment 2).
        const bool encoded = number.empty() || number.back() == '*';
        if (!number.empty() && number.back() == '*')
            number.pop_back();
        // At most four digits reach stoul, so it can neither throw nor overflow; longer or
        // non-numeric suffixes are not segments.
        if (number.size() > 4 || number.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const unsigned k = number.empty() ? 0 : static_cast<unsigned>(std::stoul(number));
        std::string value = p.value();
        // In RFC 2231 just segment 0 carries the charset and language prefix, so later ones are
        // taken whole. The charset is dropped. If the prefix is malformed the segment is skipped,
        // and without another segment 0 the result is empty.
        if (encoded && k == 0) {
            try {
                std::string charset;
                value = mimetic::rfc2231::split_word(value, charset);
            } catch (const mimetic::rfc2231::bad_word_t&) {
                continue;
            }
        }
        segments.emplace(k, value);
    }
    std::string joined;
    unsigned expected = 0;
    // The map yields numbers in numeric order, so 10 follows 9. Joining stops at the first gap:
    // segments 0, 1 and 3 give 0 and 1, and a missing 0 gives nothing.
    for (const auto& [k, value] : segments) {
        if (k != expected++)
            break;
        joined += value;
    }
    return mimetic::rfc2231::percent_decode(joined);
}

} // namespace

codec_pair_t codec_for(std::string_view transfer_encoding)
{
    if (iequals(transfer_encoding, "base64"))
        return {&codec::base64_t::decode, &codec::base64_t::encode};
    if (iequals(transfer_encoding, "quoted-printable"))
        return {&codec::qp_t::decode, &codec::qp_t::encode};
    // stored_body() and decode_body() compare with the address of identity to tell that no
    // decoding is needed, so this branch must go on returning that very function.
    return {&identity, &identity};
}

// codec_ starts as the pair for what set_body() writes, not for how the part arrived; reads take
// theirs from the header through codec_of().
mimetic_entity_t::mimetic_entity_t(mimetic::MimeEntity* node, std::shared_ptr<mimetic_entity_t> parent,
                                   std::optional<mimetic::MimeEntityList::iterator> position, std::string id,
                                   std::shared_ptr<mimetic_message_t> owner)
    : codec_(codec_for(transfer_encoding_)), node_(node), parent_(std::move(parent)), position_(position),
      id_(std::move(id)), owner_(std::move(owner))
{
}

std::string mimetic_entity_t::name() const
{
    resolve_names();
    return name_;
}

std::string mimetic_entity_t::filename() const
{
    resolve_names();
    return filename_;
}

namespace {

// The Content-Type name, decoded as readers decode it: encoded words in it
// as in a disposition file name (which the header layer decodes).
std::string content_type_name(const mimetic::Header& h)
{
    if (!h.hasField("Content-Type"))
        return std::string();
    return mimetic::rfc2047::decode(param_text(h.contentType().paramList(), "name"));
}

} // namespace

// name_ takes the disposition file name, then the Content-ID, then the id; filename_ takes the
// disposition file name, then the Content-Type name. A part with id 1.2, no Content-ID and just a
// Content-Type name of a.pdf has filename() "a.pdf" and name() "1.2".
void mimetic_entity_t::resolve_names() const
{
    if (names_resolved_ || !node_)
        return;
    names_resolved_ = true;
    const mimetic::Header& h = node_->header();
    if (h.hasField("Content-Disposition"))
        name_ = filename_ = param_text(h.contentDisposition().paramList(), "filename");
    // Readers fall back to the Content-Type name when the disposition names
    // no file; so does the file name the attachment rules test. The name a
    // report and an archive entry give the part does not.
    if (filename_.empty())
        filename_ = content_type_name(h);
    if (!name_.empty())
        return;
    if (h.hasField("Content-ID")) {
        std::string cid = h.field("Content-ID").text();
        if (!cid.empty()) {
            name_ = cid;
            return;
        }
    }
    name_ = id_;
}

// Gathers names from each Content-Disposition and Content-Type field, repeated ones included, by
// parsing each value anew. Duplicates are dropped, and the order is that of first appearance.
std::vector<std::string> mimetic_entity_t::file_names() const
{
    std::vector<std::string> names;
    const auto add = [&names](std::string name) {
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    };
    // every value of the parameter, and the one param_text reads
    const auto add_all = [&add](const mimetic::FieldParamList& params, const std::string& pname, auto decode) {
        for (const auto& p : params)
            if (iequals(std::string(p.name()), pname))
                add(decode(p.value()));
        add(decode(param_text(params, pname)));
    };
    const auto as_is = [](const std::string& s) { return s; };
    const auto words = [](const std::string& s) { return mimetic::rfc2047::decode(s); };
    const mimetic::Header& h = node_->header();
    for (const auto& f : h) {
        if (iequals(std::string(f.name()), "Content-Disposition"))
            add_all(mimetic::ContentDisposition(f.value()).paramList(), "filename", as_is);
        else if (iequals(std::string(f.name()), "Content-Type"))
            add_all(mimetic::ContentType(f.value()).paramList(), "name", words);
    }
    return names;
}

namespace {

// RFC 2045 5.2: a syntactically invalid Content-Type reads as text/plain,
// as mail readers show it (an empty type or subtype, or a second "/").
bool valid_content_type(const mimetic::ContentType& ct)
{
    const std::string type = ct.type(), sub = ct.subtype();
    return !type.empty() && !sub.empty() && type.find('/') == std::string::npos && sub.find('/') == std::string::npos;
}

} // namespace

bool mimetic_entity_t::undelimited_multipart() const
{
    // Called for its side effect: it brings undelimited_ up to date with the change count.
    content_type();
    return undelimited_;
}

bool mimetic_entity_t::undelimited(const mimetic::ContentType& field) const
{
    if (!field.isMultipart())
        return false;
    const mimetic::Body& b = node_->body();
    // Having no parts is not enough: parsing may have stopped at a bound (cut, tooDeep), and a
    // closed multipart that is not opaque is merely empty.
    return b.parts().empty() && !b.cut() && !b.tooDeep() && (b.opaque() || !b.closed());
}

const std::string& mimetic_entity_t::content() const
{
    const mimetic::Body& b = node_->body();
    if (undelimited_multipart() && !b.opaque())
        return b.preamble();
    return b;
}

const content_type_t& mimetic_entity_t::content_type() const
{
    if (content_type_ && type_changes_ == owner_->changes())
        return *content_type_;
    content_type_t resolved;
    undelimited_ = false;
    const mimetic::Header& h = node_->header();
    const mimetic::ContentType* found = find_content_type(h);
    if (!found) {
        // In a digest the default type is message/rfc822 (RFC 2046). `present` stays false here,
        // so is_text() is false for a part without the field, while an invalid field reads as
        // text/plain and makes it true.
        resolved.type = node_->inDigest() ? "message" : "unknown";
        resolved.subtype = node_->inDigest() ? "rfc822" : "unknown";
    } else {
        resolved.present = true;
        const mimetic::ContentType& field = *found;
        // undelimited_multipart() would call back into this method without end, so the node is
        // examined directly.
        undelimited_ = undelimited(field);
        if (!valid_content_type(field) || undelimited_) {
            resolved.type = "text";
            resolved.subtype = "plain";
        } else {
            resolved.type = to_lower(field.type());
            resolved.subtype = to_lower(field.subtype());
        }
        for (const auto& p : field.paramList())
            if (iequals(p.name(), "charset")) {
                resolved.charset = p.value();
                break;
            }
    }
    content_type_ = std::move(resolved);
    type_changes_ = owner_->changes();
    return *content_type_;
}

std::string mimetic_entity_t::type() const { return content_type().type; }

std::string mimetic_entity_t::subtype() const { return content_type().subtype; }

bool mimetic_entity_t::has_content_type() const { return content_type().present; }

bool mimetic_entity_t::body_empty() const { return content().empty(); }

bool mimetic_entity_t::has_no_parts() const { return node_->body().parts().empty(); }

bool mimetic_entity_t::is_text() const
{
    const content_type_t& ct = content_type();
    return ct.present && ct.type == "text";
}

bool mimetic_entity_t::is_only_part() const { return !parent_ || parent_->node()->body().parts().size() == 1; }

// Both attachment and inline settle it without a file name. Otherwise filename() is asked first,
// as it is cached, and file_names() then finds names in repeated fields.
bool mimetic_entity_t::is_attachment() const
{
    const mimetic::Header& h = node_->header();
    if (h.hasField("Content-Disposition")) {
        std::string t = to_lower(h.contentDisposition().type());
        if (t == "attachment" || t == "inline")
            return true;
    }
    // Readers show a part with a file name as an attachment of that name,
    // whatever its disposition (none, no type, an unknown one).
    return !filename().empty() || !file_names().empty();
}

boost::optional<std::string> mimetic_entity_t::header_value(std::string name) const
{
    const mimetic::Header& h = node_->header();
    for (const auto& f : h)
        if (f.name() == name)
            return f.text();
    return boost::none;
}

// A cut header must not pass for a fully read one: if no call of `fn` returned true,
// parser_bound_reached() ends the scan before false can be returned.
bool mimetic_entity_t::for_each_field(const std::function<bool(const field_t&)>& fn) const
{
    if (visit_fields(node_->header(), fn))
        return true;
    if (node_->headerCut()) {
        // header lines past the parser's field bound were never read
        owner_->parser_bound_reached(parser_bound_t::fields);
    }
    return false;
}

bool mimetic_entity_t::for_each_content_type_param(
    const std::function<bool(const std::string&, const std::string&)>& fn) const
{
    const mimetic::Header& h = node_->header();
    if (!h.hasField("Content-Type"))
        return false;
    for (const auto& p : h.contentType().paramList())
        if (fn(to_lower(p.name()), p.value()))
            return true;
    return false;
}

namespace {

codec_pair_t codec_of(const mimetic::Header& h)
{
    return h.hasField("Content-Transfer-Encoding") ? codec_for(h.contentTransferEncoding().mechanism())
                                                   : codec_for(std::string_view());
}

} // namespace

std::string mimetic_entity_t::body() const { return codec_of(node_->header()).decode(content()); }

std::optional<std::string_view> mimetic_entity_t::stored_body() const
{
    if (codec_of(node_->header()).decode != &identity)
        return std::nullopt;
    return std::string_view(content());
}

// `sink` gets one call for identity or quoted-printable content, even when it is empty, but none
// for an empty base64 body, whose loop never runs.
void mimetic_entity_t::decode_body(const std::function<void(std::string_view)>& sink) const
{
    const codec_fn decode = codec_of(node_->header()).decode;
    const std::string& stored = content();
    if (decode == &identity) {
        sink(stored);
        return;
    }
    if (decode != &codec::base64_t::decode) {
        sink(decode(stored));
        return;
    }
    // The decoder takes every alphabet character and skips the rest, so
    // slices that each hold whole groups of four alphabet characters decode
    // to the pieces of the whole; the last slice takes what remains.
    constexpr std::size_t slice = 48 * 1024;
    std::string piece;
    std::size_t at = 0;
    while (at < stored.size()) {
        std::size_t end = std::min(stored.size(), at + slice);
        std::size_t count = 0;
        for (std::size_t i = at; i < end; ++i)
            count += codec::is_base64_char(static_cast<unsigned char>(stored[i]));
        // A slice with 49150 alphabet characters (remainder 2) is extended until two more are
        // taken; line breaks met on the way are copied along but not counted.
        while (end < stored.size() && count % 4 != 0)
            count += codec::is_base64_char(static_cast<unsigned char>(stored[end++]));
        piece.assign(stored, at, end - at);
        sink(codec::base64_t::decode(piece));
        at = end;
    }
}

void mimetic_entity_t::set_body(std::string data)
{
    owner_->changing();
    mimetic::Header& h = node_->header();
    // The header must name the encoding of the new bytes, since body() picks its decoder from it.
    h.contentTransferEncoding().mechanism(transfer_encoding_);
    codec_ = codec_for(transfer_encoding_);
    node_->body().assign(codec_.encode(data));
    // The new body is whole, so the parser's mark must go, or a later walk() would stop at it.
    node_->body().cut(false);
    node_->headerEnd(mimetic::MimeEntity::heEmptyLine);
}

void mimetic_entity_t::set_text(std::string text)
{
    owner_->changing();
    resolve_names();
    mimetic::Header& h = node_->header();
    h.clear();
    mimetic::ContentType& ct = h.contentType();
    ct.set("text", "plain");
    ct.param("charset", "utf-8");
    ct.param("format", "flowed");
    h.contentTransferEncoding().mechanism(transfer_encoding_);
    codec_ = codec_for(transfer_encoding_);
    node_->body().opaque(false);
    node_->body().cut(false);
    node_->headerCut(false);
    node_->body().assign(codec::base64_t::encode(text));
    node_->headerEnd(mimetic::MimeEntity::heEmptyLine);
}

void mimetic_entity_t::remove()
{
    owner_->changing();
    resolve_names();
    // The top entity has no parent list and is never removed.
    mimetic_entity_t* e = this;
    // Climbs while a removal leaves the parent without parts. With 1.1.1 the sole part of 1.1,
    // removing it removes 1.1 too, and 1 stays, having no parent; had 1.1 another part, the loop
    // would end after the first step.
    while (e->parent_ && e->position_) {
        mimetic::MimeEntityList& parts = e->parent_->node()->body().parts();
        mimetic::MimeEntity* node = e->node_;
        // The list holds plain pointers, so erasing an element does not free the node. The
        // position is void from here on and is reset, which makes a second remove() leave the tree
        // alone.
        parts.erase(*e->position_);
        e->position_.reset();
        delete node;
        e->node_ = nullptr;
        if (!parts.empty())
            break;
        e = e->parent_.get();
    }
}

std::string mimetic_entity_t::str() const
{
    std::ostringstream os;
    os << *node_;
    return os.str();
}

} // namespace qd::mime
