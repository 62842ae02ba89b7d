// The repack filter's steps: the repack reasons and list, the report's
// sections from the project's own templates, and a zip limit failing a
// repack.
#include "repack/repack_filter.h"
#include "repack/repack_store.h"
#include "repack/templates.h"
#include "repack/test_repack.h"

#include "framework/error.h"
#include "rules/test_messages.h"
#include "testing/test_files.h"

#include <gtest/gtest.h>

#include <functional>

namespace qd::repacker {
namespace {

namespace fs = boost::filesystem;
using rules::match_set_t;
using rules::match_t;
using standin::contains;
using testing::source_templates;
using testing::two_attachments;

// Builds match sets and report data by hand and feeds them to the filter's steps one at a time,
// with no rules engine around them. The order follows a repack: choosing the reason, listing the
// parts to take out, expanding the report, and finally a whole pass that has to fail. The list
// tests need a parsed message, because part ids such as 1.3 are looked up in it. The tests that
// expand a report or run a pass load the templates first, since those calls name no directory
// themselves.
TEST(RepackFilter, Reasons)
{
    match_t threat, url, spam, other;
    threat.threat.emplace();
    url.url_categories.emplace();
    spam.spam_score = 0.9f;
    other.attachment_name_regex = "exe";
    // Files each match under an id of its own, "1.1", "1.2" and so on in argument order, so that
    // one case can hold several matches side by side.
    auto set = [](std::vector<match_t> matches) {
        match_set_t s;
        int n = 0;
        for (const auto& m : matches)
            s.add("1." + std::to_string(++n), m);
        return s;
    };
    // The two lists differ only in the description: absent in the first, present but empty in the
    // second. The last case relies on an empty description still counting as given.
    std::vector<language_dependent_params_t> plain{{"en", "", boost::none}};
    std::vector<language_dependent_params_t> custom{{"en", "", std::string()}};
    struct case_t {
        const char* label;
        match_set_t headers, entities;
        std::vector<language_dependent_params_t> languages;
        repack_reason_t expected;
    };
    // The cases step down the precedence. With all three kinds present the threat wins, although
    // the url match sits in the headers; without the threat the url beats the spam score; a match
    // by attachment name alone falls through to custom. The last row turns that round: a given
    // description makes the reason custom even beside a threat.
    const std::vector<case_t> cases{
        {"threat, url and spam", set({url}), set({spam, threat}), plain, reason_threat},
        {"url in a header", set({url}), set({spam}), plain, reason_url},
        {"spam only", {}, set({spam, other}), plain, reason_spam},
        {"nothing special", {}, set({other}), plain, reason_custom},
        {"a description wins", {}, set({threat}), custom, reason_custom},
    };
    for (const auto& c : cases)
        EXPECT_EQ(filter_t::make_repack_reason(c.headers, c.entities, c.languages), c.expected) << c.label;
}

TEST(RepackFilter, RepackList)
{
    auto message = rules::testing::parse(rules::testing::multipart_message());
    match_t cured;
    cured.threat.emplace();
    cured.threat->modified_content = "CLEAN";
    // A copy of the cured match with one more member set, so that the two results below can differ
    // only because of that member.
    match_t cured_and_header = cured;
    cured_and_header.body_part_header_regex = "x";

    match_set_t entities;
    entities.add("1.3", cured);
    auto list = filter_t::make_repack_list(*message, {}, entities);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().entity->id(), "1.3");
    ASSERT_TRUE(list.front().replacement);
    EXPECT_EQ(*list.front().replacement, "CLEAN");

    // The same part again, now matched by its header as well: it is still listed once, but without
    // the cleaned content.
    entities.add("1.3", cured_and_header);
    list = filter_t::make_repack_list(*message, {}, entities);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list.front().replacement);

