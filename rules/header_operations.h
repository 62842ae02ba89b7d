// Header actions: `add_header` appends a top-level field, `change_header`
// rewrites the first field of a name (compared without case) from literal
// pieces and the field's current text. The processing queues them as they
// reach the head of the rule list and applies the queue once, in order,
// when the message is finalised for a pass.
//
// A field name from a rule that is not a valid field name (printable ASCII
// without ":", not empty) is refused with a log line and never written.
#pragma once

#include "rules.pb.h"

#include <list>
#include <string>
#include <variant>

namespace qd::mime {
class message_t;
}

namespace qd::rules {

using header_operation_t = std::variant<qz::RuleActionAddHeader, qz::RuleActionChangeHeader>;

// Printable ASCII (0x21-0x7e) without ":", at least one character.
bool is_valid_field_name(const std::string& name);

class header_transform_visitor_t {
public:
    explicit header_transform_visitor_t(mime::message_t& message) : message_(message) {}
    void operator()(const qz::RuleActionAddHeader& action) const;
    void operator()(const qz::RuleActionChangeHeader& action) const;

private:
    mime::message_t& message_;
};

class header_operations_t {
public:
    void queue(const qz::RuleActionAddHeader& action) { operations_.emplace_back(action); }
    void queue(const qz::RuleActionChangeHeader& action) { operations_.emplace_back(action); }
    bool empty() const noexcept { return operations_.empty(); }
    void clear() noexcept { operations_.clear(); }
    void apply(mime::message_t& message) const;

private:
    std::list<header_operation_t> operations_;
};

} // namespace qd::rules
