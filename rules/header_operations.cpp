// Header actions; see header_operations.h.
#include "rules/header_operations.h"

#include "framework/log_cut.h"
#include "framework/log.h"
#include "mime/message.h"

#include <boost/algorithm/string/case_conv.hpp>

#include <locale>

namespace qd::rules {

bool is_valid_field_name(const std::string& name)
{
    if (name.empty())
        return false;
    // Reading bytes as unsigned puts those from 0x80 up above 0x7e, so UTF-8 bytes are refused.
    // The lower bound shuts out space, tab, CR and LF, so a name cannot end its line and begin
    // another field.
    for (unsigned char c : name)
        if (c < 0x21 || c > 0x7e || c == ':')
            return false;
    return true;
}

void header_transform_visitor_t::operator()(const qz::RuleActionAddHeader& action) const
{
    if (!is_valid_field_name(action.name())) {
        cf_log_t::log(cf_log_t::Warning,
                      "Rules processing: ", "refused header field name: ", log_cut(action.ShortDebugString()));
        return;
    }
    message_.add_field(action.name(), action.value());
}

void header_transform_visitor_t::operator()(const qz::RuleActionChangeHeader& action) const
{
    // Lower-cased once here because it is compared with each field's lower_name(). A name that no
    // field has leaves the message as it was.
    const std::string target = boost::algorithm::to_lower_copy(action.name(), std::locale());
    bool done = false;
    message_.for_each_field([&](mime::field_t& field) {
        if (done || field.lower_name() != target)
            return;
        done = true;
        // Built aside so that every original value piece reads the old text. With "[1] " and the
        // original "one" this gives "[1] one"; no pieces at all give an empty text.
        std::string text;
        for (const auto& component : action.value_components()) {
            switch (component.value_case()) {
            case qz::RuleActionChangeHeader::Value::kLiteral:
                text += component.literal();
                break;
            case qz::RuleActionChangeHeader::Value::kOriginalValue:
                text += field.text();
                break;
            default:
                break;
            }
        }
        field.set_text(std::move(text));
    });
}

void header_operations_t::apply(mime::message_t& message) const
{
    // Operations run in queue order, so a change can rewrite a field added before it. The queue is
    // left filled; clear() empties it.
    const header_transform_visitor_t visitor(message);
    for (const auto& operation : operations_)
        std::visit(visitor, operation);
}

} // namespace qd::rules
