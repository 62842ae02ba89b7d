// The DNS block-list conditions against a real rbldnsd (see
// testing/rbldnsd_peer.h for its zones), through the real DNSxL engine.
#include "rules/conditions/dnsxl_conditions.h"

#include "rules/test_host.h"
#include "rules/test_messages.h"
#include "rules/test_processing.h"

#include "dns/rcode.h"
#include "dnsxl/engine.h"
#include "mime/message.h"
#include "net/test_log_capture.h"
#include "rules/conditions/dnsxl_url_hosts.h"
#include "testing/rbldnsd_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace qd::rules::conditions {
namespace {

using namespace qd::rules::testing;

// Runs the conditions end to end and checks four things: the verdict, the reports, the matches and
// the number of queries the server saw. A test builds a condition from zones, evaluates it and,
// when the result carries a task, serves the I/O service until the task's callback has filled an
// outcome. The fixture's reports and matches are handed to the evaluators by reference and grow
// from one evaluation to the next, so a test that counts them a second time clears them first. The
// last test feeds the host collector directly and needs no DNS.
uint32_t number(const char* address) { return boost::asio::ip::make_address_v4(address).to_uint(); }

qz::DNSxL zone(const std::string& name, const char* mask = "255.255.255.255", const char* value = "127.0.0.2")
{
    qz::DNSxL z;
    z.set_zone(name);
    z.set_mask(number(mask));
    z.set_value(number(value));
    return z;
}

// Shared between the test and the task's callback. The call count is kept apart from the flag so
// that a test can tell one completion from several.
struct outcome_t {
    bool done = false;
    int calls = 0;
    std::exception_ptr error;
    bool value = false;
};

class DnsxlConditions : public ::testing::Test {
protected:
    // The resolver path is set before the engine is first fetched and the configuration update
    // announced. A skip here also skips the test body, and the final assertion makes a broken
    // setup stop the test before it can look like a wrong verdict.
    void SetUp() override
    {
        if (!peer.start())
            GTEST_SKIP() << peer.why();
        host.configuration.set_dns_resolver_conf_path(peer.resolv_conf());
        host.get_dnsxl_engine();
        host.config_updated();
        ASSERT_EQ(host.get_dnsxl_engine().state(), qz::EC_OK);
    }

    // Zones keep the order of the list, which is the order the condition asks them in. With an
    // empty list the loop never touches the submessage, so the condition carries no zone list at
    // all.
    qz::RuleCondition src_ip(std::initializer_list<qz::DNSxL> zones, bool negative = false)
    {
        qz::RuleCondition c;
        c.set_negative(negative);
        for (const auto& z : zones)
            *c.mutable_src_ip_dnsxl_in_list()->add_item() = z;
        return c;
    }

    qz::RuleCondition url_host(std::initializer_list<qz::DNSxL> zones, bool negative = false)
    {
        qz::RuleCondition c;
        c.set_negative(negative);
        for (const auto& z : zones)
            *c.mutable_url_host_dnsxl_in_list()->add_item() = z;
        return c;
    }

    // Starts the task and serves the I/O service until `done`.
    std::shared_ptr<outcome_t> run(const evaluation_result_t& result)
    {
        auto outcome = std::make_shared<outcome_t>();
        // Only for results that carry a task. A condition that answered at once would give an
        // untouched outcome here, which reads like "not listed"; the failed expectation keeps such
        // a test from passing, and tests of immediate answers read the result's value themselves.
        EXPECT_TRUE(result.task);
        if (!result.task)
            return outcome;
        // The callback holds its own reference to the outcome, so a completion that arrives after
        // the wait has run out still writes to live memory.
        result.task->start([outcome](const std::exception_ptr& error, bool value) {
            ++outcome->calls;
            outcome->done = true;
            outcome->error = error;
            outcome->value = value;
        });
        serve_until([outcome] { return outcome->done; });
        return outcome;
    }

    void serve_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        // The qualifier finds qd::rules::testing, not the gtest namespace, which is why the
        // fixture's base class is written with a leading "::".
        testing::serve_until(host.io_service, done, limit);
    }

