#include "frontends/milter/macro_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>

namespace qd::milter {
namespace {

std::map<std::string, std::string> contents(const macro_table_t& table)
{
    std::map<std::string, std::string> out;
    table.for_each([&out](std::string_view name, std::string_view value) { out[std::string(name)] = value; });
    return out;
}

TEST(MilterMacroTable, KeepsTheLatestValueInOrderOfFirstDefinition)
{
    macro_table_t table;
    EXPECT_TRUE(table.empty());
    EXPECT_THROW((void)table.at("j"), std::out_of_range);
    table.set("j", "mx.example.test");
    table.set("{daemon_name}", "smtpd");
    table.set("j", "mx");                                 // shorter: in place
    table.set("{daemon_name}", "smtpd-with-a-long-name"); // longer: moved
    table.set("", "");
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.at("j"), "mx");
    EXPECT_EQ(table.at("{daemon_name}"), "smtpd-with-a-long-name");
    EXPECT_EQ(table.at(""), "");
    EXPECT_FALSE(table.find("J"));
    std::vector<std::string> order;
    table.for_each([&order](std::string_view name, std::string_view) { order.emplace_back(name); });
    EXPECT_EQ(order, (std::vector<std::string>{"j", "{daemon_name}", ""}));
}

// A peer that redefines its macros without end, the values growing and
// shrinking, leaves an arena within twice the live bytes plus the slack,
// and every value reads as last set (a std::map kept beside it).
TEST(MilterMacroTable, RedefinitionsKeepTheArenaBounded)
{
    macro_table_t table;
    std::map<std::string, std::string> expected;
    std::mt19937 random(7);
    std::size_t live = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string name(1, 'm');
        name += std::to_string(random() % 20);
        const std::string value(random() % 3000, static_cast<char>('a' + round % 26));
        table.set(name, value);
        expected[name] = value;
        live = 0;
        for (const auto& [n, v] : expected)
            live += n.size() + v.size();
        ASSERT_LE(table.arena_bytes(), 2 * live + 1024 + value.size()) << "round " << round;
    }
    EXPECT_EQ(contents(table), expected);
}

} // namespace
} // namespace qd::milter