    // A part that is no attachment, a container or the root: the whole message.
    for (const char* id : {"1.1", "1.2", "1"}) {
        // The copy keeps the match on 1.3, which alone gives a list of one. An empty list, the
        // sign for the whole message, can therefore come only from the added id.
        match_set_t with(entities);
        with.add(id, match_t{});
        EXPECT_TRUE(filter_t::make_repack_list(*message, {}, with).empty()) << id;
    }
    // A match added without an id belongs to no part, so there is nothing to take out singly.
    match_set_t whole;
    whole.add(match_t{});
    EXPECT_TRUE(filter_t::make_repack_list(*message, {}, whole).empty());
    // One match in the headers is enough to ask for the whole message, although the entities still
    // hold the attachment.
    match_set_t headers;
    headers.add("3.1", match_t{});
    EXPECT_TRUE(filter_t::make_repack_list(*message, headers, entities).empty());
}

// Modified content replaces the part only when nothing but the threat and
// the attachment name matched it; every other member keeps it out.
TEST(RepackFilter, ReplacementOnlyBesideAnAttachmentNameMatch)
{
    auto message = rules::testing::parse(rules::testing::multipart_message());
    // Each setter fills one member of a finished match. No rule is evaluated here, so the patterns
    // need not fit anything in the message.
    const std::vector<std::pair<const char*, std::function<void(match_t&)>>> members{
        {"url_categories", [](match_t& m) { m.url_categories.emplace(); }},
        {"header_regex", [](match_t& m) { m.header_regex = "x"; }},
        {"body_regex", [](match_t& m) { m.body_regex = "x"; }},
        {"body_part_header_regex", [](match_t& m) { m.body_part_header_regex = "x"; }},
        {"spam_score", [](match_t& m) { m.spam_score = 0.9f; }},
        {"mail_from_regex", [](match_t& m) { m.mail_from_regex = "x"; }},
        {"rcpt_to_regex", [](match_t& m) { m.rcpt_to_regex = "x"; }},
        {"rcpt_to_all_regex", [](match_t& m) { m.rcpt_to_all_regex.emplace(); }},
        {"dnsxl", [](match_t& m) { m.dnsxl.emplace(); }},
        {"src_ip", [](match_t& m) { m.src_ip = "192.0.2.1"; }},
    };
    // The baseline: threat and attachment name together still give the replacement. Without this
    // check the loop below could pass even if no match ever gave one.
    match_t cured;
    cured.threat.emplace();
    cured.threat->modified_content = "CLEAN";
    cured.attachment_name_regex = "exe";
    match_set_t entities;
    entities.add("1.3", cured);
    auto list = filter_t::make_repack_list(*message, {}, entities);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_TRUE(list.front().replacement);
    EXPECT_EQ(*list.front().replacement, "CLEAN");
    for (const auto& [name, set] : members) {
        // Starts from the baseline match each time, so that members tried earlier do not pile up
        // in it.
        match_t match = cured;
        set(match);
        entities.add("1.3", match);
        list = filter_t::make_repack_list(*message, {}, entities);
        ASSERT_EQ(list.size(), 1u) << name;
        EXPECT_FALSE(list.front().replacement) << name;
    }
}

