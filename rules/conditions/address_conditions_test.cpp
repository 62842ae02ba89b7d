// Client-address lists and lookups: membership from a table, the answer
// lines, and the conditions through the processing with scripted MelviD
// links.
#include "rules/conditions/address_conditions.h"
#include "rules/engine.h"
#include "rules/processing.h"
#include "rules/test_host.h"
#include "rules/test_processing.h"

#include "clients/melvid/proxy.h"
#include "clients/melvid/test_ipc.h"
#include "framework/error.h"
#include "workers/shared_pool.h"

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace qd::rules {
namespace {

using testing::parse_rules;
using testing::text_of;

// Builds a src_ip_in_list condition with `negative` left unset. Entries are stored as plain text
// and nothing is parsed here, so a test can put in text that is no address and see the failure
// come from the evaluation.
qz::RuleCondition list_condition(const std::vector<std::string>& addresses,
                                 const std::vector<std::pair<std::string, std::uint32_t>>& networks)
{
    qz::RuleCondition c;
    auto* list = c.mutable_src_ip_in_list();
    // Both sublists are created even when they stay empty, which gives the condition the same
    // shape that make_src_ip_list builds.
    list->mutable_addr_list();
    list->mutable_net_list();
    for (const auto& a : addresses)
        list->mutable_addr_list()->add_ip()->set_address(a);
    for (const auto& [a, m] : networks) {
        auto* n = list->mutable_net_list()->add_network();
        n->set_address(a);
        n->set_mask(m);
    }
    return c;
}

// Gives the raw membership answer. The list condition is answered synchronously, so `value` is set
// on return and can be dereferenced at once. The client goes in as make_address reads it, a mapped
// address still mapped, and an entry that does not parse throws through to the caller. The
// recorded match is dropped.
bool in_list(const qz::RuleCondition& c, const std::string& client)
{
    match_set_t matches;
    return *conditions::evaluate_src_ip_in_list(c, boost::asio::ip::make_address(client), matches).value;
}

TEST(SrcIpInList, MembershipFromATable)
{
    struct row_t {
        const char* entry; // "a" address, "a/m" network
        const char* client;
        bool in;
    };
    const row_t rows[] = {
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"10.1.0.0/16", "10.1.255.255", true},
        {"10.1.0.0/16", "10.1.0.1", true},
        {"10.1.0.0/16", "10.2.0.1", false},
        {"10.1.2.128/25", "10.1.2.200", true},
        {"10.1.2.128/25", "10.1.2.100", false},
        {"10.1.2.0/23", "10.1.4.9", false},
        {"10.1.2.0/23", "10.1.3.9", true},
        {"10.1.2.0/23", "10.1.2.9", true},
        {"10.0.0.0/9", "10.127.0.1", true},
        {"10.0.0.0/9", "10.128.0.1", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"10.1.2.3/33", "10.1.2.3", true},
        {"10.1.2.3/4294967295", "10.1.2.4", false},
        {"::/0", "2001:db8::1", true},
        {"::/0", "10.0.0.1", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"2001:db8::/33", "2001:db8:8000::1", false},
        {"2001:db8::/129", "2001:db8::", true},
        {"2001:db8::1", "2001:db8::1", true},
        {"2001:db8::1", "2001:db8::2", false},
        // a mapped IPv4 address is that IPv4 address, as client and as entry
        {"10.0.0.1", "::ffff:10.0.0.1", true},
        {"10.0.0.0/8", "::ffff:10.0.0.1", true},
        {"10.0.0.0/8", "::ffff:11.0.0.1", false},
        {"::ffff:10.0.0.1", "10.0.0.1", true},
        {"::ffff:10.0.0.0/104", "10.0.0.1", true},
        {"::ffff:10.0.0.0/104", "11.0.0.1", false},
        {"::ffff:0.0.0.0/96", "192.0.2.1", true},
        // ... and an IPv6 client: mask 0 holds every client of its family
        {"::/0", "::ffff:10.0.0.1", true},
        {"::ffff:0:0/96", "::ffff:10.0.0.1", true},
        {"2001:db8::/32", "::ffff:10.0.0.1", false},
        {"0.0.0.0/0", "::ffff:10.0.0.1", true},
        {"fe80::1%7", "fe80::1%7", true},
        {"fe80::1%7", "fe80::1%8", false},
        {"fe80::1%7", "fe80::1", false},
        {"fe80::/64%7", "fe80::1%9", true},
    };
    for (const auto& row : rows) {
        const std::string entry = row.entry;
        const std::size_t slash = entry.find('/');
        qz::RuleCondition c;
        if (slash == std::string::npos) {
            c = list_condition({entry}, {});
        } else {
            std::string address = entry.substr(0, slash);
            std::string mask = entry.substr(slash + 1);
            // The table writes a scope id after the mask, but the address parser wants it on the
            // address. "fe80::/64%7" splits into "fe80::" and "64%7", and becomes address
            // "fe80::%7" with mask "64".
            if (const std::size_t pct = mask.find('%'); pct != std::string::npos) {
                address += mask.substr(pct);
                mask.erase(pct);
            }
            c = list_condition({}, {{address, std::stoul(mask)}});
        }
        EXPECT_EQ(in_list(c, row.client), row.in) << row.entry << " vs " << row.client;
    }
}

TEST(SrcIpInList, AddressesBeforeNetworksAndBadEntriesOnlyWhenReached)
{
    // The bad network entry is never parsed: the address matched first.
    EXPECT_TRUE(in_list(list_condition({"192.0.2.1"}, {{"bad", 8}}), "192.0.2.1"));
    // The first address parses and differs from the client, so the loop goes on to the second
    // entry, and that one throws.
    try {
        in_list(list_condition({"192.0.2.9", "nonsense"}, {}), "192.0.2.1");
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        // Only the start of the text is compared: system_error appends the error code's own
        // message after the colon, and that wording belongs to the platform.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot parse IP address nonsense: ", 0), 0u) << e.what();
    }
    EXPECT_THROW(in_list(list_condition({std::string("192.0.2.1\0x", 11)}, {}), "192.0.2.2"),
                 boost::system::system_error);
}

TEST(SrcIpInList, MatchCarriesTheClientAddressAlsoWhenNegative)
{
    // A match is recorded when the membership answer differs from `negative`. The three
    // evaluations below cover found without `negative`, not found with it, and found with it; only
    // the last records nothing.
    auto c = list_condition({"192.0.2.1"}, {});
    match_set_t hit;
    EXPECT_TRUE(*conditions::evaluate_src_ip_in_list(c, boost::asio::ip::make_address("192.0.2.1"), hit).value);
    ASSERT_TRUE(hit.message_match());
    EXPECT_EQ(*hit.message_match()->src_ip, "192.0.2.1");

    c.set_negative(true);
    match_set_t miss;
    // The value returned is plain membership, not turned round by `negative`, so a client outside
    // the list gives false here even though the match is recorded.
    EXPECT_FALSE(*conditions::evaluate_src_ip_in_list(c, boost::asio::ip::make_address("2001:db8::5"), miss).value);
    ASSERT_TRUE(miss.message_match());
    EXPECT_EQ(*miss.message_match()->src_ip, "2001:db8::5");

    match_set_t none;
    EXPECT_TRUE(*conditions::evaluate_src_ip_in_list(c, boost::asio::ip::make_address("192.0.2.1"), none).value);
    EXPECT_TRUE(none.empty());
}

TEST(SrcIpInList, MatchRecordsAMappedClientAsSent)
{
    for (const char* entry : {"::", "0.0.0.0"}) {
        match_set_t matches;
        // parse_client_address would unmap the address and lose the form the match has to show;
        // this call only strips the "IPv6:" tag.
        const auto client = conditions::parse_client_address_as_sent("IPv6:::ffff:192.0.2.1");
        EXPECT_TRUE(*conditions::evaluate_src_ip_in_list(list_condition({}, {{entry, 0}}), client, matches).value);
        ASSERT_TRUE(matches.message_match()) << entry;
        EXPECT_EQ(*matches.message_match()->src_ip, "::ffff:192.0.2.1") << entry;
    }
}

TEST(SrcIpInList, ClientAddressTextsAsMtasWriteThem)
{
    // The tag is matched without regard to case. ::ffff:c000:201 is the mapped form in
    // hexadecimal: c0 00 02 01 are the bytes 192, 0, 2 and 1.
    const std::pair<const char*, const char*> rows[] = {
        {"192.0.2.1", "192.0.2.1"},          {"2001:db8::1", "2001:db8::1"},    {"IPv6:2001:db8::1", "2001:db8::1"},
        {"ipv6:2001:DB8::1", "2001:db8::1"}, {"::ffff:192.0.2.1", "192.0.2.1"}, {"IPv6:::ffff:192.0.2.1", "192.0.2.1"},
        {"::ffff:c000:201", "192.0.2.1"},    {"::192.0.2.1", "::192.0.2.1"}, // compatible, not mapped: IPv6
    };
    for (const auto& [text, address] : rows)
        EXPECT_EQ(conditions::parse_client_address(text).to_string(), address) << text;
    // A bare "IPv6:" is not longer than the tag, so it is not stripped and the whole text goes to
    // the address parser, which refuses it.
    for (const char* bad : {"", "IPv6:", "IPv6:192.0.2.1x", "client.test", "[2001:db8::1]"})
        EXPECT_THROW(conditions::parse_client_address(bad), boost::system::system_error) << bad;
}

TEST(SrcIpLookup, AnswerLinesBecomeAddressesAndNetworks)
{
    // The empty line has no slash and so becomes an address entry with empty text; it would fail
    // only when evaluated. The prefix length "08" is accepted as 8, since parse_mask takes leading
    // zeros, unlike the octets of an address.
    melvid::lines_t lines;
    for (const char* l : {"192.0.2.7", "192.0.2.0/24", "2001:db8::/32", "", "10.0.0.0/08"})
        lines.push_back(l);
    EXPECT_EQ(text_of(conditions::make_src_ip_list(lines)),
              "src_ip_in_list { net_list { network { address: \"192.0.2.0\" mask: 24 } network { address: "
              "\"2001:db8::\" mask: 32 } network { address: \"10.0.0.0\" mask: 8 } } addr_list { ip { address: "
              "\"192.0.2.7\" } ip { address: \"\" } } }");
    // A line is split at its first slash, so "24/1" is the prefix length of the third text and
    // fails on the slash. 4294967296 is one more than the 32-bit mask field holds, and the
    // twenty-digit number is refused by its length before any arithmetic could overflow. The
    // address part is not looked at: "1" is no dotted quad, yet the error is about the prefix
    // length.
    for (const char* bad : {"192.0.2.0/x", "192.0.2.0/", "192.0.2.0/24/1", "192.0.2.0/24 ", "1/-1", "1/4294967296",
                            "1/99999999999999999999"}) {
        melvid::lines_t one;
        one.push_back(bad);
        try {
            conditions::make_src_ip_list(one);
            ADD_FAILURE() << bad;
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), qz::make_error_code(qz::EC_INVALID_ARGUMENT));
            EXPECT_EQ(std::string(e.what()), std::string("IP network ") + bad + ": Invalid argument");
        }
    }
}

