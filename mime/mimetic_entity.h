// `entity_t` over one node of a mimetic part tree. The node belongs to the
// message's tree; the entity holds its message (owner) and parent alive.
#pragma once
#include "mime/message.h"
#include <mimetic/mimeentity.h>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qd::mime {

class mimetic_message_t;

using codec_fn = std::string (*)(const std::string&);

struct codec_pair_t {
    codec_fn decode;
    codec_fn encode;
};

// The codec pair for a Content-Transfer-Encoding value ("base64",
// "quoted-printable", else identity), compared lower-cased.
codec_pair_t codec_for(std::string_view transfer_encoding);

class mimetic_entity_t final : public entity_t {
public:
    // Content-Transfer-Encoding written by set_text and set_body.
    static constexpr const char* transfer_encoding_ = "base64";

    mimetic_entity_t(mimetic::MimeEntity* node, std::shared_ptr<mimetic_entity_t> parent,
                     std::optional<mimetic::MimeEntityList::iterator> position, std::string id,
                     std::shared_ptr<mimetic_message_t> owner);

    std::string id() const override { return id_; }
    std::string name() const override;
    std::string filename() const override;
    std::vector<std::string> file_names() const override;
    std::string type() const override;
    std::string subtype() const override;
    bool has_content_type() const override;
    const content_type_t& content_type() const override;
    bool body_empty() const override;
    bool has_no_parts() const override;
    bool is_text() const override;
    bool is_only_part() const override;
    bool is_root() const override { return !parent_; }
    bool is_attachment() const override;
    boost::optional<std::string> header_value(std::string name) const override;
    bool for_each_field(const std::function<bool(const field_t&)>& fn) const override;
    bool
    for_each_content_type_param(const std::function<bool(const std::string&, const std::string&)>& fn) const override;
    std::string body() const override;
    std::optional<std::string_view> stored_body() const override;
    void decode_body(const std::function<void(std::string_view)>& sink) const override;
    std::size_t stored_size() const override { return content().size(); }
    void set_text(std::string text) override;
    void remove() override;
    void set_body(std::string data) override;
    std::string str() const override;

    mimetic::MimeEntity* node() const { return node_; }

private:
    // A multipart in which the parser found no delimiter (no boundary, or
    // one that never appears): readers show its content as a text part,
    // and so it reads here; it is written back as received.
    bool undelimited_multipart() const;
    // The same worked out from the node, for content_type().
    bool undelimited(const mimetic::ContentType& field) const;
    // The stored body: of an undelimited multipart the text it holds.
    const std::string& content() const;

    codec_pair_t codec_;
    mimetic::MimeEntity* node_;
    std::shared_ptr<mimetic_entity_t> parent_;
    std::optional<mimetic::MimeEntityList::iterator> position_;
    std::string id_;
    std::shared_ptr<mimetic_message_t> owner_;
    // Worked out from the header at the first call that needs them (most
    // walks never ask), and before the header or node goes away.
    void resolve_names() const;
    mutable bool names_resolved_ = false;
    mutable std::string name_;
    mutable std::string filename_;
    // content_type() and undelimited_multipart() as of the message's
    // change count `type_changes_`.
    mutable std::optional<content_type_t> content_type_;
    mutable bool undelimited_ = false;
    mutable std::uint64_t type_changes_ = 0;
};

} // namespace qd::mime