    // The condition is usually a temporary of the caller's expression; it lives long enough
    // because the whole run ends before this returns.
    std::shared_ptr<outcome_t> check_ip(const qz::RuleCondition& c, const char* address)
    {
        return run(evaluate_src_ip_dnsxl_in_list(c, host.get_dnsxl_engine(), boost::asio::ip::make_address_v4(address),
                                                 matches, reports));
    }

    std::shared_ptr<outcome_t> check_urls(const qz::RuleCondition& c, const std::string& text)
    {
        // Kept in the fixture and not in a local, so that the message is still alive while the
        // test examines the matches after the run.
        message = mime::parse(text.data(), text.size());
        return run(evaluate_url_host_dnsxl_in_list(c, host.get_dnsxl_engine(), *message, reports, matches, 20));
    }

    // The pointer must be set, since rethrowing a null one is undefined. Streaming this behind an
    // EXPECT_FALSE on the same error is fine: gtest evaluates the streamed text only when the
    // expectation fails, that is when there is an error.
    static std::string error_text(const std::exception_ptr& e)
    {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            return x.what();
        }
        return "";
    }

    // One line per report, as in "dbl.test listed.test 1". The number counts the A records of the
    // answer and is no verdict: an address can have a record that the zone's mask and value
    // reject.
    std::vector<std::string> resources() const
    {
        std::vector<std::string> out;
        for (const auto& r : reports)
            out.push_back(r.zone() + " " + r.resource() + " " + std::to_string(r.record_size()));
        return out;
    }

    // Members are destroyed in reverse order, so the host and its engine are gone before the DNS
    // server they talk to.
    qd::standin::rbldnsd_peer_t peer;
    test_host_t host;
    match_set_t matches;
    std::vector<qz::DNSxLReport> reports;
    std::shared_ptr<mime::message_t> message;
};

TEST_F(DnsxlConditions, ClientAddressListedAndNot)
{
    auto listed = check_ip(src_ip({zone("bl.test")}), "192.0.2.10");
    ASSERT_TRUE(listed->done);
    EXPECT_FALSE(listed->error);
    EXPECT_TRUE(listed->value);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].resource(), "192.0.2.10");
    ASSERT_EQ(reports[0].record_size(), 1);
    EXPECT_EQ(reports[0].record(0), number("127.0.0.2"));
    ASSERT_TRUE(matches.message_match());
    EXPECT_EQ(*matches.message_match()->src_ip, "192.0.2.10");
    EXPECT_EQ(peer.queries_for("10.2.0.192.bl.test"), 1);

    // Without this the second evaluation would append to the first one's results and the exact
    // comparisons below would fail.
    reports.clear();
    matches.clear();
    auto clean = check_ip(src_ip({zone("bl.test")}), "198.51.100.1");
    EXPECT_FALSE(clean->error);
    EXPECT_FALSE(clean->value);
    // An address the zone does not know still leaves a report, with no records, but no match.
    EXPECT_EQ(resources(), std::vector<std::string>{"bl.test 198.51.100.1 0"});
    EXPECT_TRUE(matches.empty());
}

TEST_F(DnsxlConditions, MaskAndValueDecideTheHit)
{
    auto exact = check_ip(src_ip({zone("bl.test")}), "203.0.113.7");
    EXPECT_FALSE(exact->value) << "127.0.0.4 is recorded but no hit";
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].record(0), number("127.0.0.4"));
    auto any = check_ip(src_ip({zone("bl.test", "255.255.255.0", "127.0.0.0")}), "203.0.113.7");
    EXPECT_TRUE(any->value);
}

TEST_F(DnsxlConditions, ZonesInOrderUntilTheFirstHit)
{
    // The first zone answers without records, the second one hits, and the search ends there, so
    // there are two reports for three zones.
    auto second = check_ip(src_ip({zone("dbl.test"), zone("bl.test"), zone("never.test")}), "192.0.2.10");
    EXPECT_FALSE(second->error);
    EXPECT_TRUE(second->value);
    EXPECT_EQ(resources(), (std::vector<std::string>{"dbl.test 192.0.2.10 0", "bl.test 192.0.2.10 1"}));
    EXPECT_EQ(peer.queries_for("2.0.0.127.never.test"), 0);

    // Without any zone: false, and with negative an empty match.
    reports.clear();
    // With nothing to ask the answer is in the result itself and there is no task to run. It stays
    // the raw false although the condition is negative; the caller has to apply the negation.
    auto none = evaluate_src_ip_dnsxl_in_list(src_ip({}, true), host.get_dnsxl_engine(),
                                              boost::asio::ip::make_address_v4("192.0.2.10"), matches, reports);
    ASSERT_TRUE(none.value);
    EXPECT_FALSE(*none.value);
    EXPECT_TRUE(reports.empty());
}