// The answer read straight from its lines agrees with the list condition
// made of them: the answer, the recorded match and every failure text.
TEST(SrcIpLookup, AnswerLinesMatchedWithoutAListAgreeWithTheList)
{
    // The outcome of one way: "true", "false" or the error text.
    auto outcome = [](const std::function<bool()>& test) -> std::string {
        // Only system_error is turned into text. An exception of another type leaves the lambda
        // and fails the test.
        try {
            return test() ? "true" : "false";
        } catch (const boost::system::system_error& e) {
            return std::string("error ") + e.what();
        }
    };
    // Built with its length, because a literal converted to a string in the table would be cut at
    // the NUL.
    const std::vector<std::string> nul_line{std::string("192.0.2.1\0x", 11)};
    const struct {
        std::vector<std::string> lines;
        const char* client;
    } cases[] = {
        {{"192.0.2.7", "192.0.2.1"}, "192.0.2.1"},
        {{"192.0.2.7"}, "192.0.2.1"},
        {{"192.0.2.0/24"}, "192.0.2.1"},
        {{"192.0.3.0/24", "10.0.0.0/08"}, "10.1.2.3"},
        {{"192.0.2.1", "bad/8"}, "192.0.2.1"},       // the address first: the bad network never read
        {{"bad/8", "192.0.2.1"}, "192.0.2.1"},       // ... in any order
        {{"192.0.2.9", "nonsense"}, "192.0.2.1"},    // a bad address when reached
        {{"192.0.2.1", "192.0.2.0/x"}, "192.0.2.1"}, // a bad prefix length always
        {{"10.0.0.0/33", "1/-1"}, "10.0.0.1"},       // the first bad prefix length
        {{"", "192.0.2.1"}, "192.0.2.1"},            // an empty line is a bad address
        {{"192.0.2.1", ""}, "192.0.2.1"},
        {{"010.0.0.1"}, "10.0.0.1"}, // a leading zero is no address
        {{"192.0.2.256"}, "192.0.2.1"},
        {{"192.0.2"}, "192.0.2.1"},
        {{"1.2.3.4.5"}, "1.2.3.4"},
        {{"1.2.3.04", "1..2.3", ".1.2.3", "1.2.3.4."}, "1.2.3.4"},
        {{"1.2.3.4."}, "1.2.3.4"},
        {{"0.0.0.0", "255.255.255.255"}, "255.255.255.255"},
        {{"0.0.0.0/0"}, "192.0.2.1"},
        {{"192.0.2.1/99"}, "192.0.2.1"},             // a mask past the width compares every byte
        {{"192.0.2.1", "0.0.0.0/0"}, "2001:db8::1"}, // IPv4 entries never hold an IPv6 client
        {{"0.0.0.0/0"}, "2001:db8::1"},              // families differ
        {{"::ffff:192.0.2.1"}, "192.0.2.1"},         // a mapped entry
        {{"::ffff:192.0.2.0/120"}, "192.0.2.1"},
        {{"2001:db8::/32", "2001:db8::5"}, "2001:db8::5"},
        {{"fe80::1%1"}, "fe80::1"},
        {{"192.0.2.1 "}, "192.0.2.1"},
        {nul_line, "192.0.2.1"},
    };
    for (const auto& c : cases) {
        // The lines are views into the strings of `cases`, which must therefore outlive them.
        melvid::lines_t lines(c.lines.begin(), c.lines.end());
        const auto client = boost::asio::ip::make_address(c.client);
        // Each way gets a match set of its own, so that a match recorded by one cannot hide that
        // the other recorded none.
        match_set_t by_list, by_lines;
        // The list is made inside the lambda so that a bad prefix length, which make_src_ip_list
        // throws before anything is evaluated, counts as an outcome too.
        const std::string want = outcome([&] {
            return *conditions::evaluate_src_ip_in_list(conditions::make_src_ip_list(lines), client, by_list).value;
        });
        const std::string got =
            outcome([&] { return *conditions::evaluate_src_ip_answer(lines, client, by_lines).value; });
        EXPECT_EQ(got, want) << c.lines.front() << " vs " << c.client;
        EXPECT_EQ(by_lines.message_match().has_value(), by_list.message_match().has_value()) << c.lines.front();
        if (by_lines.message_match() && by_list.message_match()) {
            EXPECT_EQ(*by_lines.message_match()->src_ip, *by_list.message_match()->src_ip);
        }
    }
}

