/*
 * Builds raw mail texts line by line, parses them and checks what the message, entity and field
 * views give: ids and walk order, names, types, header values and the text written back, before
 * and after a change. Each test parses its own tree, so a change in one is not seen by another,
 * even where they share the two_parts text. The closing tests send malformed and mutated input
 * through exercise(), which expects no particular result, only that nothing throws or crashes.
 */
#include "mime/message.h"
#include "framework/error.h"
#include "mime/test_util.h"
#include "net/test_log_capture.h"
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <mimetic/parser/itparser.h>
#include <functional>
#include <optional>

namespace qd::mime {
namespace {

using test::crlf;
using test::parse;
using test::walk_ids;

// Three levels deep: 1 is the mixed container, 1.1 its plain text, 1.2 the alternative container
// and 1.2.1 the HTML inside it. The ids and depths expected below depend on this shape. TEXT/HTML
// is in capitals so that the lower-casing of types shows.
const std::string two_parts = crlf({
    "From: a@example.org",
    "Content-Type: multipart/mixed; boundary=b1",
    "",
    "--b1",
    "Content-Type: text/plain",
    "",
    "one",
    "--b1",
    "Content-Type: multipart/alternative; boundary=b2",
    "",
    "--b2",
    "Content-Type: TEXT/HTML",
    "",
    "<p>two</p>",
    "--b2--",
    "",
    "--b1--",
});

TEST(MimeMessage, SinglePartIsRootOnlyAndLeaf)
{
    // There is no Content-Type here, and the model reports that as type "unknown" and not as text,
    // instead of assuming text/plain.
    auto m = parse(crlf({"Subject: x", "", "body"}));
    EXPECT_EQ(walk_ids(*m), std::vector<std::string>{"1"});
    auto e = test::entity(*m, "1");
    EXPECT_TRUE(e->is_root());
    EXPECT_TRUE(e->is_only_part());
    EXPECT_TRUE(e->has_no_parts());
    EXPECT_EQ(e->type(), "unknown");
    EXPECT_FALSE(e->is_text());
    // The same top part has the id "1" when a walk reaches it, but an empty id when taken through
    // root().
    EXPECT_EQ(m->root()->id(), "");
}

TEST(MimeMessage, WalkOrderIdsAndSearchSkipsContainers)
{
    auto m = parse(two_parts);
    EXPECT_EQ(walk_ids(*m), (std::vector<std::string>{"1", "1.1", "1.2", "1.2.1"}));
    std::vector<std::string> searched;
    // Returning false keeps the search going to the end, so the list shows every entity offered.
    // The containers 1 and 1.2 are not among them. ~0u is the largest unsigned value, so the depth
    // limit plays no part.
    EXPECT_FALSE(m->find_entity(~0u, [&](const message_t::entity_ptr& e) {
        searched.push_back(e->id());
        return false;
    }));
    EXPECT_EQ(searched, (std::vector<std::string>{"1.1", "1.2.1"}));
    EXPECT_TRUE(m->find_entity(~0u, [](const message_t::entity_ptr& e) { return e->id() == "1.1"; }));
    auto html = test::entity(*m, "1.2.1");
    EXPECT_EQ(html->type(), "text");
    EXPECT_EQ(html->subtype(), "html");
    EXPECT_TRUE(html->is_text());
    // "Only" is a matter of siblings, not of the whole message: 1.2.1 is alone in its container,
    // while 1.1 has 1.2 beside it.
    EXPECT_TRUE(html->is_only_part());
    EXPECT_FALSE(test::entity(*m, "1.1")->is_only_part());
}

TEST(MimeMessage, DepthLimitThrowsScanLimitReached)
{
    auto m = parse(two_parts);
    // A limit of n lets n levels be visited before the throw. With 2, the walk gives 1, 1.1 and
    // 1.2, and fails because 1.2 still has a child on the third level; with 0 not even the root is
    // visited.
    struct {
        unsigned depth;
        std::vector<std::string> visited;
    } cases[] = {{0, {}}, {1, {"1"}}, {2, {"1", "1.1", "1.2"}}};
    for (const auto& c : cases) {
        std::vector<std::string> ids;
        try {
            m->for_each_entity(c.depth, [&](const message_t::entity_ptr& e) { ids.push_back(e->id()); });
            // Reached only when the walk returns normally. The failure is not fatal, so the
            // remaining depths still run.
            ADD_FAILURE() << "no throw at depth " << c.depth;
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), qz::make_error_code(qz::EC_SCAN_LIMIT_REACHED));
            EXPECT_STREQ(e.what(), "mime: Scan limit reached");
        }
        // Compared after the catch, because entities visited before the limit was met have already
        // been handed to the callback.
        EXPECT_EQ(ids, c.visited) << c.depth;
    }
    // A limit equal to the tree's depth is enough: three levels, limit 3, no throw.
    EXPECT_NO_THROW(m->for_each_entity(3, [](const message_t::entity_ptr&) {}));
}

