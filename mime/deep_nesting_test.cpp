// Hostile nesting: hundreds of thousands of levels must parse, walk, write,
// compare and be destroyed without exhausting the stack. The parser builds
// at most mimetic::max_nesting_depth levels; deeper content stays the
// opaque body of the last level, is written back unchanged, and ends every
// walk that reaches it with the scan limit, whatever the walk's own limit.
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

// The deepest level a walk without a limit of its own reaches, and
// whether it ended with the scan limit.
std::pair<std::size_t, bool> depth_of(message_t& m)
{
    std::size_t deepest = 0;
    try {
        m.for_each_entity(~0u, [&](const message_t::entity_ptr& e) {
            const std::string id = e->id();
            deepest = std::max<std::size_t>(deepest, std::count(id.begin(), id.end(), '.') + 1);
        });
    } catch (const boost::system::system_error& e) {
        EXPECT_STREQ(e.what(), "mime: Scan limit reached");
        return {deepest, true};
    }
    return {deepest, false};
}

TEST(MimeDeepNesting, MessageRfc822Levels)
{
    const std::string text = nested_rfc822();
    auto m = test::parse(text);
    EXPECT_EQ(depth_of(*m), std::make_pair(std::size_t(mimetic::max_nesting_depth), true));
    EXPECT_THROW(m->for_each_entity(8, [](const message_t::entity_ptr&) {}), boost::system::system_error);
    EXPECT_EQ(m->str(), text);
    auto other = test::parse(text);
    EXPECT_TRUE(m->body_equals(other.get()));
    EXPECT_THROW(m->find_entity(~0u, [](const message_t::entity_ptr& e) { return e->body() == "nothing"; }),
                 boost::system::system_error);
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
    EXPECT_EQ(depth_of(*m), std::make_pair(std::size_t(mimetic::max_nesting_depth), true));
    std::string out = m->str();
    EXPECT_EQ(test::parse(out)->str(), out);
    auto again = test::parse(text);
    EXPECT_TRUE(m->body_equals(again.get()));
    m->add_attachment("application", "zip", "a.zip", "z");
    EXPECT_FALSE(m->str().empty());
}

TEST(MimeDeepNesting, LevelsWithinTheBoundAreRead)
{
    // a message at the deepest level the parser builds is read through
    std::string s;
    for (int i = 1; i < mimetic::max_nesting_depth; ++i)
        s += "Content-Type: message/rfc822\r\n\r\n";
    s += "Subject: bottom\r\n\r\nbody\r\n";
    EXPECT_EQ(depth_of(*test::parse(s)), std::make_pair(std::size_t(mimetic::max_nesting_depth), false));
}

} // namespace
} // namespace qd::mime