// An answer of many lines: the hit at its end, a network after every
// address, and a bad entry past the million.
TEST(SrcIpLookup, LargeAnswers)
{
    // The lines added below point into this buffer, so it must be complete before the first view
    // is taken and stay unchanged afterwards.
    std::string frame;
    for (unsigned i = 0; i < 1000000; ++i)
        frame += "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                 std::to_string(i & 255) + "/32\n";
    melvid::lines_t lines;
    // Every line of the frame ends in a newline, so the search finds one each time and `at` lands
    // exactly on the frame's size at the end. The views leave the newline out.
    for (std::size_t at = 0; at < frame.size();) {
        const std::size_t end = frame.find('\n', at);
        lines.emplace_back(frame.data() + at, end - at);
        at = end + 1;
    }
    // 999,999 is 15 * 65536 + 66 * 256 + 63, which gives the last three octets. The next address,
    // ending in 64, is the first one the frame does not hold.
    const auto last = boost::asio::ip::make_address("10.15.66.63"); // 999,999
    EXPECT_TRUE(conditions::answer_holds(lines, last));
    EXPECT_FALSE(conditions::answer_holds(lines, boost::asio::ip::make_address("10.15.66.64")));
    lines.push_back("192.0.2.1");
    EXPECT_TRUE(conditions::answer_holds(lines, boost::asio::ip::make_address("192.0.2.1")));
    // A line without a slash is an address, and addresses decide before networks. So although
    // `last` is held by a network line far ahead of it, the unreadable address at the end wins and
    // its error is thrown.
    lines.push_back("nonsense");
    EXPECT_THROW(conditions::answer_holds(lines, last), boost::system::system_error);
}

