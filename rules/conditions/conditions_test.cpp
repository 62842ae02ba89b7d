/*
 * Runs the condition evaluators over small parsed messages and envelope lists, and checks both the
 * raw answer and what was recorded in the match set. A condition is written as protobuf text and
 * parsed by `condition`; `matches_text` flattens the match set to one line, so a table row can
 * state the expected record as a string. Most evaluators answer in `value` at once. The one for
 * part headers gives a task instead, which `run_part_headers` drives through an I/O service of its
 * own.
 */
#include "rules/conditions/conditions.h"
#include "rules/patterns/message_text.h"
#include "rules/test_host.h"
#include "rules/test_messages.h"

#include "framework/error.h"

#include <boost/regex.hpp>
#include <gtest/gtest.h>

namespace qd::rules::conditions {
namespace {

using rules::testing::parse;

// Backslashes pass two unescapings before the regex sees them: `\\\\.` in the C++ source is `\\.`
// in the protobuf text and `\.` in the pattern. Text that does not parse throws, so a typo in a
// test cannot pass as an empty condition.
qz::RuleCondition condition(const std::string& text)
{
    qz::RuleCondition c;
    if (!google::protobuf::TextFormat::ParseFromString(text, &c))
        throw std::invalid_argument(text);
    return c;
}

// The message match comes first as `*=pattern`, then `id=pattern` for each entity, with a space
// after each. A match without a pattern, as recorded with `negative` set, still shows as `*= ` or
// `1.1= `, which keeps it apart from no match at all, the empty string.
std::string matches_text(const match_set_t& set)
{
    std::string out;
    if (set.message_match()) {
        const auto& m = *set.message_match();
        out += "*=" + m.header_regex.value_or(m.mail_from_regex.value_or(m.rcpt_to_regex.value_or("")));
        if (m.rcpt_to_all_regex)
            for (const auto& p : *m.rcpt_to_all_regex)
                out += "[" + p + "]";
        out += " ";
    }
    for (const auto& [id, m] : set.by_id())
        out += id + "=" +
               m.body_regex.value_or(m.attachment_name_regex.value_or(m.body_part_header_regex.value_or(""))) + " ";
    return out;
}

// `answer` is the raw result before `negative`, so a negated row that finds nothing still has
// false here. `message` stays empty in the attachment table, whose rows share one message.
struct text_case_t {
    const char* label;
    std::string condition;
    std::string message;
    bool answer;
    std::string recorded;
};

TEST(TextConditions, HeaderAndBody)
{
    // Its text leaves are 1.1, 1.2.1 and 1.2.2; part 1.3 is an attachment and appears in no body
    // row.
    const std::string multi = rules::testing::multipart_message();
    // Some literals are cut in two to end a hex escape: `\xff` followed directly by `b` would read
    // as one longer escape. The two-byte HTML bodies give their lengths, 22 and 14, because they
    // contain zero bytes. In the last two rows c3 a9 is one valid character, so two question marks
    // are not found, while a lone ff turns into exactly one.
    const std::vector<text_case_t> cases = {
        {"empty list", "header_match {}", multi, false, ""},
        {"empty list, negative", "negative: true header_match {}", multi, false, "*= "},
        {"decoded encoded word, any capitalisation of the name",
         "header_match { item: \"^SUBJECT: grusse\" item: "
         "\"^subject: GRÜ\" }",
         multi, true, "*=^subject: GRÜ "},
        {"first matching field, first pattern", "header_match { item: \"example\" item: \"alice\" }", multi, true,
         "*=example "},
        {"negative and found records nothing", "negative: true header_match { item: \"alice\" }", multi, true, ""},
        {"body: each leaf text part on its own, converted from its charset",
         "body_match { item: \"schöne|café|invoice\" }", multi, true,
         "1.1=schöne|café|invoice 1.2.1=schöne|café|invoice 1.2.2=schöne|café|invoice "},
        {"body: case-insensitive non-ASCII", "body_match { item: \"GRÜSSE\" item: \"SCHÖNE\" }", multi, true,
         "1.2.1=SCHÖNE "},
        {"body: negative records every tested text entity", "negative: true body_match { item: \"nothing\" }", multi,
         false, "1.1= 1.2.1= 1.2.2= "},
        {"body: no Content-Type is us-ascii text, high bytes dropped", "body_match { item: \"^Just text$\" }",
         rules::testing::simple_message("x", "Just\xff text"), true, "1=^Just text$ "},
        {"body: KOI8-R text, upper-case Cyrillic pattern", "body_match { item: \"ПРИВЕТ\" }",
         rules::testing::crlf({"Content-Type: text/plain; charset=koi8-r", "", "\xf0\xd2\xc9\xd7\xc5\xd4!"}), true,
         "1=ПРИВЕТ "},
        {"body: Shift_JIS text", "body_match { item: \"日本\" }",
         rules::testing::crlf({"Content-Type: text/plain; charset=Shift_JIS", "", "\x93\xfa\x96\x7b"}), true,
         "1=日本 "},
        {"body: unknown charset is searched as US-ASCII", "body_match { item: \"text\" }",
         rules::testing::crlf({"Content-Type: text/plain; charset=x-no-such", "", "text"}), true, "1=text "},
        {"body: bogus charset, bytes that do not convert skipped", "body_match { item: \"^buy now$\" }",
         rules::testing::crlf({"Content-Type: text/plain; charset=\"DEFAULT\"", "", "buy\xff now"}), true,
         "1=^buy now$ "},
        {"body: HTML in the encoding its byte-order mark names, not its label", "body_match { item: \"buy now\" }",
         rules::testing::crlf({"Content-Type: text/html; charset=iso-8859-1", "",
                               std::string("\xff\xfe<\0b\0>\0b\0u\0y\0 \0n\0o\0w\0", 22)}),
         true, "1=buy now "},
        {"body: HTML labelled as a browser reads the label", "body_match { item: \"buy now\" }",
         rules::testing::crlf(
             {"Content-Type: text/html; charset=unicodeFFFE", "", std::string("\0b\0u\0y\0 \0n\0o\0w", 14)}),
         true, "1=buy now "},
        {"body: a bounce's delivery report reads as text", "body_match { item: \"^Diagnostic-Code: .*buy now\" }",
         rules::testing::crlf({"Content-Type: multipart/report; report-type=delivery-status; boundary=B", "", "--B",
                               "Content-Type: text/plain", "", "bounced", "--B",
                               "Content-Type: message/delivery-status", "", "Reporting-MTA: dns; mx.example", "",
                               "Final-Recipient: rfc822; a@example.test", "Diagnostic-Code: smtp; 550 buy now",
                               "--B--"}),
         true, "1.2=^Diagnostic-Code: .*buy now "},
        {"header: invalid UTF-8 in a field becomes ?", "header_match { item: \"^subject: a\\\\?\\\\?b$\" }",
         rules::testing::simple_message("a\xc3\xa9"
                                        "b"),
         false, ""},
        {"header: invalid bytes replaced", "header_match { item: \"^subject: a\\\\?b$\" }",
         rules::testing::simple_message("a\xff"
                                        "b"),
         true, "*=^subject: a\\?b$ "},
    };
    for (const auto& c : cases) {
        auto message = parse(c.message);
        match_set_t set;
        const auto cond = condition(c.condition);
        message_text_t text;
        const auto result = cond.has_header_match() ? evaluate_header_match(cond, *message, text, set)
                                                    : evaluate_body_match(cond, 8, *message, text, set);
        ASSERT_TRUE(result.value) << c.label;
        EXPECT_FALSE(result.task) << c.label;
        EXPECT_EQ(*result.value, c.answer) << c.label;
        EXPECT_EQ(matches_text(set), c.recorded) << c.label;
    }
}

TEST(TextConditions, Failures)
{
    auto message = parse(rules::testing::multipart_message());
    match_set_t set;
    message_text_t text;
    try {
        evaluate_header_match(condition("header_match { item: \"zzz\" item: \"(\" }"), *message, text, set);
        FAIL() << "no throw";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), qz::make_error_code(qz::EC_INVALID_ARGUMENT));
        EXPECT_EQ(std::string(e.what()), "header_match: Invalid argument");
    }
    try {
        evaluate_body_match(condition("body_match { item: \"[\" }"), 8, *message, text, set);
        FAIL() << "no throw";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid argument");
    }
    // The protobuf text turns `\377` into the single byte ff, which is not valid UTF-8. This comes
    // out as `std::out_of_range`, not as the `system_error` of a malformed regex.
    EXPECT_THROW(evaluate_header_match(condition("header_match { item: \"a\\377\" }"), *message, text, set),
                 std::out_of_range);
    // A depth of 0 does not admit even the top-level entity, so the limit is reported instead of a
    // false answer that would look like a finished search.
    try {
        evaluate_body_match(condition("body_match { item: \"x\" }"), 0, *message, text, set);
        FAIL() << "no throw";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), qz::make_error_code(qz::EC_SCAN_LIMIT_REACHED));
    }
    // A Subject past the parser's field bound was never read: the search
    // ends as at a depth limit, also when the cached fields are asked again.
    std::string many_fields;
    for (int i = 0; i < 10000; ++i)
        many_fields += "X-F: " + std::to_string(i) + "\r\n";
    auto cut_header = parse(many_fields + "Subject: [spam] buy now\r\n\r\nbody\r\n");
    message_text_t cut_text;
    for (int round = 0; round < 2; ++round) {
        try {
            evaluate_header_match(condition("header_match { item: \"^subject: \\\\[spam\\\\]\" }"), *cut_header,
                                  cut_text, set);
            // Not `FAIL`, which would return from the test and skip the second round, the one that
            // asks the filled cache.
            ADD_FAILURE() << "no throw in round " << round;
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), qz::make_error_code(qz::EC_SCAN_LIMIT_REACHED));
        }
    }
    // A hostile pattern over a long subject exceeds the library's bounds
    // and throws instead of running away.
    auto long_subject = parse(rules::testing::simple_message(std::string(30, 'a') + "!"));
    // The trailing `!` keeps the pattern from matching, and 30 letters can be split among the
    // groups of `(a+)+` in 2^29 ways, which a backtracking search without a bound would try one
    // after another.
    message_text_t long_text;
    EXPECT_THROW(
        evaluate_header_match(condition("header_match { item: \"^subject: (a+)+$\" }"), *long_subject, long_text, set),
        std::runtime_error);
}

