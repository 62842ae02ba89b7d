// The parts tree of hostile structures as RFC 2046 and mail readers see
// them, and unchanged messages written back byte for byte.
#include "mime/message.h"
#include "mime/test_util.h"
#include "net/test_log_capture.h"
#include <boost/system/system_error.hpp>
#include <mimetic/parser/itparser.h>
#include <gtest/gtest.h>

namespace qd::mime {
namespace {

using test::parse;

// "id type/subtype [body]" per entity, depth first; a walk that ends at a
// limit ends with the error's text.
std::vector<std::string> tree(message_t& m)
{
    // Declared outside the try block, so the entities visited before a limit stay in the list and
    // the error's text becomes its last item.
    std::vector<std::string> out;
    try {
        m.for_each_entity(~0u, [&](const message_t::entity_ptr& e) {
            std::string line = e->id() + " " + e->type() + "/" + e->subtype();
            // A container shows its type alone, so a multipart that was read as plain text can be
            // told from one whose parts were found.
            if (e->has_no_parts())
                line += " [" + e->body() + "]";
            out.push_back(line);
        });
    } catch (const boost::system::system_error& e) {
        out.push_back(e.what());
    }
    return out;
}

// Counterpart of test::crlf for bare LF mail; a line passed with its own CR ends in CR LF, which
// lets one text mix both line ends.
std::string lf(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

const std::string head = "Content-Type: multipart/mixed; boundary=\"B\"";

// Reads each text, compares its tree, writes it back and reads the result again. In the expected
// trees unknown/unknown marks an entity without a Content-Type field, and text/plain for a
// multipart means that no delimiter could be used. The line end before a delimiter belongs to the
// delimiter, so a part reads [a], while an undecoded body that runs to the end of the text keeps
// its last line end.
TEST(MimeStructure, HostileStructuresReadAsReadersDo)
{
    struct {
        const char* label;
        std::string text;
        // A part is numbered below its parent, as in 1.2, and so is the message held by a message
        // part. In the first digest row the first part has no header fields of its own and is
        // listed through its message alone, as 1.1.1; the third has an X-Note field and is listed
        // as 1.3, with its message as 1.3.1.
        std::vector<std::string> tree;
        bool exact = true; // written back byte for byte
    } cases[] = {
        {"a boundary string in the middle of a line is text",
         test::crlf({head, "", "--B", "", "see you--B-- later", "price is 5--B", "--B", "Content-Type: application/zip",
                     "", "PK", "--B--"}),
         {"1 multipart/mixed", "1.1 unknown/unknown [see you--B-- later\r\nprice is 5--B]",
          "1.2 application/zip [PK]"}},
        {"delimiter with transport padding, closing with text after it is no delimiter",
         test::crlf({head, "", "--B \t", "", "a", "--B--x", "--B--  ", "tail"}),
         {"1 multipart/mixed", "1.1 unknown/unknown [a\r\n--B--x]"}},
        {"a boundary parameter with trailing blanks: delimiters without them",
         test::crlf({"Content-Type: multipart/mixed; boundary=\"B \t\"", "", "--B", "", "a", "--B\t",
                     "Content-Type: application/zip", "", "PK", "--B--"}),
         {"1 multipart/mixed", "1.1 unknown/unknown [a]", "1.2 application/zip [PK]"}},
        {"a boundary of blanks only: one body, read as text",
         test::crlf({"Content-Type: multipart/mixed; boundary=\" \"", "", "--", "x", "----"}),
         {"1 text/plain [--\r\nx\r\n----\r\n]"}},
        {"a digest part without Content-Type holds a message",
         lf({"Content-Type: multipart/digest; boundary=D",
             "",
             "--D",
             "",
             "Subject: inner",
             "Content-Type: multipart/mixed; boundary=I",
             "",
             "--I",
             "Content-Disposition: attachment",
             "",
             "q",
             "--I--",
             "--D",
             "Content-Type: text/plain",
             "",
             "t",
             "--D",
             "X-Note: n",
             "",
             "Subject: two",
             "",
             "m",
             "--D--"}),
         {"1 multipart/digest", "1.1.1 multipart/mixed", "1.1.1.1 unknown/unknown [q]", "1.2 text/plain [t]",
          "1.3 message/rfc822", "1.3.1 unknown/unknown [m]"}},
        {"only the parts of the digest itself default to messages",
         lf({"Content-Type: multipart/digest; boundary=D", "", "--D", "Content-Type: multipart/alternative; boundary=A",
             "", "--A", "", "text", "--A--", "--D--"}),
         {"1 multipart/digest", "1.1 multipart/alternative", "1.1.1 unknown/unknown [text]"}},
        {"an enclosing delimiter ends an unterminated inner multipart",
         test::crlf({head, "", "--B", "Content-Type: multipart/alternative; boundary=\"C\"", "", "--C", "", "inner",
                     "--B", "Content-Type: application/zip", "", "PK", "--B--"}),
         {"1 multipart/mixed", "1.1 multipart/alternative", "1.1.1 unknown/unknown [inner]",
          "1.2 application/zip [PK]"}},
        {"an enclosing closing delimiter ends the inner parts and the outer multipart",
         test::crlf({head, "", "--B", "Content-Type: multipart/alternative; boundary=\"C\"", "", "--C", "", "inner",
                     "--B--", "epilogue"}),
         {"1 multipart/mixed", "1.1 multipart/alternative", "1.1.1 unknown/unknown [inner]"}},
        {"boundaries that are prefixes of each other",
         test::crlf({head, "", "--B", "Content-Type: multipart/alternative; boundary=\"BB\"", "", "--BB", "", "x",
                     "--BB--", "--B", "", "y", "--B--"}),
         {"1 multipart/mixed", "1.1 multipart/alternative", "1.1.1 unknown/unknown [x]", "1.2 unknown/unknown [y]"}},
        {"an inner multipart with the outer boundary gets no parts of its own",
         test::crlf(
             {head, "", "--B", "Content-Type: multipart/alternative; boundary=\"B\"", "", "--B", "", "y", "--B--"}),
         {"1 multipart/mixed", "1.1 text/plain []", "1.2 unknown/unknown [y]"}},
        {"bare CR is no line end",
         "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n\r\na\r--B\r\nb\r\n--B--\r\n",
         {"1 multipart/mixed", "1.1 unknown/unknown [a\r--B\r\nb]"}},
        {"bare LF mail",
         lf({head, "", "--B", "", "a", "--B", "", "b", "--B--"}),
         {"1 multipart/mixed", "1.1 unknown/unknown [a]", "1.2 unknown/unknown [b]"}},
        {"a part header directly followed by the delimiter",
         test::crlf({head, "", "--B", "Content-Type: text/plain", "--B", "Content-Type: application/zip", "--B--"}),
         {"1 multipart/mixed", "1.1 text/plain []", "1.2 application/zip []"}},
        {"no boundary parameter: one body, read as text",
         test::crlf({"Content-Type: multipart/mixed", "", "--", "x", "----"}),
         {"1 text/plain [--\r\nx\r\n----\r\n]"}},
        {"an empty boundary: one body, read as text",
         test::crlf({"Content-Type: multipart/mixed; boundary=\"\"", "", "--", "x", "----"}),
         {"1 text/plain [--\r\nx\r\n----\r\n]"}},
        {"a boundary that never appears: its text read as text",
         test::crlf({"Content-Type: multipart/mixed; boundary=\"B\"", "", "buy now", "--C", "x"}),
         {"1 text/plain [buy now\r\n--C\r\nx\r\n]"}},
        {"a transfer encoding on a multipart: its text decoded",
         test::crlf({"Content-Type: multipart/mixed; boundary=\"B\"", "Content-Transfer-Encoding: base64", "",
                     "YnV5IG5vdw=="}),
         {"1 text/plain [buy now]"}},
        {"comments in the parameters: the boundary they leave",
         test::crlf({"Content-Type: multipart/mixed; (c) boundary = (c)\"B\" (c)", "", "--B",
                     "Content-Disposition: attachment; filename=(c)\"a.exe\"", "", "x", "--B--"}),
         {"1 multipart/mixed", "1.1 unknown/unknown [x]"}},
        {"a message of another subtype holds a message",
         test::crlf({"Content-Type: message/global", "", "Content-Type: text/plain", "", "x"}),
         {"1 message/global", "1.1 text/plain [x\r\n]"}},
        {"header only, no empty line", "Subject: [spam] buy now", {"1 unknown/unknown []"}},
    };
    for (const auto& c : cases) {
        // The tree is taken before the message is written, so the byte comparison also shows that
        // reading parts and decoding bodies leaves the written text alone: the base64 row reads
        // "buy now" and is still written encoded.
        auto m = parse(c.text);
        EXPECT_EQ(tree(*m), c.tree) << c.label;
        if (c.exact) {
            EXPECT_EQ(m->str(), c.text) << c.label;
        }
        EXPECT_EQ(tree(*parse(m->str())), c.tree) << c.label;
    }
}

// A type with NUL bytes is compared within its own length (the library
// read past the literal it was compared with) and is no multipart.
TEST(MimeStructure, NulBytesInTheTypeAreComparedWithinBounds)
{
    // The NUL bytes are added by count, since a literal would end at the first one when turned
    // into a string. The delimiters are well formed, so the odd type is what keeps the text from
    // being split.
    const std::string text = std::string("Content-Type: multipart") + std::string(12, '\0') +
                             "/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n\r\nx\r\n--b1--\r\n";
    auto m = parse(text);
    EXPECT_EQ(tree(*m).size(), 1u);
    EXPECT_EQ(m->str(), text);
}

TEST(MimeStructure, LastHeaderFieldIsKept)
{
    // None of these headers is ended by an empty line, so the last field runs to the end of the
    // text, with CR LF, LF or nothing after it. In the last text the field is folded: its value
    // starts on the next line and reads without the line break and the blank.
    for (std::string text : {"Subject: [spam] buy now", "Subject: [spam] buy now\r\n", "Subject: [spam] buy now\n",
                             "From: a@b\r\nSubject: [spam] buy now", "From: a@b\nSubject:\n [spam] buy now"}) {
        auto m = parse(text);
        EXPECT_EQ(m->root()->header_value("Subject").value_or("?"), "[spam] buy now") << text;
        EXPECT_EQ(m->str(), text);
    }
}

TEST(MimeStructure, RoundTripSlips)
{
    // Texts where a line end, a blank or an empty part is easily lost or doubled: no text at all,
    // a closing delimiter without a line end, a part header without its empty line, padding after
    // the closing delimiter, and text before and after the parts.
    for (std::string text : {
             std::string(),
             lf({head, "", "--B", "", "a", "--B--"}),
             head + "\n\n--B\n\na\n--B--",
             test::crlf({head, "", "--B", "Content-Type: text/plain", "--B--"}),
             test::crlf({head, "", "--B", "Content-Type: text/plain", "", "--B--", ""}),
             test::crlf({head, "", "--B", "", "--B--", "epilogue"}),
             test::crlf({head, "", "preamble", "", "--B", "", "a", "--B--  ", "", "epilogue", ""}),
             test::crlf({head, "", "", "--B", "", "a", "", "--B--"}),
             test::crlf({"Subject: x", "Content-Type: message/rfc822", "", "Subject: inner", "", "body"}),
             // parts whose lines end otherwise than the top header's
             std::string(
                 "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\nContent-Type: text/plain\n\na\n--B--\n"),
             lf({head, "", "--B\r", "Content-Type: text/plain\r", "\r", "a\r", "--B", "", "b", "--B--"}),
             // an empty message right before a delimiter
             lf({"Content-Type: multipart/digest; boundary=D", "", "--D", "", "--D--"}),
             test::crlf({head, "", "--B", "Content-Type: message/rfc822", "", "--B--"}),
         }) {
        EXPECT_EQ(parse(text)->str(), text);
    }
}

// A multipart without a usable boundary reads as text, so it offers no container for an
// attachment. The message has to gain a new multipart/mixed with the old text as its first part
// and the attachment as its second.
TEST(MimeStructure, OpaqueMultipartGetsAFreshContainer)
{
    for (std::string ct : {"multipart/mixed", "multipart/mixed; boundary=\"\""}) {
        std::string text = test::crlf({"Subject: s", "Content-Type: " + ct, "", "--", "hidden", "----"});
        auto m = parse(text);
        m->add_attachment("application", "zip", "report.zip", "PK");
        auto again = parse(m->str());
        auto t = tree(*again);
        ASSERT_EQ(t.size(), 3u) << m->str();
        EXPECT_EQ(t[0], "1 multipart/mixed");
        EXPECT_EQ(t[1], "1.1 text/plain [--\r\nhidden\r\n----\r\n]");
        EXPECT_EQ(t[2], "1.2 application/zip [PK]");
    }
}

TEST(MimeStructure, NumberOfPartsIsBounded)
{
    std::string text = head + "\r\n\r\n";
    const int parts = mimetic::max_entity_count * 3;
    // Bodies count from 0 and ids from 1: part 1.1 holds 0 and part 1.1000 holds 999.
    for (int i = 0; i < parts; ++i)
        text += "--B\r\n\r\n" + std::to_string(i) + "\r\n";
    text += "--B--\r\n";
    net::testing::log_capture_t log;
    auto m = parse(text);
    auto t = tree(*m);
    // the top entity, the bounded parts, then the walk ends: the rest, kept
    // as the container's body, was never read
    ASSERT_EQ(t.size(), std::size_t(mimetic::max_entity_count) + 2);
    // With a bound of 1000 the list has 1002 entries: the top entity at 0, part 1.1000 at 1000 and
    // the error's text at 1001.
    const int max = mimetic::max_entity_count;
    EXPECT_EQ(t[max], "1." + std::to_string(max) + " unknown/unknown [" + std::to_string(max - 1) + "]");
    EXPECT_EQ(t.back(), "mime: Scan limit reached");
    EXPECT_EQ(tree(*m).back(), "mime: Scan limit reached");
    // one Warning per message, however many walks meet the bound
    EXPECT_EQ(log.texts(cf_log_t::Warning),
              std::vector<std::string>{"mime: more than 1000 parts, the rest is not checked"});
    std::string rest;
    // The callback returns true to end the search. The top entity comes first and its body holds
    // the unread parts, so the search stops there and does not run into the bound.
    m->find_entity(~0u, [&](const message_t::entity_ptr& e) {
        if (e->id() == "1")
            rest = e->body();
        return !rest.empty();
    });
    // Parts with the bodies 0 to max - 1 were read, so the kept text starts at the delimiter of
    // the part whose body is max.
    const std::string first_kept = "--B\r\n\r\n" + std::to_string(max) + "\r\n";
    EXPECT_EQ(rest.substr(0, first_kept.size()), first_kept);
    EXPECT_EQ(m->str(), text);
}

TEST(MimeStructure, NumberOfHeaderFieldsIsBounded)
{
    std::string text;
    const int fields = mimetic::max_field_count + 5;
    for (int i = 0; i < fields; ++i)
        text += "X-" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    // Continues the last field, which lies past the bound, so the written text must also keep a
    // fold among the unread fields.
    text += " folded\r\n\r\nbody\r\n";
    auto m = parse(text);
    std::size_t n = 0;
    std::string last;
    // The message's own field walk ends quietly at the bound, while the root entity's walk below
    // throws there.
    m->for_each_field([&](field_t& f) {
        ++n;
        last = f.value();
    });
    EXPECT_EQ(n, std::size_t(mimetic::max_field_count));
    std::string expected = "v";
    expected += std::to_string(mimetic::max_field_count - 1);
    EXPECT_EQ(last, expected);
    EXPECT_EQ(m->str(), text);

    // The fields past the bound were never read: an entity's field walk
    // that gets there, and every entity walk, ends as at a depth limit.
    net::testing::log_capture_t log;
    n = 0;
    // The callback counts the field and returns false to go on; with no match among the fields
    // that were read, the walk would have to look past the bound, and throws.
    EXPECT_THROW(m->root()->for_each_field([&](const field_t&) { return ++n, false; }), boost::system::system_error);
    EXPECT_EQ(n, std::size_t(mimetic::max_field_count));
    // A match before the bound ends the walk with true, so the unread fields matter only when the
    // answer could lie among them.
    EXPECT_TRUE(m->root()->for_each_field([](const field_t& f) { return f.name() == "X-2"; }));
    EXPECT_EQ(tree(*m), (std::vector<std::string>{"1 unknown/unknown [body\r\n]", "mime: Scan limit reached"}));
    // The capture started after parsing and after the message's own field walk, so the warning
    // comes from the walks since then; two of them met the bound, and one line is logged.
    EXPECT_EQ(log.texts(cf_log_t::Warning),
              std::vector<std::string>{"mime: more than 10000 header fields, the rest is not checked"});
}

} // namespace
} // namespace qd::mime