// Through the processing: the rules engine with scripted MelviD links.
class SrcIpLookupTest : public testing::melvid_processing_t {
protected:
    // Copy of the report from the latest finished processing, taken in the callback that `start`
    // passes.
    qd::MimeScanReport report;

    // Makes a task with the given rules and client and a small fixed message. The caller owns it
    // and keeps it while the processing runs, which works through a raw pointer and leaves its
    // result in `rule_set`.
    std::unique_ptr<processing_task_data_t> make_task(const std::string& rules, const std::string& client)
    {
        auto task = std::make_unique<processing_task_data_t>();
        task->rule_set.emplace(parse_rules(rules));
        task->message = std::string("Subject: hi\r\n\r\nbody\r\n");
        task->client_address.emplace();
        task->client_address->set_address(client);
        task->client_address->set_port(25);
        return task;
    }
    // Starts the processing and runs whatever is ready. The callback counts its calls, so that a
    // test can tell a message still waiting for its lookup (0) from one decided exactly once (1),
    // and copies the error and the report out for later checks.
    void start(processing_task_data_t& task)
    {
        processor(&task, [this](qd::rules::processing_result_t& processed) {
            const std::exception_ptr& e = processed.error;
            const qd::MimeScanReport& r = processed.report;
            ++calls;
            error = e;
            report = r;
        });
        pump();
    }
    // Runs the handlers that are ready, without waiting for more. The restart is needed each time:
    // a poll that runs out of work leaves the io_service stopped, and later polls would return at
    // once without running anything.
    void pump()
    {
        host.io_service.restart();
        host.io_service.poll();
    }
};

