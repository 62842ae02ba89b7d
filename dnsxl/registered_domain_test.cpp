// The SURBL reduction over the built-in suffix table.
#include "dnsxl/registered_domain.h"

#include <gtest/gtest.h>

namespace qd::dnsxl::utils::surbl {
namespace {

TEST(RegisteredDomain, ReducesHostsByTheSuffixTable)
{
    struct {
        const char* host;
        const char* domain;
    } cases[] = {
        // Malformed and short hosts.
        {"", ""},
        {".", ""},
        {"a..", ""},
        {"com..", ""},
        {"localhost", "localhost"},
        {"localhost.", "localhost"},
        {"example.com", "example.com"},
        {"Example.COM.", "Example.COM"},
        // No multi-label suffix listed: the last two labels.
        {"a.b.example.com", "example.com"},
        {"www.example.no-such-tld", "example.no-such-tld"},
        {"deep.a.b.c.d.e.f.example.org", "example.org"},
        // Public multi-label suffixes, case kept.
        {"x.com.br", "x.com.br"},
        {"a.x.com.br", "x.com.br"},
        {"com.br", "com.br"},
        {"A.B.Co.Uk.", "B.Co.Uk"},
        {"co.uk", "co.uk"},
        // A three-label suffix beside its listed two-label one.
        {"a.wa.gov.au", "a.wa.gov.au"},
        {"b.a.wa.gov.au", "a.wa.gov.au"},
        {"wa.gov.au", "wa.gov.au"},
        {"a.gov.au", "a.gov.au"},
        // A four-label suffix whose three-label beginning is listed.
        {"schools.nsw.edu.au", "schools.nsw.edu.au"},
        {"x.schools.nsw.edu.au", "x.schools.nsw.edu.au"},
        {"y.x.schools.nsw.edu.au", "x.schools.nsw.edu.au"},
        {"q.nsw.edu.au", "q.nsw.edu.au"},
        // A four-label suffix under a two-label one, with no three-label
        // row between: never reduced to the listed "com.au".
        {"x.cloudlets.com.au", "cloudlets.com.au"},
        {"cloudlets.com.au", "cloudlets.com.au"},
        {"y.x.mel.cloudlets.com.au", "x.mel.cloudlets.com.au"},
        // Private suffixes (hosting providers).
        {"user.github.io", "user.github.io"},
        {"www.user.github.io", "user.github.io"},
        {"github.io", "github.io"},
        // Internationalised suffix in its ASCII form.
        {"shop.xn--55qx5d.cn", "shop.xn--55qx5d.cn"},
        // Empty inner labels: what follows the empty label.
        {"a..com", ".com"},
        {"a..co.uk", ".co.uk"},
        {"..com.br", ".com.br"},
        {"x..example.com", "example.com"},
        // Bytes above 127 match no row.
        {"a.c\xc3\xb6m.br", "c\xc3\xb6m.br"},
        {"x.\xff\xfe", "x.\xff\xfe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reduce_to_registered_domain(c.host), c.domain) << c.host;
}

TEST(RegisteredDomain, LongHostsCostOnlyTheirLastLabels)
{
    std::string host;
    for (int i = 0; i < 100000; ++i)
        host += "a.";
    host += "example.co.uk";
    EXPECT_EQ(reduce_to_registered_domain(host), "example.co.uk");
    EXPECT_EQ(reduce_to_registered_domain(std::string(100000, '.')), "");
    EXPECT_EQ(reduce_to_registered_domain(std::string(1000, 'x') + ".com"), std::string(1000, 'x') + ".com");
}

} // namespace
} // namespace qd::dnsxl::utils::surbl