TEST(MimeMessage, NamesFromFilenameContentIdOrId)
{
    // Each part, 1.1 to 1.6 in order, takes its name from another place: a plain file name, an
    // empty one beside a Content-ID, nothing at all, a Content-Type name, and two extended
    // parameters whose charset is unknown.
    auto m = parse(crlf({
        "Content-Type: multipart/mixed; boundary=b",
        "",
        "--b",
        "Content-Disposition: attachment; FILENAME=\"r.pdf\"",
        "",
        "x",
        "--b",
        "Content-Disposition: inline; filename=\"\"",
        "Content-ID: <c1@example>",
        "",
        "y",
        "--b",
        "Content-Type: text/plain",
        "",
        "z",
        "--b",
        "Content-Type: image/gif; name=\"=?UTF-8?Q?B=C3=BCro.gif?=\"",
        "",
        "g",
        "--b",
        "Content-Disposition: attachment; filename*=x-no-such''%E2%82%AC%20r.pdf",
        "",
        "p",
        "--b",
        "Content-Disposition: attachment; filename*0*=x-no-such''a; filename*1=b.exe",
        "",
        "e",
        "--b--",
    }));
    auto a = test::entity(*m, "1.1");
    EXPECT_EQ(a->name(), "r.pdf");
    EXPECT_EQ(a->filename(), "r.pdf");
    EXPECT_TRUE(a->is_attachment());
    auto b = test::entity(*m, "1.2");
    // An empty file name counts as none, so the name falls back to the Content-ID, with its angle
    // brackets kept. The disposition "inline" alone still makes the part an attachment.
    EXPECT_EQ(b->name(), "<c1@example>");
    EXPECT_EQ(b->filename(), "");
    EXPECT_TRUE(b->is_attachment());
    auto c = test::entity(*m, "1.3");
    EXPECT_EQ(c->name(), "1.3");
    EXPECT_FALSE(c->is_attachment());
    // no disposition: the Content-Type name, its encoded words decoded, is
    // the file name the rules test; the part's own name stays its id
    EXPECT_EQ(test::entity(*m, "1.4")->filename(), "B\xc3\xbcro.gif");
    EXPECT_EQ(test::entity(*m, "1.4")->name(), "1.4");
    EXPECT_EQ(test::entity(*m, "1.4")->file_names(), std::vector<std::string>{"B\xc3\xbcro.gif"});
    // a charset the converter does not know: the bytes as they stand
    EXPECT_EQ(test::entity(*m, "1.5")->filename(), "\xe2\x82\xac r.pdf");
    // A name split into numbered sections is joined in order, here "a" from section 0 and "b.exe"
    // from section 1. The extension sits only in the second, so a reader of the first section
    // alone would miss it.
    EXPECT_EQ(test::entity(*m, "1.6")->filename(), "ab.exe");
}