// The second rule has no condition, so the rule left in the task afterwards tells the two answers
// apart: reject when the client is listed, pass when it is not.
const char* const lookup_rules = R"(
    rule { condition { src_ip_lookup: "AD@blocked" } action { reject { description: "listed" } } }
    rule { action { pass {} } })";

TEST_F(SrcIpLookupTest, AnsweredLookupDecidesTheMessage)
{
    auto task = make_task(lookup_rules, "192.0.2.77");
    start(*task);
    // The streamed lambda runs only when the assertion fails, and then prints the collected log.
    ASSERT_EQ(factory->made.size(), 1u) << [&] {
        std::string t;
        for (auto& l : log.lines())
            t += l + "\n";
        return t;
    }();
    factory->made[0]->ready();
    EXPECT_EQ(factory->made[0]->sent.back(), "ad 1 blocked");
    factory->made[0]->answer(1, {"10.0.0.1", "192.0.2.0/24"});
    pump();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(error);
    // The finished rule set keeps only the rule that applied, with its condition gone, as that
    // condition has been decided.
    EXPECT_EQ(text_of(*task->rule_set), "rule { action { reject { description: \"listed\" } } }");
    EXPECT_NE(report.DebugString().find("192.0.2.77"), std::string::npos) << report.DebugString();

    // The second message goes over the link that is already up: no new `ready`, and its request
    // carries the next number, 2.
    auto other = make_task(lookup_rules, "198.51.100.1");
    start(*other);
    factory->made[0]->answer(2, {"10.0.0.1", "192.0.2.0/24"});
    pump();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(text_of(*other->rule_set), "rule { action { pass { } } }");
}