TEST_F(DnsxlConditions, Ipv6ClientIsNotListedWithoutAQuery)
{
    // The raw result is false both times. It differs from the negative flag only when that is
    // true, so only the second round records a match.
    for (const bool negative : {false, true}) {
        matches.clear();
        auto r = evaluate_src_ip_dnsxl_in_list(src_ip({zone("bl.test")}, negative), host.get_dnsxl_engine(),
                                               boost::asio::ip::make_address("2001:db8::1"), matches, reports);
        ASSERT_TRUE(r.value) << "answered at once, without a query";
        EXPECT_FALSE(*r.value);
        EXPECT_EQ(matches.empty(), !negative);
        if (negative) {
            EXPECT_EQ(*matches.message_match()->src_ip, "2001:db8::1");
        }
    }
    EXPECT_TRUE(reports.empty());
}

// A refusal is a DNS error and not an NXDomain answer, so it must surface as the condition's error
// and must not pass for "not listed".
TEST_F(DnsxlConditions, ZoneThatFailsValidationFailsTheCondition)
{
    // rbldnsd refuses names outside its zones.
    auto failed = check_ip(src_ip({zone("elsewhere.example")}), "192.0.2.10");
    ASSERT_TRUE(failed->done);
    ASSERT_TRUE(failed->error);
    // Searching backwards from position 0 can only match at position 0, so this tests for the
    // prefix.
    EXPECT_EQ(error_text(failed->error).rfind("DNSXL: ", 0), 0u) << error_text(failed->error);
    EXPECT_FALSE(failed->value);
}

// The parts are found later as 1.1, 1.2 and 1.3. The first writes one domain three ways and ends
// with a label of 64 characters, one more than DNS allows in a label; the third names a host in a
// type that is not text.
const std::string url_message = crlf({
    "From: a@client.test",
    "Subject: links",
    "MIME-Version: 1.0",
    "Content-Type: multipart/mixed; boundary=\"b\"",
    "",
    "--b",
    "Content-Type: text/plain",
    "",
    "see http://www.listed.test/a and https://LISTED.test/b and http://listed.test",
    "also http://a.b.c.deep.test/x http://10.20.30.40/ and http://clean.test/",
    "and http://" + std::string(64, 'q') + ".test/ crafted",
    "--b",
    "Content-Type: text/html",
    "",
    "<a href=\"http://listed.test/\">x</a>",
    "--b",
    "Content-Type: application/octet-stream",
    "",
    "http://binary-only.listed.test/",
    "--b--",
});

TEST_F(DnsxlConditions, UrlHostsReducedDeduplicatedAndMatchedPerPart)
{
    auto r = check_urls(url_host({zone("dbl.test")}), url_message);
    ASSERT_TRUE(r->done);
    EXPECT_FALSE(r->error) << error_text(r->error);
    EXPECT_TRUE(r->value);
    EXPECT_EQ(r->calls, 1);
    // Every host its own report (a host in capitals is the same host);
    // hosts that reduce to one query name share its query; the crafted
    // host is not listed and costs no query.
    auto got = resources();
    // Reports are stored as answers arrive, which need not be the order of the hosts in the
    // message, so both sides are compared sorted.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got,
              (std::vector<std::string>{"dbl.test 10.20.30.40 0", "dbl.test a.b.c.deep.test 1", "dbl.test clean.test 0",
                                        "dbl.test listed.test 1", "dbl.test " + std::string(64, 'q') + ".test 0",
                                        "dbl.test www.listed.test 1"}));
    EXPECT_EQ(peer.queries_for("listed.test.dbl.test"), 1);
    EXPECT_EQ(peer.queries_for("deep.test.dbl.test"), 1);
    EXPECT_EQ(peer.queries_for("40.30.20.10.dbl.test"), 1);
    EXPECT_EQ(peer.queries_for("binary-only.listed.test.dbl.test"), 0) << "only text parts are searched";
    // Both text parts that name a listed host have a match with its reports.
    const match_t* plain = matches.find("1.1");
    const match_t* html = matches.find("1.2");
    ASSERT_TRUE(plain && plain->dnsxl);
    ASSERT_TRUE(html && html->dnsxl);
    // The HTML part names one host, so its match holds that host's report alone and none of those
    // that belong to the plain text part.
    EXPECT_EQ(html->dnsxl->size(), 1u);
    EXPECT_EQ(html->dnsxl->front().resource(), "listed.test");
    EXPECT_EQ(matches.find("1.3"), nullptr);
}