TEST(MimeMessage, HeaderValueDoesNotChangeTheMessage)
{
    const std::string text = crlf({"Subject: =?UTF-8?B?w6Q=?=", "", "b"});
    auto m = parse(text);
    auto e = m->root();
    // w6Q= is Base64 for the bytes C3 A4; the value comes back decoded to UTF-8 while the stored
    // header keeps its encoded form.
    EXPECT_EQ(e->header_value("subject").value(), "\xc3\xa4");
    // Asking for an absent field must give nothing and must not create the field. One added by a
    // lookup would appear as an extra line in str(), which is compared with the input below.
    EXPECT_FALSE(e->header_value("Content-Type"));
    EXPECT_FALSE(e->header_value("Content-Transfer-Encoding"));
    EXPECT_EQ(m->str(), text);
}

TEST(MimeMessage, FieldsIteratorAndCallbacks)
{
    // The text starts with the blank line that ends a header, so there are no fields and both ends
    // of the range must compare equal.
    auto empty = parse("\r\nbody");
    auto r = empty->fields();
    EXPECT_TRUE(r.first == r.second);

    auto m = parse(crlf({"From: a@example.org", "Subject: s", "X-A: 1", "", "b"}));
    std::vector<std::string> seen;
    for (auto r2 = m->fields(); r2.first != r2.second; ++r2.first) {
        // Dereferencing returns a unique_ptr by value, so the loop body has to hold it in a local
        // while it uses the field view.
        auto f = *r2.first;
        seen.push_back(f->id() + ":" + f->lower_name() + "=" + f->value());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1:from=a@example.org", "2:subject=s", "3:x-a=1"}));
    auto copy = m->fields().first;
    // Copying clones the backend, so advancing one iterator must leave the other on the first
    // field.
    auto again = copy;
    ++again;
    EXPECT_EQ((*again)->name(), "Subject");
    EXPECT_EQ((*copy)->name(), "From");

    std::vector<std::string> ids;
    // A true result ends the walk at once and is passed back to the caller; that is why the third
    // field's id is missing from the list.
    EXPECT_TRUE(m->root()->for_each_field([&](const field_t& f) {
        ids.push_back(f.id());
        return f.name() == "Subject";
    }));
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));

    m->add_field("X-Added", "caf\xc3\xa9");
    std::string out = m->str();
    // The bytes 63 61 66 C3 A9 do not fit in a plain ASCII header, so the text is written as an
    // encoded word: Y2Fm holds "caf" and w6k= the two bytes of the accented letter.
    EXPECT_NE(out.find("X-Added: =?UTF8?B?Y2Fmw6k=?=\r\n"), std::string::npos) << out;
    EXPECT_EQ(m->root()->header_value("x-added").value(), "caf\xc3\xa9");
}