TEST_F(SrcIpLookupTest, MappedClientIsLookedUpAsItsIpv4Address)
{
    auto task = make_task(lookup_rules, "::ffff:192.0.2.77");
    start(*task);
    ASSERT_EQ(factory->made.size(), 1u);
    factory->made[0]->ready();
    factory->made[0]->answer(1, {"192.0.2.0/24"});
    pump();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(error);
    EXPECT_EQ(text_of(*task->rule_set), "rule { action { reject { description: \"listed\" } } }");
    EXPECT_NE(report.DebugString().find("\"192.0.2.77\""), std::string::npos) << report.DebugString();
}

TEST_F(SrcIpLookupTest, NegativeLookupRecordsNothingWhenNoEntryMatches)
{
    // The client lies outside the only network, so membership is false and `negative` makes the
    // condition hold. The lookup records the client only when an entry holds it, so the rule
    // applies while the report stays without the address.
    auto task = make_task(R"(
        rule { condition { src_ip_lookup: "LDAP@ok" negative: true } action { reject { description: "x" } } })",
                          "198.51.100.1");
    start(*task);
    factory->made[0]->ready();
    factory->made[0]->answer(1, {"192.0.2.0/24"});
    pump();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(text_of(*task->rule_set), "rule { action { reject { description: \"x\" } } }");
    EXPECT_EQ(report.DebugString().find("198.51.100.1"), std::string::npos) << report.DebugString();
}

TEST_F(SrcIpLookupTest, FailuresEndTheProcessingWithTheMelvidError)
{
    struct row_t {
        std::function<void(melvid::testing::fake_ipc_t&)> play;
        const char* text;
    };
    // Each row plays one way for the lookup to end badly: an error from the peer, a lost link, a
    // refused answer, a bad prefix length and an unreadable address. The last text stops after
    // "MelviD: " because the rest is the address parser's own message.
    const row_t rows[] = {
        {[](auto& l) { l.peer()->on_lookup_error(1, qz::make_error_code(qz::EC_NO_SUCH_ENTRY)); },
         "MelviD: No such file or directory"},
        {[](auto& l) { l.fail(qz::make_error_code(qz::EC_LINK_DISCONNECTED)); }, "MelviD: Link disconnected"},
        // An answer past the message budget: never a clean verdict.
        {[](auto& l) { l.peer()->on_lookup_refused(1, qz::make_error_code(qz::EC_SCAN_LIMIT_REACHED)); },
         "MelviD: Scan limit reached"},
        {[](auto& l) { l.answer(1, {"192.0.2.0/33x"}); }, "MelviD: Invalid argument"},
        {[](auto& l) { l.answer(1, {""}); }, "MelviD: "},
    };
    for (const auto& row : rows) {
        // A fresh proxy for each row makes `made[0]` this row's link and 1 its request number,
        // whatever the row before did to its own link.
        factory->made.clear();
        host.melvid = std::make_shared<melvid::proxy_t>(factory);
        calls = 0;
        auto task = make_task(lookup_rules, "192.0.2.77");
        start(*task);
        factory->made[0]->ready();
        row.play(*factory->made[0]);
        pump();
        EXPECT_EQ(calls, 1) << row.text;
        ASSERT_TRUE(error) << row.text;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(row.text, 0), 0u) << e.what();
        }
    }
}

