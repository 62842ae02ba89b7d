// libFuzzer target for the MIME model as a message from an MTA reaches it:
// parse, a walk over every entity reading what the rules read (type, names,
// parameters, fields and their readable text, the decoded body), the
// written form, then a change (a field added, a text part rewritten) and
// the written form again, parsed once more. The top-level header read
// without the entity (and the Message-ID without parsing its field) is
// checked against the entity's walk. Seeds in mime/fuzz/message/.
#include "framework/fuzz_quiet_log.h"
#include "mime/message.h"

#include <boost/system/system_error.hpp>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr unsigned max_depth = 64;

void read_entity(const qd::mime::message_t::entity_ptr& e, std::size_t& sum)
{
    sum += e->id().size() + e->name().size() + e->filename().size() + e->type().size() + e->subtype().size();
    sum += e->has_content_type() + e->body_empty() + e->has_no_parts() + e->is_text() + e->is_only_part() +
           e->is_root() + e->is_attachment();
    if (auto v = e->header_value("content-type"))
        sum += v->size();
    e->for_each_field([&](const qd::mime::field_t& f) {
        sum += f.name().size() + f.lower_name().size() + f.value().size() + f.text().size();
        f.for_each_text_part([&](const qd::mime::field_t::text_part_t& part) { sum += part.text().size(); });
        return true;
    });
    e->for_each_content_type_param([&](const std::string& n, const std::string& v) {
        sum += n.size() + v.size();
        return true;
    });
    sum += e->body().size();
}

// The top-level header as the rules read it (read_fields, message_id) must
// be what the root entity's field walk and the field's parsed text give.
void check_header_reads(qd::mime::message_t& message)
{
    const std::string id = message.message_id();
    const auto record = [](std::vector<std::string>& seen) {
        return [&seen](const qd::mime::field_t& f) {
            seen.push_back(f.id() + "|" + f.lower_name() + "|" + std::to_string(f.name_size()) + "|" + f.value());
            return false;
        };
    };
    const auto cut = [](const std::function<void()>& walk) {
        try {
            walk();
        } catch (const boost::system::system_error&) {
            return true; // past the parser's field bound
        }
        return false;
    };
    std::vector<std::string> by_message, by_entity;
    const bool message_cut = cut([&] { message.read_fields(record(by_message)); });
    const bool entity_cut = cut([&] { message.root()->for_each_field(record(by_entity)); });
    std::optional<std::string> text;
    cut([&] {
        message.root()->for_each_field([&text](const qd::mime::field_t& f) {
            if (f.lower_name() == "message-id")
                text = f.text();
            return text.has_value();
        });
    });
    if (by_message != by_entity || message_cut != entity_cut || id != text.value_or(std::string()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qd::fuzz::quiet_log_once();
    if (size > 256 * 1024)
        return 0;
    auto message = qd::mime::parse(reinterpret_cast<const char*>(data), size);
    check_header_reads(*message);
    std::size_t sum = message->message_id().size();
    try {
        message->for_each_entity(max_depth, [&](const qd::mime::message_t::entity_ptr& e) { read_entity(e, sum); });
    } catch (const boost::system::system_error&) {
        // Deeper than the walk's limit: a clear error, as in the daemon.
    }
    const std::string written = message->str();
    message->add_field("X-Fuzz", "caf\xc3\xa9 \xe2\x82\xac");
    message->for_each_field([&](qd::mime::field_t& f) {
        if (f.lower_name() == "subject")
            f.set_text(f.text() + " [checked]");
    });
    const std::string changed = message->str();
    auto again = qd::mime::parse(changed.data(), changed.size());
    sum += again->str().size() + written.size() + again->body_equals(message.get());
    return sum == 0 ? 0 : 0;
}