// Hosts a reader's browser reaches are looked up as it reaches them,
// however the sender wrote them.
TEST_F(DnsxlConditions, UrlHostsAsBrowsersResolveThem)
{
    // Each entry must end at a listed name: the first and third reduce to listed.test, "%2e" is a
    // dot, and surplus trailing dots are dropped. In 0x7f.2 the last number fills the three
    // remaining octets, giving 127.0.0.2. The second host is split into two literals because the
    // "c" after the escape would otherwise be read as another hex digit.
    const std::vector<std::string> written = {"http://\xc3\xa4.listed.test/",
                                              "http://b\xc3\xbc"
                                              "cher.test/",
                                              "http://x_y.listed.test/",
                                              "http://listed%2etest/",
                                              "http://listed.test../x",
                                              "http://0x7f.2/"};
    for (const std::string& url : written) {
        SCOPED_TRACE(url);
        reports.clear();
        matches.clear();
        auto r = check_urls(url_host({zone("dbl.test")}), crlf({"Subject: x", "", "see " + url + " now"}));
        EXPECT_FALSE(r->error) << error_text(r->error);
        EXPECT_TRUE(r->value);
    }
    // The non-ASCII host has to be asked in its ASCII form, with the xn-- prefix.
    EXPECT_EQ(peer.queries_for("xn--bcher-kva.test.dbl.test"), 1);
    // The list is cleared for every URL, so the last report belongs to the last entry of the
    // table.
    EXPECT_EQ(reports.back().resource(), "127.0.0.2") << "0x7f.2 is an IPv4 address";

    reports.clear();
    // Here the scheme and the slashes are written as character references, so the link is only
    // found when the HTML attribute is decoded before the URL is read.
    auto html =
        check_urls(url_host({zone("dbl.test")}),
                   crlf({"Content-Type: text/html", "", "<a href=\"&#104;ttp&#58;&#47;&#47;listed.test/\">x</a>"}));
    EXPECT_TRUE(html->value);
    EXPECT_EQ(resources(), std::vector<std::string>{"dbl.test listed.test 1"});
}

TEST_F(DnsxlConditions, UrlHostsEveryZoneAndNegative)
{
    // Both hosts reduce to clean.test, yet each gets its own report in each zone: two hosts times
    // two zones is four. The raw result is false and the condition negative, so a match is
    // recorded.
    auto r = check_urls(url_host({zone("dbl.test"), zone("bl.test")}, true),
                        crlf({"Subject: x", "", "http://clean.test/ http://other.clean.test/"}));
    EXPECT_FALSE(r->error) << error_text(r->error);
    EXPECT_FALSE(r->value);
    EXPECT_EQ(reports.size(), 4u) << "every zone for every host";
    // A message without parts is itself the entity "1".
    const match_t* root = matches.find("1");
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->dnsxl) << "negative: an empty match";

    // No URL at all: false at once, nothing asked.
    reports.clear();
    std::string text = crlf({"Subject: x", "", "no links here"});
    message = mime::parse(text.data(), text.size());
    // Called directly and not through check_urls, which expects a task.
    auto none = evaluate_url_host_dnsxl_in_list(url_host({zone("dbl.test")}), host.get_dnsxl_engine(), *message,
                                                reports, matches, 20);
    ASSERT_TRUE(none.value);
    EXPECT_FALSE(*none.value);
}