TEST_F(SrcIpLookupTest, CancelledProcessingWithdrawsTheLookup)
{
    auto task = make_task(lookup_rules, "192.0.2.77");
    start(*task);
    factory->made[0]->ready();
    // Stopping takes the request out of the proxy. The late answer below names the client itself,
    // so it would decide the message if anything still listened; the callback is not run for the
    // stop either.
    task->stop_processing();
    pump();
    EXPECT_EQ(host.melvid->pending_count(), 0u);
    factory->made[0]->answer(1, {"192.0.2.77"});
    pump();
    EXPECT_EQ(calls, 0);
}

// A large answer that its link holds is matched on the worker pool: the
// loop runs on while the job is out (a timer on it fires while the job
// waits behind the gated pool, and the message is not decided yet), and
// the verdict, the match and the failure are those of the answer matched
// on the loop. A processing stopped while the job is out is left alone
// when it ends.
TEST_F(SrcIpLookupTest, LargeHeldAnswerIsMatchedOffTheLoop)
{
    factory->answers_on = &host.io_service;
    std::vector<std::string> networks;
    for (unsigned i = 0; i < 2 * conditions::off_loop_answer_lines; ++i)
        networks.push_back("10.0." + std::to_string(i >> 8) + "." + std::to_string(i & 255) + "/32");
    const char* const reject = "rule { action { reject { description: \"listed\" } } }";
    const char* const pass = "rule { action { pass { } } }";
    const struct {
        const char* client;
        const char* last_line; // after the networks, when set
        bool stop;
        const char* outcome; // the rule left, the error's text, or nothing
    } rows[] = {
        {"10.0.31.255", nullptr, false, reject}, // the answer's last line
        {"192.0.2.77", nullptr, false, pass},
        {"192.0.2.77", "192.0.2.0/x", false, "MelviD: Invalid argument"},
        {"10.0.0.1", nullptr, true, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.client + std::string(row.stop ? " stopped" : ""));
        // Each row starts from a new link and an empty log, since the log line is counted below,
        // and with `error` cleared, since the checks branch on it.
        factory->made.clear();
        host.melvid = std::make_shared<melvid::proxy_t>(factory);
        calls = 0;
        error = nullptr;
        log.take();
        std::vector<std::string> lines = networks;
        if (row.last_line)
            lines.push_back(row.last_line);
        auto answer = melvid::testing::held_answer(lines);
        // Watches the answer without holding it, which shows when its last owner has let go.
        const std::weak_ptr<const melvid::lines_t> watched = answer;
        auto task = make_task(lookup_rules, row.client);
        start(*task);
        ASSERT_EQ(factory->made.size(), 1u);
        factory->made[0]->ready();
        {
            // Holds the pool back until the end of this block, so the job is posted but cannot run
            // while the loop is being checked.
            melvid::testing::pool_gate_t gate(workers::shared_pool(host.io_service));
            factory->made[0]->peer()->on_lookup_response(1, *answer);
            // With the test's own reference gone, `watched` expires as soon as the job drops the
            // lines.
            answer.reset(); // the job holds it now
            bool fired = false;
            boost::asio::steady_timer timer(host.io_service, std::chrono::milliseconds(1));
            timer.async_wait([&](const boost::system::error_code&) { fired = true; });
            // run_one waits for a handler, so the loop turns until the timer fires. If the
            // matching blocked the loop, it would be stuck here behind the closed gate.
            while (!fired) {
                host.io_service.restart();
                host.io_service.run_one();
            }
            EXPECT_EQ(calls, 0);
            // Stopped while the gate is still closed, so the stop surely comes before the job has
            // run. When the job ends, its completion must find either no task or one without a
            // callback.
            if (row.stop)
                task->stop_processing();
        }
        // Waits at most 2000 turns of 5 ms, about ten seconds. The two conditions are separate
        // because the worker releases the answer before the outcome reaches the loop; a stopped
        // row waits for the release alone, as no callback will come.
        for (int i = 0; i < 2000 && (!watched.expired() || (calls == 0 && !row.stop)); ++i) {
            host.io_service.restart();
            host.io_service.run_for(std::chrono::milliseconds(5));
        }
        pump();
        EXPECT_TRUE(watched.expired()); // released by the job
        if (row.stop) {
            EXPECT_EQ(calls, 0);
            continue;
        }
        ASSERT_EQ(calls, 1);
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), row.outcome);
            }
            // The failure happened on a worker but is logged from the loop when the outcome is
            // taken, with the text a failure on the loop would have, and once only.
            EXPECT_EQ(log.count("Error: Lookup: Can not create condition from lookup response. Error: IP network "
                                "192.0.2.0/x: Invalid argument"),
                      1);
            continue;
        }
        EXPECT_EQ(text_of(*task->rule_set), row.outcome);
        // `outcome == reject` compares pointers, which works because the rows are filled from
        // these same two variables. The client must appear in the report exactly when it was
        // found.
        EXPECT_EQ(report.DebugString().find(row.client) != std::string::npos, row.outcome == reject)
            << report.DebugString();
    }
}

