/*
 * Builds small matches and match sets by hand, combines them with merge and intersect, and renders
 * them into scan reports through append_matches and fill_mime_scan_report. The patterns are short
 * distinct words such as "mine" and "theirs", so a result shows which side a value came from. The
 * sharing test compares report addresses as well as contents, because a copied report would look
 * the same until it was changed. The report tests compare the whole protobuf text, so the order of
 * the entries is checked along with their contents.
 */
#include "rules/conditions/matches.h"
#include "rules/scan_report.h"
#include "rules/test_host.h"
#include "rules/test_messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace qd::rules {
namespace {

using testing::text_of;

// Sets body_regex alone, so that a match can be traced through merges by its pattern.
match_t with_body(const std::string& p)
{
    match_t m;
    m.body_regex = p;
    return m;
}

// Where both sides hold a single pattern, the side merged into keeps its own; members it lacks are
// filled from the other, and flags, sets and report lists are combined.
TEST(Matches, MergeMemberByMember)
{
    match_t a;
    a.attachment_name_regex = "exe";
    a.body_regex = "mine";
    a.threat.emplace();
    a.threat->types[1] = true;
    a.threat->report.add_virus()->set_name("first");
    a.rcpt_to_all_regex = std::set<std::string>{"x"};
    // The vector converts to dnsxl_reports_t through its non-explicit constructor. One report here
    // and two in b give 3 after the merge.
    a.dnsxl = std::vector<qz::DNSxLReport>(1);
    match_t b;
    b.body_regex = "theirs";
    b.threat.emplace();
    b.threat->types[3] = true;
    b.threat->report.add_virus()->set_name("second");
    // "x" is on both sides, so the union holds 2 patterns, not 3.
    b.rcpt_to_all_regex = std::set<std::string>{"y", "x"};
    b.dnsxl = std::vector<qz::DNSxLReport>(2);
    b.src_ip = "192.0.2.1";
    a.merge(b);
    EXPECT_EQ(*a.attachment_name_regex, "exe");
    EXPECT_EQ(*a.body_regex, "mine");
    EXPECT_TRUE(a.threat->types[1] && a.threat->types[3]);
    // The threat flags are united but the scan report is not: flags 1 and 3 are both set, while
    // the report still lists only "first".
    EXPECT_EQ(a.threat->report.virus(0).name(), "first");
    EXPECT_EQ(a.threat->report.virus_size(), 1);
    EXPECT_EQ(a.rcpt_to_all_regex->size(), 2u);
    EXPECT_EQ(a.dnsxl->size(), 3u);
    EXPECT_EQ(*a.src_ip, "192.0.2.1");

    match_t only_body = with_body("b");
    match_t only_attachment;
    only_attachment.attachment_name_regex = "a";
    only_body.merge(only_attachment);
    EXPECT_TRUE(only_body.body_regex && only_body.attachment_name_regex);
    EXPECT_TRUE(match_t{}.empty());
    EXPECT_FALSE(only_body.empty());
}

// DNSxL reports are shared by the matches that carry them, through copies
// and merges; a report changed through one match changes for it alone.
TEST(Matches, DnsxlReportsSharedUntilChanged)
{
    match_t a;
    a.dnsxl.emplace();
    // The pointer is kept so that the addresses seen through the matches can be compared with it.
    auto report = std::make_shared<qz::DNSxLReport>();
    report->set_zone("z");
    report->set_resource("listed.test");
    a.dnsxl->push_back(std::shared_ptr<const qz::DNSxLReport>(report));
    match_t copy = a;
    match_t merged;
    merged.body_regex = "b";
    merged.merge(a);
    // The same report arrives a second time through the copy and is listed again: a merge does not
    // drop duplicates.
    merged.merge(copy);
    ASSERT_EQ(merged.dnsxl->size(), 2u);
    // Pointers to const select the const operator[], which hands out the shared report; the other
    // overload copies it first.
    for (const match_t* m : {&copy, &merged})
        EXPECT_EQ(&(*m->dnsxl)[0], report.get());
    // merged is not const, so without as_const this read would itself separate the report and the
    // addresses would differ.
    EXPECT_EQ(&std::as_const(*merged.dnsxl)[1], report.get());

    (*copy.dnsxl)[0].set_resource("changed.test");
    EXPECT_EQ((*copy.dnsxl)[0].resource(), "changed.test");
    for (const qz::DNSxLReport& seen : *merged.dnsxl)
        EXPECT_EQ(seen.resource(), "listed.test");
    EXPECT_EQ(report->resource(), "listed.test");
}

// A part stays when both sides cover it, by its own id or by a message-level match. Here a covers
// "1.3" through its message match, while nothing in b covers "1.2".
TEST(Matches, IntersectTreatsMessageMatchAsEveryPart)
{
    match_set_t a;
    a.add(match_t{});
    a.add("1.2", with_body("a"));
    match_set_t b;
    b.add("1.3", with_body("b"));
    a.intersect(b);
    EXPECT_FALSE(a.message_match());
    EXPECT_EQ(a.find("1.2"), nullptr);
    ASSERT_NE(a.find("1.3"), nullptr);
    EXPECT_EQ(*a.find("1.3")->body_regex, "b");

    // Both whole-message: the message match survives, shared ids merge.
    match_set_t c;
    c.add(with_body("c"));
    c.add("1.1", match_t{});
    match_set_t d;
    d.add(match_t{});
    d.add("1.1", with_body("d"));
    d.add("1.4", match_t{});
    // "1.1" is on both sides and takes "d" from the side that has a pattern; "1.4" is only in d
    // but is covered by the message match of c.
    c.intersect(d);
    ASSERT_TRUE(c.message_match());
    EXPECT_EQ(*c.message_match()->body_regex, "c");
    EXPECT_EQ(*c.find("1.1")->body_regex, "d");
    EXPECT_NE(c.find("1.4"), nullptr);

    match_set_t u;
    u.add("1.2", with_body("u"));
    u.merge(d);
    EXPECT_EQ(u.by_id().size(), 3u);
    EXPECT_TRUE(u.message_match());
    std::vector<std::string> order;
    u.for_each([&](const match_t& m) { order.push_back(m.body_regex.value_or("-")); });
    // Ids come in string order, 1.1 "d", 1.2 "u", 1.4 without a pattern, and the message-level
    // match last.
    EXPECT_EQ(order, (std::vector<std::string>{"d", "u", "-", "-"}));
}

TEST(Matches, ReportEntriesPerMember)
{
    match_t m;
    m.dnsxl = std::vector<qz::DNSxLReport>(2);
    (*m.dnsxl)[0].set_zone("z1");
    (*m.dnsxl)[1].set_zone("z2");
    // The set sorts its patterns, so "a" is reported before "b", each in a match entry of its own.
    m.rcpt_to_all_regex = std::set<std::string>{"b", "a"};
    m.url_categories.emplace();
    (*m.url_categories)[20] = true;
    (*m.url_categories)[3] = true;
    m.threat.emplace();
    // Only type 1 is flagged, so the adware entry is left out of the report although the scan
    // listed it.
    m.threat->types[1] = true;
    auto* v = m.threat->report.add_virus();
    v->set_type(qz::KE_KNOWN_VIRUS);
    v->set_name("EICAR");
    auto* skipped = m.threat->report.add_virus();
    skipped->set_type(qz::KE_ADWARE);
    skipped->set_name("Ad");
    // A virus inside a nested item ends up in the same flat list as the top-level ones.
    auto* nested = m.threat->report.add_item()->add_virus();
    nested->set_type(qz::KE_KNOWN_VIRUS);
    nested->set_name("Nested");
    m.spam_score = 0.5f;
    m.src_ip = "192.0.2.7";
    qd::MimeScanReport report;
    append_matches(*report.mutable_match(), m);
    EXPECT_EQ(text_of(report),
              "match { virus { item { type: KE_KNOWN_VIRUS name: \"EICAR\" } item { type: KE_KNOWN_VIRUS name: "
              "\"Nested\" } } } match { url_category { item: UC_ADULT_CONTENT item: UC_BLACK_LIST } } match { "
              "spam_score: 0.5 } match { rcpt_to_all_regex { item: \"a\" } } match { rcpt_to_all_regex { item: "
              "\"b\" } } match { dnsxl { zone: \"z1\" } } match { dnsxl { zone: \"z2\" } } match { src_ip { "
              "address: \"192.0.2.7\" } }");

    // A member that is set but holds no pattern yields no entry, since entries are made per
    // pattern.
    match_t empty_all;
    empty_all.rcpt_to_all_regex.emplace();
    qd::MimeScanReport none;
    append_matches(*none.mutable_match(), empty_all);
    EXPECT_EQ(none.match_size(), 0);
}

// Dotted ids become nesting: "1" is the report itself and "1.2.1" is index 1 inside index 2. Part
// "1.2" has no match of its own and appears only to hold its child.
TEST(Matches, FillMimeScanReport)
{
    auto message = testing::parse(testing::multipart_message());
    message_matches_t matches;
    match_t whole;
    whole.mail_from_regex = "alice";
    matches.first.add(whole);
    matches.first.add("1", with_body("root"));
    matches.first.add("1.2.1", with_body("nested"));
    match_t attachment;
    attachment.attachment_name_regex = "\\.exe$";
    matches.first.add("1.3", attachment);
    // Added last, yet reported before the other parts: the order follows the ids, not the calls.
    matches.first.add("1.1", with_body("first"));
    match_t url;
    url.url_categories.emplace();
    (*url.url_categories)[1] = true;
    // Subject is the third field; its text parts are "3.1", "3.2", ...
    matches.second.add("3.1", url);
    qd::MimeScanReport report;
    fill_mime_scan_report(report, matches, *message);
    EXPECT_EQ(text_of(report),
              "match { mail_from_regex { item: \"alice\" } } match { body_regex { item: \"root\" } } "
              "header_report { name: \"Subject\" match { url_category { item: UC_INFECTION_SOURCE } } } "
              "nested_report { index: \"1\" content_type: \"text/plain\" match { body_regex { item: \"first\" } } } "
              "nested_report { index: \"2\" nested_report { index: \"1\" content_type: \"text/plain\" match { "
              "body_regex { item: \"nested\" } } } } "
              "nested_report { index: \"3\" name: \"report.exe\" content_type: \"application/octet-stream\" match "
              "{ attachment_name_regex { item: \"\\\\.exe$\" } } }");
}

} // namespace
} // namespace qd::rules