// A message with bare LF line ends keeps them when written after a change,
// in its header block and in a multipart's boundary lines alike; a message
// that has any CR keeps the writer's CR LF.
// File names as readers show them, and every part with one an attachment.
TEST(MimeMessage, FileNamesAsReadersShowThem)
{
    // In the Q form =2E stands for a dot, so the word gives "evil.ex" and the letter glued behind
    // it completes "evil.exe". The flag column shows that a file name is enough for an attachment
    // under any disposition here, while without one "inline" counts and "weird" does not.
    struct {
        const char* label;
        std::vector<std::string> header;
        std::string filename;
        bool attachment;
    } cases[] = {
        {"encoded word glued to text",
         {"Content-Disposition: attachment; filename=\"=?utf-8?Q?evil=2Eex?=e\""},
         "evil.exe",
         true},
        {"unknown charset",
         {"Content-Disposition: attachment; filename=\"=?x-nosuch?B?ZXZpbC5leGU=?=\""},
         "evil.exe",
         true},
        {"Content-Type name glued",
         {"Content-Type: application/x-msdownload; name==?utf-8?Q?evil=2Eex?=e"},
         "evil.exe",
         true},
        {"Content-Type name, unknown charset",
         {"Content-Type: text/plain; name=\"=?x-nosuch?Q?evil.exe?=\""},
         "evil.exe",
         true},
        {"disposition without a type", {"Content-Disposition: filename=\"evil.exe\""}, "evil.exe", true},
        {"disposition without a type, several parameters",
         {"Content-Disposition: size=3; filename=evil.exe"},
         "evil.exe",
         true},
        {"unknown disposition type", {"Content-Disposition: weird; filename=\"evil.exe\""}, "evil.exe", true},
        {"inline without a name", {"Content-Disposition: inline"}, "", true},
        {"unknown disposition type without a name", {"Content-Disposition: weird"}, "", false},
        {"no name at all", {"Content-Type: text/plain"}, "", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines = c.header;
        lines.insert(lines.end(), {"", "x"});
        // The message is a temporary that goes at the end of this statement; the entity handle
        // keeps it alive for the checks that follow.
        auto e = test::entity(*parse(crlf(lines)), "1");
        // Fatal, unlike the checks after it, because they dereference the handle.
        ASSERT_TRUE(e) << c.label;
        EXPECT_EQ(e->filename(), c.filename) << c.label;
        EXPECT_EQ(e->is_attachment(), c.attachment) << c.label;
    }
    // a Subject reads as readers show it too
    auto m = parse(crlf({"Subject: =?x-nosuch?B?W3NwYW1d?= =?utf-8?Q?buy?=now", "", "x"}));
    // W3NwYW1d is Base64 for "[spam]". The space between two neighbouring encoded words is
    // dropped, and "now" joins the second word without a gap, so the result is "[spam]buynow".
    EXPECT_EQ(m->root()->header_value("Subject").value_or("?"), "[spam]buynow");
}

TEST(MimeMessage, ChangedMessageKeepsBareLineFeeds)
{
    // No CR anywhere. The text has a header, a preamble and a boundary, so that each kind of line
    // the writer puts out is covered.
    const std::string lf = "From: a@b.test\nSubject: hi\nContent-Type: multipart/mixed; boundary=\"XX\"\n\n"
                           "pre\n--XX\nContent-Type: text/plain\n\none\n--XX--\n";
    auto m = parse(lf);
    m->add_field("X-Added", "yes");
    const std::string out = m->str();
    // Searches the whole output: a single CR, from the added field or from a boundary line, fails
    // the test.
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    EXPECT_NE(out.find("Subject: hi\nContent-Type: multipart/mixed;"), std::string::npos) << out;
    EXPECT_NE(out.find("X-Added: yes\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n--XX\nContent-Type: text/plain\n\none\n--XX--\n"), std::string::npos) << out;

    // Here the first header line ends in CR LF and the next in a bare LF; the added line is
    // expected to end in CR LF.
    const std::string mixed = "From: a@b.test\r\nSubject: hi\n\nbody\n";
    auto m2 = parse(mixed);
    m2->add_field("X-Added", "yes");
    EXPECT_NE(m2->str().find("X-Added: yes\r\n"), std::string::npos) << m2->str();

    // bare LF lines with a CR somewhere: the CR stays where it was, and
    // the writer's own line ends are bare LF
    const std::string with_cr = "From: a@b.test\nContent-Type: multipart/mixed; boundary=\"XX\"\n\n"
                                "--XX\nContent-Type: text/plain\n\none\r\ntwo\r\n--XX--\n";
    auto m3 = parse(with_cr);
    m3->add_field("X-Added", "yes");
    // The whole text is compared, so this also fixes the place of the new field, last in the
    // header, and shows that the two CR LF pairs inside the part are kept byte for byte.
    EXPECT_EQ(m3->str(), "From: a@b.test\nContent-Type: multipart/mixed; boundary=\"XX\"\nX-Added: yes\n\n"
                         "--XX\nContent-Type: text/plain\n\none\r\ntwo\r\n--XX--\n");
}

TEST(MimeMessage, ContentTypeParamsLowerCasedAndDecoded)
{
    // Names are lower-cased but values keep their case, so "UTF-8" stays in capitals. NAME* is the
    // extended form: it is reported as plain "name", with %C3%A4 decoded to its two bytes.
    auto m = parse(crlf({"Content-Type: Text/Plain; CharSet=\"UTF-8\"; NAME*=utf-8''%C3%A4.txt", "", "b"}));
    std::vector<std::string> params;
    m->root()->for_each_content_type_param([&](const std::string& n, const std::string& v) {
        params.push_back(n + "=" + v);
        // False means go on; returning true would end the walk after charset.
        return false;
    });
    EXPECT_EQ(params, (std::vector<std::string>{"charset=UTF-8", "name=\xc3\xa4.txt"}));
    EXPECT_EQ(m->root()->type(), "text");
    EXPECT_EQ(m->root()->subtype(), "plain");
}

// What content_type() holds agrees with the single accessors, for every
// shape a Content-Type field comes in.
TEST(MimeMessage, ContentTypeReadOnceAgreesWithItsAccessors)
{
    struct case_t {
        std::vector<std::string> header;
        bool present;
        std::string type, subtype;
        std::optional<std::string> charset;
    };
    // An empty charset is not the same as a missing one: "charset=" gives an empty string, no
    // parameter gives nullopt. A field that does not hold exactly one type and one subtype, such
    // as "text" or "a/b/c", reads as text/plain, while no field at all reads as unknown/unknown.
    const std::vector<case_t> cases = {
        {{"Content-Type: Text/HTML; CharSet=\"ISO-8859-1\""}, true, "text", "html", "ISO-8859-1"},
        {{"Content-Type: text/plain; format=flowed; charset=a; Charset=b"}, true, "text", "plain", "a"},
        {{"Content-Type: text/plain; charset="}, true, "text", "plain", ""},
        {{"Content-Type: image/png"}, true, "image", "png", std::nullopt},
        {{"Content-Type: text"}, true, "text", "plain", std::nullopt},
        {{"Content-Type: a/b/c; charset=x"}, true, "text", "plain", "x"},
        {{"Subject: none"}, false, "unknown", "unknown", std::nullopt},
        // the first field of that name in any case, wherever it stands
        {{"X-A: 1", "content-type: Text/Plain; charset=one", "Content-Type: image/gif; charset=two"},
         true,
         "text",
         "plain",
         "one"},
        {{"Content-Typo: image/png", "CONTENT-TYPE: Image/JPEG"}, true, "image", "jpeg", std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines = c.header;
        lines.insert(lines.end(), {"", "body"});
        auto e = test::entity(*parse(crlf(lines)), "1");
        SCOPED_TRACE(c.header.front());
        // A reference to what the part keeps. It may be held across the accessor calls below
        // because they only read; after a change to the message it has to be fetched again.
        const content_type_t& ct = e->content_type();
        EXPECT_EQ(ct.present, c.present);
        EXPECT_EQ(ct.type, c.type);
        EXPECT_EQ(ct.subtype, c.subtype);
        EXPECT_EQ(ct.charset, c.charset);
        EXPECT_EQ(e->type(), ct.type);
        EXPECT_EQ(e->subtype(), ct.subtype);
        EXPECT_EQ(e->has_content_type(), ct.present);
    }
}

// A part keeps its Content-Type only while nothing changed the message:
// a change through the message or another view of the part is seen.
TEST(MimeMessage, ContentTypeFollowsChanges)
{
    auto m = parse(two_parts);
    // Both handles are taken before any change and used after it, since the point is that an
    // existing view must not go on giving an old type.
    auto top = test::entity(*m, "1");
    auto html = test::entity(*m, "1.2.1");
    // These first reads make the parts work out and keep their types; without them the checks
    // after the changes would not show that a kept value is dropped.
    EXPECT_EQ(top->content_type().subtype, "mixed");
    EXPECT_EQ(html->content_type().subtype, "html");
    // The change goes through a second handle to the same part, so the first one can learn of it
    // only from state that they share.
    test::entity(*m, "1.2.1")->set_text("now plain");
    EXPECT_EQ(html->content_type().subtype, "plain");
    EXPECT_EQ(html->content_type().charset, "utf-8");
    // This route changes the top-level field directly, without going through the entity. The
    // boundary stays b1, so only the subtype differs.
    m->for_each_field([](field_t& field) {
        if (field.lower_name() == "content-type")
            field.set_value("multipart/alternative; boundary=b1");
    });
    EXPECT_EQ(top->content_type().subtype, "alternative");
}

TEST(MimeMessage, MessageId)
{
    EXPECT_EQ(parse(crlf({"Message-ID: <x@y>", "", ""}))->message_id(), "<x@y>");
    // No Message-ID gives an empty string, which a caller cannot tell from a field with an empty
    // value.
    EXPECT_EQ(parse(crlf({"Subject: a", "", ""}))->message_id(), "");
}

// The Message-ID is taken without parsing its field: it is what the field's
// text gives, whatever the value holds, and the header reads the same
// afterwards.
TEST(MimeMessage, MessageIdIsTheFieldText)
{
    // Each inner list is one header. Covered are surrounding spaces, a folded line, an encoded
    // word, an empty value, raw bytes, and two fields of the same name in different case, where
    // the first one counts. Every list needs a Message-ID, because value() below throws on an
    // empty optional.
    const std::vector<std::vector<std::string>> headers = {
        {"Message-ID: <x@y>"},
        {"message-id:   <spaced@y>  "},
        {"Message-ID: <folded@y>", "\t(comment) tail"},
        {"Message-ID: =?utf-8?q?caf=C3=A9?= <w@y>"},
        {"Message-ID:"},
        {"Subject: s", "Message-ID: <first@y>", "MESSAGE-ID: <second@y>"},
        {"Message-ID: \xff\x01 raw"},
    };
    for (const auto& lines : headers) {
        std::vector<std::string> text = lines;
        text.insert(text.end(), {"", "body"});
        auto m = parse(crlf(text));
        const std::string id = m->message_id();
        SCOPED_TRACE(id);
        std::optional<std::string> as_text;
        // Reads the expected value the long way, through the parsed field. The walk goes on past
        // the first match, and the test on as_text keeps a second Message-ID from replacing it.
        m->root()->for_each_field([&](const field_t& f) {
            if (f.lower_name() == "message-id" && !as_text)
                as_text = f.text();
            return false;
        });
        EXPECT_EQ(id, as_text.value());
        // Asked again on purpose: text() has been called on the field by now, and the answer must
        // not depend on that.
        EXPECT_EQ(m->message_id(), id);
        EXPECT_EQ(m->str(), crlf(text));
    }
}

// read_fields visits the top-level header as the root entity's field walk
// does: the same fields, ids, names and values, the same stop, the same
// throw past the parser's field bound; read_field gives each field alone.
TEST(MimeMessage, ReadFieldsAsTheRootEntityWalk)
{
    // Two fields more than the parser's bound, so that the header is cut and both walks have to
    // end in a throw.
    std::string many;
    for (int i = 0; i < mimetic::max_field_count + 2; ++i)
        many += "X-" + std::to_string(i) + ": v\r\n";
    // In the third text X-Part belongs to an inner part, so it must not turn up among the
    // top-level fields. The second has no fields at all.
    const std::vector<std::string> texts = {
        crlf(
            {"From: a@example.org", "Subject: =?utf-8?q?caf=C3=A9?=", "X-Long-Field-Name-Here: 1", " folded", "", "b"}),
        "\r\nbody",
        crlf({"Content-Type: multipart/mixed; boundary=b", "", "--b", "X-Part: p", "", "x", "--b--"}),
        many + "\r\nbody",
    };
    for (const std::string& text : texts) {
        // The empty string equals no field name in these texts, so that round visits everything;
        // "Subject" tests the early stop where there is such a field.
        for (const std::string& stop : {std::string(), std::string("Subject")}) {
            // Makes a callback that appends one line per field to the given vector. The callback
            // holds references to the vector and to the stop name, so both must outlive the walk.
            const auto record = [&stop](std::vector<std::string>& seen) {
                return [&seen, &stop](const field_t& f) {
                    seen.push_back(f.id() + "|" + f.name() + "|" + std::to_string(f.name_size()) + "|" +
                                   f.lower_name() + "|" + f.value());
                    return f.name() == stop;
                };
            };
            // Turns the three ways a walk can end, stopped, finished or thrown, into one string,
            // so that a single comparison covers them and a throw does not end the test.
            const auto outcome = [](const std::function<bool()>& walk) {
                try {
                    return std::string(walk() ? "stopped" : "all");
                } catch (const boost::system::system_error& e) {
                    return std::string(e.what());
                }
            };
            net::testing::log_capture_t log; // the field bound's warning
            auto m = parse(text);
            std::vector<std::string> by_entity, by_message;
            const std::string entity_end = outcome([&] { return m->root()->for_each_field(record(by_entity)); });
            const std::string message_end = outcome([&] { return m->read_fields(record(by_message)); });
            EXPECT_EQ(by_message, by_entity);
            EXPECT_EQ(message_end, entity_end);
            // Only the round without a stop has the full list of visited fields to compare
            // positions with.
            if (stop.empty()) {
                // each field where it stands, and nothing one past the end
                std::vector<std::string> by_position;
                const auto one = record(by_position);
                // The bound is inclusive on purpose. With the three fields of the first text,
                // positions 0 to 3 are asked for and only the first three may call back, with the
                // ids 1 to 3.
                for (std::size_t i = 0; i <= by_entity.size(); ++i)
                    m->read_field(i, [&one](const field_t& f) { one(f); });
                EXPECT_EQ(by_position, by_entity);
            }
            // Holds for the cut header too: fields past the bound are not visited, yet they are
            // written out unchanged.
            EXPECT_EQ(m->str(), text);
        }
    }
}

} // namespace
} // namespace qd::mime