// No text cache is passed, so the file names are searched without the prefilter. Only 1.3 is
// recorded with `negative` set: parts that are not attachments are not tested and so cannot count
// as unmatched.
TEST(PartConditions, AttachmentNames)
{
    auto message = parse(rules::testing::multipart_message());
    const std::vector<text_case_t> cases = {
        {"named attachment", "attachment_name_match { item: \"\\\\.EXE$\" }", "", true, "1.3=\\.EXE$ "},
        {"no match", "attachment_name_match { item: \"\\\\.zip$\" }", "", false, ""},
        {"negative without match: every attachment", "negative: true attachment_name_match { item: \"zip\" }", "",
         false, "1.3= "},
    };
    for (const auto& c : cases) {
        match_set_t set;
        const auto result = evaluate_attachment_name_match(condition(c.condition), *message, set, 8);
        ASSERT_TRUE(result.value) << c.label;
        EXPECT_EQ(*result.value, c.answer) << c.label;
        EXPECT_EQ(matches_text(set), c.recorded) << c.label;
    }
    // An inline part without a file name has the empty subject.
    auto inline_part =
        parse(rules::testing::crlf({"Content-Type: text/plain", "Content-Disposition: inline", "", "x"}));
    // The pattern accepts the empty string or a lone `x`, so a true answer shows that the nameless
    // part was searched and not skipped.
    match_set_t set;
    EXPECT_TRUE(
        *evaluate_attachment_name_match(condition("attachment_name_match { item: \"^(x)?$\" }"), *inline_part, set, 8)
             .value);
    // Named only by its Content-Type, as readers name it: still tested.
    auto type_named = parse(rules::testing::crlf(
        {"Content-Type: application/octet-stream; name=\"tool.exe\"", "Content-Disposition: attachment", "", "x"}));
    match_set_t by_type;
    EXPECT_TRUE(*evaluate_attachment_name_match(condition("attachment_name_match { item: \"\\\\.exe$\" }"), *type_named,
                                                by_type, 8)
                     .value);
    // `ok` comes before the broken pattern, yet nothing may be recorded: a caller that catches the
    // error must not find matches of a half-done evaluation.
    match_set_t untouched;
    try {
        evaluate_attachment_name_match(condition("attachment_name_match { item: \"ok\" item: \"(\" }"), *message,
                                       untouched, 8);
        FAIL() << "no throw";
    } catch (const cf_exception_t& e) {
        EXPECT_EQ(e.code(), qz::make_error_code(qz::EC_INVALID_ARGUMENT));
        EXPECT_EQ(std::string(e.what()).rfind("Cannot process regex '(': ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(untouched.empty());
}

// `called` sets a dropped answer apart from an answer of false, which the other two fields cannot
// do: they look the same in both cases.
struct async_outcome_t {
    bool called = false;
    std::exception_ptr error;
    bool value = false;
};

// Fixes the order the part-header tests rely on: evaluate, start, maybe stop, release the task,
// and only then run the service. The answer has to wait for `run`, so `stop` comes before it when
// asked for.
async_outcome_t run_part_headers(const std::string& cond, mime::message_t& message, match_set_t& set,
                                 unsigned depth = 8, bool stop = false)
{
    boost::asio::io_service io;
    // The parsed condition is a temporary that is gone after this statement, before the task
    // starts, so the task cannot work from a reference to it.
    auto result = evaluate_body_part_header_match(io, condition(cond), message, set, depth);
    EXPECT_FALSE(result.value);
    async_outcome_t out;
    result.task->start([&](const std::exception_ptr& e, bool v) {
        out.called = true;
        out.error = e;
        out.value = v;
    });
    EXPECT_FALSE(out.called); // never from inside start
    if (stop)
        result.task->stop();
    // Releasing the task before `run` shows that a pending answer does not need the caller to keep
    // it alive.
    result.task.reset();
    io.run();
    return out;
}

TEST(PartConditions, BodyPartHeaders)
{
    auto message = parse(rules::testing::multipart_message());
    {
        match_set_t set;
        auto out = run_part_headers("body_part_header_match { item: \"^content-type: text/plain\" item: \"^subject\" }",
                                    *message, set);
        EXPECT_TRUE(out.called && !out.error && out.value);
        // The first matching pattern is recorded per entity. The top-level one fails `text/plain`
        // and falls to `^subject`; 1.1 and 1.2.1 stop at the first pattern. Entities that match
        // neither are absent.
        EXPECT_EQ(matches_text(set), "1=^subject 1.1=^content-type: text/plain 1.2.1=^content-type: text/plain ");
    }
    {
        match_set_t set;
        auto out = run_part_headers("negative: true body_part_header_match { item: \"nowhere\" }", *message, set);
        EXPECT_FALSE(out.value);
        // Containers have headers too, so 1 and 1.2 are recorded along with the leaves, unlike in
        // the body conditions.
        EXPECT_EQ(matches_text(set), "1= 1.1= 1.2= 1.2.1= 1.2.2= 1.3= ");
    }
    {
        match_set_t set;
        auto out = run_part_headers("body_part_header_match { item: \"x\" }", *message, set, 8, true);
        EXPECT_FALSE(out.called);
    }
    {
        match_set_t set;
        auto out = run_part_headers("body_part_header_match { item: \"ok\" item: \"(\" }", *message, set);
        ASSERT_TRUE(out.called && out.error);
        try {
            std::rethrow_exception(out.error);
        } catch (const cf_exception_t& e) {
            EXPECT_EQ(e.code(), qz::make_error_code(qz::EC_INVALID_ARGUMENT));
            EXPECT_EQ(std::string(e.what()), "body_part_header match: Invalid argument");
        }
        EXPECT_TRUE(set.empty());
    }
    {
        match_set_t set;
        auto out = run_part_headers("body_part_header_match { item: \"\\377\" }", *message, set);
        ASSERT_TRUE(out.called && out.error);
        EXPECT_FALSE(out.value);
    }
    {
        match_set_t set;
        // Depth 1 admits the top-level entity but not its parts. A part that matches could lie
        // below it, so the search ends in an error and not in a false answer.
        auto out = run_part_headers("body_part_header_match { item: \"^content-type: text/html\" }", *message, set, 1);
        ASSERT_TRUE(out.called && out.error);
        EXPECT_EQ(exception_ptr_to_code(out.error), qz::EC_SCAN_LIMIT_REACHED);
        EXPECT_EQ(matches_text(set), "");
    }
}

TEST(EnvelopeConditions, SenderAndRecipients)
{
    google::protobuf::RepeatedPtrField<std::string> rcpts;
    *rcpts.Add() = "one@other.test";
    *rcpts.Add() = "two@EXAMPLE.org";
    *rcpts.Add() = "three@sub.example.org";
    google::protobuf::RepeatedPtrField<std::string> none;
    // A null `list` selects the sender condition; an empty one is a case of its own, as the any
    // and all conditions answer it differently.
    struct row_t {
        const char* label;
        std::string cond;
        const google::protobuf::RepeatedPtrField<std::string>* list;
        bool answer;
        std::string recorded;
    };
    // In the first any row, recipient one matches nothing and recipient two matches
    // `example\.org`; that is recorded although `sub\.` stands first and would match recipient
    // three, so recipients take precedence over pattern order. For all, recipients two and three
    // both match `example`, which is recorded once. An empty list gives false for any and true for
    // all, since no recipient fails.
    const std::vector<row_t> rows = {
        {"from: capitals match", "smtp_mail_from_match { item: \"ALICE@\" }", nullptr, true, "*=ALICE@ "},
        {"from: negative, no match", "negative: true smtp_mail_from_match { item: \"^bob\" }", nullptr, false, "*= "},
        {"any: second recipient's pattern", "smtp_rcpt_to_match { item: \"sub\\\\.\" item: \"example\\\\.org\" }",
         &rcpts, true, "*=example\\.org "},
        {"any: empty list", "smtp_rcpt_to_match { item: \".\" }", &none, false, ""},
        {"all: empty list holds", "smtp_rcpt_to_all_match { item: \"x\" }", &none, true, "*= "},
        {"all: patterns recorded once each", "smtp_rcpt_to_all_match { item: \"other\" item: \"example\" }", &rcpts,
         true, "*=[example][other] "},
        {"all: one recipient fails", "smtp_rcpt_to_all_match { item: \"other\" }", &rcpts, false, ""},
        {"all: negative failing records an empty match", "negative: true smtp_rcpt_to_all_match { item: \"one\" }",
         &rcpts, false, "*= "},
    };
    for (const auto& row : rows) {
        match_set_t set;
        const auto cond = condition(row.cond);
        evaluation_result_t result;
        if (!row.list)
            result = evaluate_smtp_mail_from_match(cond, "alice@example.com", set);
        else if (cond.has_smtp_rcpt_to_match())
            result = evaluate_smtp_rcpt_to_match(cond, *row.list, set);
        else
            result = evaluate_smtp_rcpt_to_all_match(cond, *row.list, set);
        ASSERT_TRUE(result.value) << row.label;
        EXPECT_EQ(*result.value, row.answer) << row.label;
        EXPECT_EQ(matches_text(set), row.recorded) << row.label;
    }
    match_set_t set;
    // A bad sender pattern surfaces as the regex library's own exception, not as the
    // `system_error` that a bad header pattern gives.
    EXPECT_THROW(evaluate_smtp_mail_from_match(condition("smtp_mail_from_match { item: \"[\" }"), "a", set),
                 boost::regex_error);
}

} // namespace
} // namespace qd::rules::conditions