TEST_F(DnsxlConditions, ManyListedHostsInOnePartEachReportedOnce)
{
    // Thousands of hosts of one listed domain: one query, and the part's
    // match holds every host's report once, in the order the answers came.
    const int count = 3000;
    // 3000 hosts stay below the bound of 10000, so the condition runs to its end.
    std::string body;
    for (int i = 0; i < count; ++i)
        body += "http://h" + std::to_string(i) + ".listed.test/ ";
    auto r = check_urls(url_host({zone("dbl.test")}), crlf({"Subject: x", "", body}));
    EXPECT_FALSE(r->error) << error_text(r->error);
    EXPECT_TRUE(r->value);
    EXPECT_EQ(peer.queries_for("listed.test.dbl.test"), 1);
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(count));
    const match_t* root = matches.find("1");
    ASSERT_TRUE(root && root->dnsxl);
    ASSERT_EQ(root->dnsxl->size(), reports.size());
    // Every host is listed in the only zone, so the part's match must equal the report list index
    // by index. The sizes were compared first, which keeps the index in range.
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ((*root->dnsxl)[i].resource(), reports[i].resource());
        EXPECT_EQ((*root->dnsxl)[i].record_size(), 1);
    }
}

TEST_F(DnsxlConditions, StopDropsTheAnswers)
{
    std::string text = crlf({"Subject: x", "", "http://listed.test/"});
    message = mime::parse(text.data(), text.size());
    auto result = evaluate_url_host_dnsxl_in_list(url_host({zone("dbl.test")}), host.get_dnsxl_engine(), *message,
                                                  reports, matches, 20);
    ASSERT_TRUE(result.task);
    bool called = false;
    result.task->start([&](const std::exception_ptr&, bool) { called = true; });
    // The I/O service has not been served since the start, so the task is stopped before its
    // completion could be delivered.
    result.task->stop();
    // The predicate never holds, so the service runs for the full 500 ms and a late answer has
    // time to show itself.
    serve_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_FALSE(called);
}

// Bodies of `count` URLs: hosts of one listed domain, one URL repeated, or
// each its own registered domain.
std::string hosts_of_one_domain(std::size_t count, std::size_t from = 0)
{
    std::string body;
    // The starting number lets two bodies overlap: three hosts from 0 and three from 1 have h1 and
    // h2 in common.
    for (std::size_t i = from; i < from + count; ++i)
        body += "http://h" + std::to_string(i) + ".listed.test/\r\n";
    return body;
}

// However many URLs there are, they make one host and one query name, so only the URL bound can be
// reached.
std::string repeated_url(std::size_t count)
{
    std::string body;
    for (std::size_t i = 0; i < count; ++i)
        body += "http://www.listed.test/\r\n";
    return body;
}

// Each URL adds a host and a query name at once; the bound on query names is the lower one and is
// reached first.
std::string distinct_domains(std::size_t count)
{
    std::string body;
    for (std::size_t i = 0; i < count; ++i)
        body += "http://d" + std::to_string(i) + ".test/\r\n";
    return body;
}

// The container is entity "1" and the parts are "1.1" and "1.2", so a walk over the message meets
// three entities.
std::string two_parts(const std::string& first, const std::string& second)
{
    return crlf({"Subject: x", "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"b\"", "", "--b",
                 "Content-Type: text/plain", "", first, "--b", "Content-Type: text/plain", "", second, "--b--"});
}

