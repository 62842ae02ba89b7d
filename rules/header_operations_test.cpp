/*
 * Queues add and change actions, applies them to a small parsed message and compares the whole
 * list of fields, so order, name spelling and untouched fields are checked together. The name
 * check is tested on its own with accepted and refused names.
 */
#include "rules/header_operations.h"
#include "rules/test_host.h"
#include "rules/test_messages.h"

#include <gtest/gtest.h>

namespace qd::rules {
namespace {

std::vector<std::string> fields(mime::message_t& m)
{
    std::vector<std::string> out;
    m.for_each_field([&](mime::field_t& f) { out.push_back(f.name() + ": " + f.text()); });
    return out;
}

qz::RuleActionChangeHeader change(const std::string& text)
{
    qz::RuleActionChangeHeader c;
    google::protobuf::TextFormat::ParseFromString(text, &c);
    return c;
}

TEST(HeaderOperations, AppliedInQueueOrder)
{
    auto message = testing::parse(testing::crlf({"X-Tag: one", "Subject: s", "x-tag: two", "", "body"}));
    header_operations_t ops;
    ops.queue(change(R"(name: "X-TAG" value_components { literal: "[1] " } value_components { original_value {} })"));
    qz::RuleActionAddHeader add;
    add.set_name("X-New");
    add.set_value("v");
    ops.queue(add);
    // Finds the field that the add before it created, which works because the queue is applied in
    // order.
    ops.queue(change(R"(name: "x-new" value_components { original_value {} } value_components { literal: "+" })"));
    // No value pieces, so the field stays but its text becomes empty.
    ops.queue(change(R"(name: "Subject")"));
    ops.queue(change(R"(name: "X-Absent" value_components { literal: "x" })"));
    EXPECT_FALSE(ops.empty());
    ops.apply(*message);
    EXPECT_EQ(fields(*message), (std::vector<std::string>{"X-Tag: [1] one", "Subject: ", "x-tag: two", "X-New: v+"}));
    ops.clear();
    EXPECT_TRUE(ops.empty());
}

TEST(HeaderOperations, FieldNames)
{
    // "~" is 0x7e and "!" is 0x21, the two ends of the accepted range.
    for (const char* good : {"X-A", "a", "~!#"})
        EXPECT_TRUE(is_valid_field_name(good)) << good;
    for (const char* bad : {"", "X A", "X:A", "X\tA", "X\r\nB", "\xc3\xa9"})
        EXPECT_FALSE(is_valid_field_name(bad)) << bad;
}

} // namespace
} // namespace qd::rules