TEST(RepackReport, SectionsOfThePlainTemplate)
{
    templates::load_templates(fs::path(source_templates) / "server");
    struct case_t {
        const char* label;
        // Filled in the order quarantine id, reason, parts, password flag, languages. The flag
        // beside a part's name says that a cleaned copy stays in the message.
        report_data_t data;
        std::vector<std::string> shown, hidden;
    };
    const language_dependent_params_t en{"en", "ops@example.test", boost::none};
    const language_dependent_params_t described{"en", "", std::string("Because <we> said so")};
    const language_dependent_params_t empty_description{"en", "", std::string()};
    // Empty data has to drop its section: no id gives no id line, no contacts no contact line, and
    // no parts turn the list into the sentence about original_message.eml. An empty description
    // adds no blank line, so "The original" follows directly.
    const std::vector<case_t> cases{
        {"threat, parts, password, id",
         {"004711", reason_threat, {{"a.exe", false}, {"b.doc", true}}, true, {en}},
         {"Reason: a threat was found", "- a.exe\n- b.doc (a cleaned copy stays in the message)\n",
          "protected by a password", "Quarantine id: 004711", "Contact: ops@example.test"},
         {"Reason: a filtering rule", "original_message.eml", "has no password"}},
        {"url, whole, plain",
         {"", reason_url, {}, false, {en}},
         {"web site of a blocked category", "as original_message.eml", "has no password"},
         {"Quarantine id", "protected by a password", "moved into the attached archive quarantine.zip:"}},
        {"spam", {"", reason_spam, {}, false, {en}}, {"looks like spam"}, {"threat"}},
        {"custom with description",
         {"", reason_custom, {}, false, {described}},
         {"asked for it.\nBecause <we> said so\n"},
         {"Contact:"}},
        {"custom with an empty description",
         {"", reason_custom, {}, false, {empty_description}},
         {"asked for it.\nThe original"},
         {}},
        {"two languages in one text",
         {"", reason_spam, {}, false, {en, {"de", "", boost::none}}},
         {"looks like spam", "Sie sieht nach Spam aus"},
         {}},
        {"no language", {"", reason_spam, {}, false, {}}, {}, {"spam"}},
    };
    for (const auto& c : cases) {
        std::string text;
        filter_t().expand_report("plain.tpl", c.data, text);
        for (const auto& part : c.shown)
            EXPECT_TRUE(contains(text, part)) << c.label << ": " << part << "\n" << text;
        for (const auto& part : c.hidden)
            EXPECT_FALSE(contains(text, part)) << c.label << ": " << part << "\n" << text;
        // The hidden text alone would let other leftovers through, so without languages the result
        // must be exactly empty.
        if (c.data.languages.empty()) {
            EXPECT_EQ(text, "") << c.label;
        }
    }
    // HTML escapes what rules and mail bring in.
    std::string html;
    // The same description shows its angle brackets unchanged in the plain template above; here
    // both it and the part's name must come out escaped.
    filter_t().expand_report("html.tpl", {"", reason_custom, {{"<x>.exe", false}}, false, {described}}, html);
    EXPECT_TRUE(contains(html, "Because &lt;we&gt; said so")) << html;
    EXPECT_TRUE(contains(html, "<li>&lt;x&gt;.exe</li>")) << html;
    // A language without templates.
    std::string none;
    // The error names the language folder and the file. A call that returned normally is reported
    // by the line after it, as no handler would run then.
    try {
        filter_t().expand_report("html.tpl", {"", reason_spam, {}, false, {{"xx", "", boost::none}}}, none);
        ADD_FAILURE() << "no error";
    } catch (const cf_exception_t& e) {
        EXPECT_EQ(e.code().value(), qz::EC_BAD_CONFIG);
        EXPECT_STREQ(e.what(), "cannot load template file xx/html.tpl");
    }
}

TEST(RepackFilterLimits, TooManyEntriesFailTheRepack)
{
    templates::load_templates(fs::path(source_templates) / "server");
    auto message = rules::testing::parse(two_attachments("b.exe"));
    match_set_t entities;
    entities.add("1.2", match_t{});
    entities.add("1.3", match_t{});
    zip::limits_t one;
    // Both attachments are matched, so the second entry is the one that goes over the limit.
    one.max_entries = 1;
    // Built directly, because make_zip_store takes no limits and would use the default ones.
    auto store = std::make_shared<zip_store_t>("quarantine.zip", boost::none, "", one);
    try {
        filter_t().pass(message.get(), store, {}, {}, entities);
        FAIL() << "no limit error";
    } catch (const cf_exception_t& e) {
        // The zip limit reaches the caller of pass with its own code and text.
        EXPECT_EQ(e.code().value(), qz::EC_LIMIT_REACHED);
        EXPECT_STREQ(e.what(), "zip archive: more than 1 entries");
    }
}

} // namespace
} // namespace qd::repacker
