/*
 * Exercises the label and total length limits at their edges, then the case folding of the key. A
 * table pairs names and zones with the expected verdict; after it, a name built to the exact total
 * is tried as it is and one byte longer.
 */
#include "dnsxl/query_name.h"

#include <gtest/gtest.h>

namespace qd::dnsxl {
namespace {

TEST(DnsxlQueryName, LimitsOfTheJoinedName)
{
    const std::string label63(63, 'a');
    const std::string zone = "multi.surbl.test";
    struct {
        std::string name;
        std::string zone;
        bool valid;
    } cases[] = {
        {"example.com", zone, true},
        {"example.com", zone + ".", true},
        {"", zone, false},
        {".com", zone, false},
        {"a..com", zone, false},
        {"com.", zone, false},
        {label63 + ".com", zone, true},
        {label63 + "a.com", zone, false},
        {"x", "", false},
        {"x", "bl..test", false},
        // 253 bytes in all is the most.
        {std::string(253 - 1 - zone.size(), 'b'), zone, false}, // one label too long
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_query_name(c.name, c.zone), c.valid) << c.name << " / " << c.zone;

    const std::string l60(60, 'c');
    // Three labels of 60 with their dots take 183 bytes and the zone 16, so the last label gets 53
    // and the name 236: 236 + 1 + 16 = 253.
    const std::string name = l60 + "." + l60 + "." + l60 + "." + std::string(253 - 1 - zone.size() - 183, 'c');
    ASSERT_EQ(name.size() + 1 + zone.size(), 253u);
    EXPECT_TRUE(is_valid_query_name(name, zone));
    // The last label grows only to 54 bytes, so the total of 254 alone must cause the refusal.
    EXPECT_FALSE(is_valid_query_name(name + "a", zone));
    EXPECT_EQ(query_key("WwW.Example.COM"), "www.example.com");
}

} // namespace
} // namespace qd::dnsxl
