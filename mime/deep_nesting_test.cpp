// Hostile nesting: hundreds of thousands of levels must parse, walk, write,
// compare and be destroyed without exhausting the stack. The parser builds
// at most mimetic::max_nesting_depth levels; deeper content stays the
// opaque body of the last level and is written back unchanged.
#include "mime/message.h"
#include "mime/test_util.h"
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <mimetic/parser/itparser.h>
#include <cstdio>

namespace qd::mime {
namespace {

constexpr int levels = 300000;

std::string nested_rfc822()
{
    std::string s;
    s.reserve(levels * 32 + 64);
    for (int i = 0; i < levels; ++i)
        s += "Content-Type: message/rfc822\r\n\r\n";
    s += "Subject: bottom\r\n\r\nbody\r\n";
    return s;
}

std::size_t depth_of(message_t& m)
{
    std::size_t deepest = 0;
    m.for_each_entity(~0u, [&](const message_t::entity_ptr& e) {
        const std::string id = e->id();
        deepest = std::max<std::size_t>(deepest, std::count(id.begin(), id.end(), '.') + 1);
    });
    return deepest;
}

TEST(MimeDeepNesting, MessageRfc822Levels)
{
    const std::string text = nested_rfc822();
    auto m = test::parse(text);
    EXPECT_EQ(depth_of(*m), std::size_t(mimetic::max_nesting_depth));
    EXPECT_THROW(m->for_each_entity(8, [](const message_t::entity_ptr&) {}), boost::system::system_error);
    EXPECT_EQ(m->str(), text);
    auto other = test::parse(text);
    EXPECT_TRUE(m->body_equals(other.get()));
    EXPECT_FALSE(m->find_entity(~0u, [](const message_t::entity_ptr& e) { return e->body() == "nothing"; }));
}

TEST(MimeDeepNesting, MultipartLevels)
{
    // built in a simpler, quadratic-free way: fixed inner text
    std::string open;
    char b[32];
    int n = 200000;
    std::string close;
    close.reserve(n * 16);
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "b%07dx", i);
        open += std::string("Content-Type: multipart/mixed; boundary=") + b + "\r\n\r\n--" + b + "\r\n";
    }
    for (int i = n - 1; i >= 0; --i) {
        std::snprintf(b, sizeof b, "b%07dx", i);
        close += std::string("\r\n--") + b + "--\r\n";
    }
    const std::string text = open + "\r\nleaf" + close;
    auto m = test::parse(text);
    EXPECT_LE(depth_of(*m), std::size_t(mimetic::max_nesting_depth));
    std::string out = m->str();
    EXPECT_EQ(test::parse(out)->str(), out);
    auto again = test::parse(text);
    EXPECT_TRUE(m->body_equals(again.get()));
    m->add_attachment("application", "zip", "a.zip", "z");
    EXPECT_FALSE(m->str().empty());
}

} // namespace
} // namespace qd::mime