// Past each bound of one message the condition ends with the scan limit
// before anything is asked, and one Warning names the bound; at the bound
// it is checked as usual.
TEST_F(DnsxlConditions, UrlHostBoundsEndOnTheScanLimit)
{
    const std::size_t hosts = max_dnsxl_url_hosts;
    // Used to show that hosts count once per part: 5001 hosts in one part and 5000 in the other
    // make 10001, although only 5001 of them are distinct.
    const std::size_t half = hosts / 2;
    struct case_t {
        const char* name;
        std::string text;
        // Reports already in the list when the condition starts. They bring the report bound
        // within reach of two hosts: 9998 and 2 make exactly 10000, 9999 and 2 are one too many.
        std::size_t reports_before;
        const char* warning; // none: within the bounds
    };
    const std::vector<case_t> cases = {
        {"URLs at the bound", crlf({"Subject: x", "", repeated_url(max_dnsxl_urls)}), 0, nullptr},
        {"URLs past the bound", crlf({"Subject: x", "", repeated_url(max_dnsxl_urls + 1)}), 0, "URLs in the text"},
        {"hosts at the bound", crlf({"Subject: x", "", hosts_of_one_domain(hosts)}), 0, nullptr},
        {"hosts past the bound", crlf({"Subject: x", "", hosts_of_one_domain(hosts + 1)}), 0, "URL hosts"},
        {"hosts counted per part", two_parts(hosts_of_one_domain(half + 1), hosts_of_one_domain(half)), 0, "URL hosts"},
        {"domains at the bound", crlf({"Subject: x", "", distinct_domains(max_dnsxl_query_names)}), 0, nullptr},
        {"domains past the bound", crlf({"Subject: x", "", distinct_domains(max_dnsxl_query_names + 1)}), 0,
         "registered domains to look up in zone dbl.test"},
        {"reports at the bound", crlf({"Subject: x", "", hosts_of_one_domain(2)}), max_dnsxl_url_reports - 2, nullptr},
        {"reports past the bound", crlf({"Subject: x", "", hosts_of_one_domain(2)}), max_dnsxl_url_reports - 1,
         "URL host reports"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the warning counts below start from nothing.
        net::testing::log_capture_t log;
        reports.assign(c.reports_before, qz::DNSxLReport());
        matches.clear();
        message = mime::parse(c.text.data(), c.text.size());
        // The server counts over the whole test, hence the difference. One of the two names
        // appears in every case, so a case that asks at all raises the sum by one, even when it
        // looks up a thousand domains.
        const int asked_before = peer.queries_for("listed.test.dbl.test") + peer.queries_for("d0.test.dbl.test");
        std::exception_ptr error;
        std::shared_ptr<outcome_t> outcome;
        // The scan limit may be thrown by the evaluator itself or arrive through the task's
        // callback; both end up in the same variable.
        try {
            outcome = run(evaluate_url_host_dnsxl_in_list(url_host({zone("dbl.test")}), host.get_dnsxl_engine(),
                                                          *message, reports, matches, 20));
            error = outcome->error;
        } catch (const std::exception&) {
            error = std::current_exception();
        }
        const int asked =
            peer.queries_for("listed.test.dbl.test") + peer.queries_for("d0.test.dbl.test") - asked_before;
        if (!c.warning) {
            EXPECT_FALSE(error) << error_text(error);
            EXPECT_EQ(asked, 1);
            EXPECT_EQ(log.count(cf_log_t::Warning, "DNSXL: "), 0u);
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error_text(error), "DNSXL: Scan limit reached");
        EXPECT_EQ(asked, 0) << "nothing is asked past a bound";
        EXPECT_EQ(reports.size(), c.reports_before) << "nor reported";
        EXPECT_EQ(log.count(cf_log_t::Warning, "DNSXL: "), 1u);
        // Together with the count above this shows that the single warning is the one that names
        // the bound.
        EXPECT_EQ(log.count(cf_log_t::Warning, c.warning), 1u);
    }
}

// A host named in many parts is kept once: it is one report per zone, and
// every part that names it gets that report.
TEST_F(DnsxlConditions, HostInManyPartsIsOneReportPerZone)
{
    // The parts hold h0 to h2 and h1 to h3, so four distinct hosts are reported in two zones.
    auto r = check_urls(url_host({zone("dbl.test"), zone("bl.test")}),
                        two_parts(hosts_of_one_domain(3), hosts_of_one_domain(3, 1)));
    EXPECT_FALSE(r->error) << error_text(r->error);
    EXPECT_TRUE(r->value);
    EXPECT_EQ(reports.size(), 8u) << "h0..h3 in both zones";
    const match_t* first = matches.find("1.1");
    const match_t* second = matches.find("1.2");
    ASSERT_TRUE(first && first->dnsxl && second && second->dnsxl);
    // Three and not six: a part's match takes only reports of listed answers, and only dbl.test
    // lists these hosts.
    EXPECT_EQ(first->dnsxl->size(), 3u);
    EXPECT_EQ(second->dnsxl->size(), 3u);
    EXPECT_EQ(second->dnsxl->front().resource(), "h1.listed.test");
}

// A listed host's report is held once: the parts that name it refer to
// the same report, whose text is the processing's report of that answer.
TEST_F(DnsxlConditions, PartsNamingOneHostShareItsReport)
{
    auto r = check_urls(url_host({zone("dbl.test")}), two_parts(hosts_of_one_domain(3), hosts_of_one_domain(3, 1)));
    EXPECT_FALSE(r->error) << error_text(r->error);
    const match_t* first = matches.find("1.1");
    const match_t* second = matches.find("1.2");
    ASSERT_TRUE(first && first->dnsxl && second && second->dnsxl);
    ASSERT_EQ(first->dnsxl->size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The second part starts one host later, so entry i of the first match is entry i - 1 of
        // the second. Comparing addresses proves that the report is shared and not merely equal.
        const qz::DNSxLReport& shared = (*first->dnsxl)[i];
        EXPECT_EQ(&shared, &(*second->dnsxl)[i - 1]);
        const auto same = std::find_if(reports.begin(), reports.end(), [&](const qz::DNSxLReport& report) {
            return report.resource() == shared.resource();
        });
        ASSERT_NE(same, reports.end());
        // The processing's list holds its own copy, so here only the content can be compared.
        EXPECT_EQ(same->SerializeAsString(), shared.SerializeAsString());
    }
}

// Hosts are kept once each, with the parts they were written in, however
// they repeat: in a row, between others, across parts.
TEST(DnsxlUrlHosts, RepeatsKeepOneHostAndItsParts)
{
    const std::string text = two_parts("x", "y");
    auto message = mime::parse(text.data(), text.size());
    std::vector<dnsxl_url_hosts_t::entity_ptr> entities;
    // The walk yields the container first and then its parts; the expected strings below refer to
    // these indexes 0, 1 and 2.
    message->for_each_entity(20, [&](const dnsxl_url_hosts_t::entity_ptr& e) { entities.push_back(e); });
    ASSERT_EQ(entities.size(), 3u);
    struct {
        const char* name;
        std::vector<std::vector<std::string>> adds; // per entity, in order
        std::string expected;                       // host: entity indexes, in byte order
    } cases[] = {
        {"in a row", {{"b.test", "b.test", "b.test"}}, "b.test:0"},
        {"between others", {{"b.test", "a.test", "b.test", "a.test"}}, "a.test:0 b.test:0"},
        {"across parts",
         {{"b.test"}, {"b.test", "b.test", "c.test"}, {"a.test", "b.test"}},
         "a.test:2 b.test:0,1,2 c.test:1"},
        {"a part without URLs between", {{"a.test"}, {}, {"a.test", "a.test"}}, "a.test:0,2"},
        {"letter case kept", {{"A.test", "a.test", "A.test"}}, "A.test:0 a.test:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dnsxl_url_hosts_t hosts;
        for (std::size_t e = 0; e < c.adds.size(); ++e) {
            // Also called for a part that adds nothing, so that the parts after it keep their
            // numbers.
            hosts.begin_entity(entities[e]);
            for (const std::string& host : c.adds[e])
                hosts.add(host);
        }
        // The sorted order and the grouping by host exist only from here on.
        hosts.finish();
        std::string seen;
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            const uint32_t host = hosts.at(i);
            seen += (i ? " " : "") + hosts.name(host) + ":";
            std::string parts;
            hosts.for_each_entity(host, [&](const dnsxl_url_hosts_t::entity_ptr& entity) {
                const auto at = std::find(entities.begin(), entities.end(), entity) - entities.begin();
                parts += (parts.empty() ? "" : ",") + std::to_string(at);
            });
            seen += parts;
        }
        EXPECT_EQ(seen, c.expected);
    }
}

} // namespace
} // namespace qd::rules::conditions