TEST_F(SrcIpLookupTest, SrcIpInListNeedsAClientAddress)
{
    auto task = make_task(R"(
        rule { condition { src_ip_in_list { net_list { network { address: "192.0.2.0" mask: 24 } } addr_list {} } }
               action { reject { description: "net" } } })",
                          "192.0.2.9");
    start(*task);
    pump();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(text_of(*task->rule_set), "rule { action { reject { description: \"net\" } } }");

    auto without = make_task(R"(
        rule { condition { src_ip_in_list { net_list {} addr_list {} } } action { reject { description: "x" } } })",
                             "192.0.2.9");
    // Without a client address the condition cannot be evaluated. The processing still finishes,
    // once, and the rule comes back with its condition in place, neither applied nor dropped.
    without->client_address.reset();
    calls = 0;
    start(*without);
    pump();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(text_of(*without->rule_set),
              "rule { condition { src_ip_in_list { net_list { } addr_list { } } } action { reject { description: "
              "\"x\" } } }");
}

} // namespace
} // namespace qd::rules

#include "testing/child_process.h"

#include <sstream>

namespace qd::rules {
namespace {

// Membership cross-checked against Python's ipaddress module.
TEST(SrcIpInList, NetworksAgreeWithPythonIpaddress)
{
    // A machine without the interpreter skips the test and does not fail it.
    if (::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "python3 is not installed";
    const auto r =
        standin::run_child({"/usr/bin/python3", std::string(QD_SOURCE_DIR) + "/rules/conditions/address_cases.py"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::string network, client;
    std::uint32_t mask = 0;
    int inside = 0;
    int count = 0;
    // Each case is four fields: network address, prefix length, client, and 1 or 0 for inside or
    // not. Reading stops at the end or at the first field that does not fit.
    while (in >> network >> mask >> client >> inside) {
        ++count;
        const boost::asio::ip::address address = boost::asio::ip::make_address(client);
        if (!(address.is_v6() && address.to_v6().is_v4_mapped())) {
            EXPECT_EQ(conditions::in_network(address, conditions::parse_ip_address(network), mask), inside == 1)
                << network << "/" << mask << " vs " << client;
        }
        // the condition, which also reads a mapped client as IPv6
        EXPECT_EQ(in_list(list_condition({}, {{network, mask}}), client), inside == 1)
            << network << "/" << mask << " vs " << client;
    }
    // The exact count catches output that is empty or breaks off early, which would otherwise pass
    // with few or no cases compared.
    EXPECT_EQ(count, 3900);
}

} // namespace
} // namespace qd::rules