namespace qd::mime {
namespace {

// Parses, walks, reads, changes and writes `text`; nothing may fail.
void exercise(const std::string& text)
{
    SCOPED_TRACE(text);
    auto m = test::parse(text);
    // The walk changes the message as it reads: each text part is set to its own text plus a
    // two-byte letter, so the output below has to be built from altered fields and not copied from
    // the input. Returning false takes it through every field.
    m->for_each_entity(~0u, [](const message_t::entity_ptr& e) {
        e->body();
        e->name();
        e->type();
        e->for_each_field([](const field_t& f) {
            f.text();
            f.value();
            f.for_each_text_part([](const field_t::text_part_t& p) { p.set_text(p.text() + "\xc3\xa4"); });
            return false;
        });
    });
    std::string out = m->str();
    // What was written after the changes must itself parse and write without failing.
    test::parse(out)->str();
    // The summary is added to a tree that has already been changed, with an empty image list, and
    // then written once more.
    m->add_summary("t", "h", {});
    m->str();
}

TEST(MimeMessage, HostileInputNeverFails)
{
    // The multipart cases lack a boundary, have an empty one or break off at a delimiter; others
    // hold bad percent codes, a repeated section number, address lists with gaps and dates with
    // impossible numbers. The last gives its length explicitly because it contains a NUL, at which
    // a plain C string would end.
    const std::string cases[] = {
        "",
        "\r\n",
        "\n",
        "no header at all",
        "Subject: no end of header",
        ": starts with colon\r\n\r\nb",
        "Content-Type: multipart/mixed\r\n\r\n--\r\n--\r\n",
        "Content-Type: multipart/mixed; boundary=\r\n\r\n--\r\nx\r\n----\r\n",
        "Content-Type: multipart/mixed; boundary=a\r\n\r\n--a",
        "Content-Type: multipart/mixed; boundary=a\r\n\r\n-\n--a\n\n--a--",
        "Content-Type: multipart/mixed; boundary=a\r\n\r\n\n--a\r\n",
        "Content-Type: message/rfc822\r\n\r\n",
        "Content-Type: multipart/mixed; boundary=\"a;b\"; x*0*=bad; x*1*=%zz; y*=x''%41\r\n\r\n--a;b\r\n\r\n--a;b--",
        "Content-Disposition: attachment; filename*0*=utf-8''%41; filename*0*=dup\r\n\r\n",
        "To: a@, @b, <>, \"unterminated <x@y>, group:;, g2: <a@b>\r\nCc: ,,,\r\nFrom: <\r\n\r\n",
        "Cc: g:\r\nTo: :\r\nSender: >\r\n\r\n",
        "Date: \r\n \r\nDate: (unbalanced\r\nDate: x) (y\r\nDate: 99999999999 Foo 99999999999 99:99:99 +9999\r\n\r\n",
        std::string("Subject: \0\x01\xff=?utf-8?B?====?=\r\n\r\n\0", 30),
    };
    for (const auto& c : cases)
        exercise(c);
}

// Mutations of a real message (fixed seed): bytes flipped, lines cut or
// doubled. Nothing may crash or throw.
TEST(MimeMessage, MutatedMessagesNeverFail)
{
    // Containers are nested through a message/rfc822 part, and the leaves use both
    // quoted-printable and Base64, so an edit may hit an address, a date, a boundary, a split
    // parameter or an encoded body.
    const std::string base = test::crlf({"From: \"A, B\" <a@example.org>, g: c@d, e@f;",
                                         "Subject: =?UTF-8?Q?x?= y",
                                         "Date: Mon, 1 Jan 2026 10:00:00 +0000",
                                         "Content-Type: multipart/mixed; boundary=\"b1\"",
                                         "",
                                         "pre",
                                         "--b1",
                                         "Content-Type: text/plain; charset*0*=utf-8''a; name*1=b",
                                         "Content-Transfer-Encoding: quoted-printable",
                                         "",
                                         "a=3Db=",
                                         "--b1",
                                         "Content-Type: message/rfc822",
                                         "",
                                         "Content-Type: multipart/alternative; boundary=b2",
                                         "",
                                         "--b2",
                                         "Content-Disposition: attachment; filename=\"x.txt\"",
                                         "Content-Transfer-Encoding: base64",
                                         "",
                                         "eA==",
                                         "--b2--",
                                         "--b1--",
                                         "post"});
    // A linear congruential generator with a fixed start, so runs can be repeated. Unsigned
    // overflow wraps by definition, and the lowest eight bits are dropped because in such a
    // generator they repeat after very short periods.
    unsigned seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    // Characters that carry meaning in headers, plus two non-ASCII bytes. The array also holds a
    // closing NUL, so the picks below use sizeof minus one: 20 choices out of 21 bytes.
    const char specials[] = "\r\n:;\"=?-%<>@,()\\ \t\x80\xff";
    for (int round = 0; round < 400; ++round) {
        // Every round starts from the unchanged text, so damage does not build up beyond the one
        // to six edits of that round.
        std::string m = base;
        int edits = 1 + next() % 6;
        for (int k = 0; k < edits; ++k) {
            // The position is below the size, as erase and insert need. The modulo requires a text
            // that is not empty, which the check at the end of the loop body ensures.
            std::size_t pos = next() % m.size();
            switch (next() % 4) {
            case 0:
                m[pos] = specials[next() % (sizeof specials - 1)];
                break;
            case 1:
                // Removes up to 19 bytes; erase shortens the count by itself when it would run
                // past the end.
                m.erase(pos, next() % 20);
                break;
            case 2:
                // Doubles a stretch of up to 39 bytes, which can repeat a boundary or a header
                // line. substr returns a separate string, so inserting it into its own source is
                // well defined.
                m.insert(pos, m.substr(next() % m.size(), next() % 40));
                break;
            default:
                m.insert(pos, 1, specials[next() % (sizeof specials - 1)]);
            }
            if (m.empty())
                m = "x";
        }
        exercise(m);
    }
}

} // namespace
} // namespace qd::mime
