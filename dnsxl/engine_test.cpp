// The DNSxL engine against a scripted DNS server on port 53 of a loopback
// address of the test's own.
#include "dnsxl/engine.h"
#include "dnsxl/engine_impl.h"
#include "dnsxl/test_support.h"

#include "dns/fake_server.h"
#include "dns/rcode.h"
#include "dns/test_support.h"
#include "framework/error.h"
#include "testing/own_address.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace qd::dnsxl {
namespace {

using namespace qd::dnsxl::testing;
using namespace qz::dns;
using namespace qz::dns::testing;

// A server script that answers every question with 127.0.0.2 for `ttl`
// seconds.
fake_server_t::script_t answer_listed(int32_t ttl)
{
    // The answer repeats the name asked, so any zone validates against this script; `ttl` decides
    // for how long.
    return [ttl](const fake_server_t::request_t& r) {
        auto m = reply_to(r.message);
        m.answers.push_back(a_record(r.message.questions[0].name, "127.0.0.2", ttl));
        r.answer(m);
    };
}

// `done` tells a handler not yet called from one called with success, since a default `ec` means
// success too. The handler shares the object, as it runs after the request has returned.
struct scanner_result_t {
    bool done = false;
    boost::system::error_code ec;
    scanner_t scanner;
};

struct scan_result_t {
    bool done = false;
    boost::system::error_code ec;
    std::vector<std::string> addresses;
};

// Each test gets a resolv.conf naming its own loopback address, but the engine is not configured
// with it here, so that the state before the first configuration can be tested too.
class DnsxlEngine : public ::testing::Test {
protected:
    DnsxlEngine() : address(qd::standin::own_loopback_address()), conf(temp_path("resolv.conf"))
    {
        // One second and one attempt keep the tests with a silent server short.
        write_file(conf, "nameserver " + address + "\noptions timeout:1 attempts:1\n");
    }
    ~DnsxlEngine() override { std::remove(conf.c_str()); }

    // The fake server on port 53; skips when the address cannot be bound.
    bool start_server()
    {
        try {
            // Binding port 53 can need special rights or find the port taken; the failure is
            // turned into a skip.
            server = std::make_unique<fake_server_t>(f.io, address, 53);
        } catch (const std::exception& e) {
            return false;
        }
        return true;
    }

    std::shared_ptr<scanner_result_t> get_scanner(const std::string& zone)
    {
        auto result = std::make_shared<scanner_result_t>();
        f.engine->async_get_scanner(zone, [result](const boost::system::error_code& ec, const scanner_t& s) {
            EXPECT_FALSE(result->done) << "handler called twice";
            result->done = true;
            result->ec = ec;
            result->scanner = s;
        });
        return result;
    }

    std::shared_ptr<scan_result_t> scan(const scanner_t& scanner, const std::string& name)
    {
        auto result = std::make_shared<scan_result_t>();
        scanner(name, [result](const boost::system::error_code& ec, const addresses_t& addresses) {
            result->done = true;
            result->ec = ec;
            for (const auto& a : addresses)
                result->addresses.push_back(a.to_string());
        });
        return result;
    }

    template <typename R>
    bool wait(const std::shared_ptr<R>& r)
    {
        return run_until(f.io, [r] { return r->done; });
    }

    // Counts requests for `name` with or without the final dot, as a decoded question may end in
    // one. Needs a started server.
    size_t queries_for(const std::string& name) const
    {
        size_t n = 0;
        for (const auto& r : server->requests)
            n += !r.message.questions.empty() &&
                 (r.message.questions[0].name == name || r.message.questions[0].name == name + ".");
        return n;
    }

    // Declared before `f`, so that it exists from before the engine's construction until after its
    // destruction.
    log_capture_t log;
    engine_fixture_t f;
    std::string address;
    std::string conf;
    // Declared after `f`, whose I/O service it is built on, so that it is destroyed first.
    std::unique_ptr<fake_server_t> server;
};

// A macro, because `GTEST_SKIP` returns from the function it stands in; inside a helper it would
// leave only the helper.
#define START_SERVER()                                                                                                 \
    if (!start_server())                                                                                               \
    GTEST_SKIP() << "cannot bind " << address << ":53"

// No client exists yet, so the request is answered through the post in
// `engine_t::async_get_scanner`, with the state at the time of the call.
TEST_F(DnsxlEngine, BeforeTheFirstConfigurationRequestsFailLaterWithUnknownState)
{
    EXPECT_EQ(f.engine->state(), qz::EC_UNKNOWN_STATE);
    auto r = get_scanner("bl.test");
    EXPECT_FALSE(r->done) << "never called from inside the call";
    ASSERT_TRUE(wait(r));
    EXPECT_EQ(r->ec, qz::make_error_code(qz::EC_UNKNOWN_STATE));
    EXPECT_FALSE(r->scanner);
}

TEST_F(DnsxlEngine, UnreadableResolvConfLeavesBadConfigAndSignalsOnce)
{
    int changes = 0;
    f.engine->state_changed.connect([&] { ++changes; });
    f.configure(temp_path("missing.conf"));
    EXPECT_EQ(f.engine->state(), qz::EC_BAD_CONFIG);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(log.count("Error: DNSXL: open"), 1) << log.lines().back();
    // The state is EC_BAD_CONFIG before and after, so no second signal is due; the valid file
    // below changes it to EC_OK and brings the count to 2.
    f.configure(temp_path("missing.conf"));
    EXPECT_EQ(changes, 1);
    auto r = get_scanner("bl.test");
    ASSERT_TRUE(wait(r));
    EXPECT_EQ(r->ec, qz::make_error_code(qz::EC_BAD_CONFIG));

    f.configure(conf);
    EXPECT_EQ(f.engine->state(), qz::EC_OK);
    EXPECT_EQ(changes, 2);
    f.engine->async_check_state();
    EXPECT_EQ(log.count("Debug: DNSXL: start checking state"), 1);
}

TEST_F(DnsxlEngine, WithoutAPathTheSystemFileIsRead)
{
    if (::access("/etc/resolv.conf", R_OK) != 0)
        GTEST_SKIP() << "no /etc/resolv.conf";
    // No path is set here, which differs from an empty one: the engine tests whether the field is
    // present, not its text.
    f.config_updated();
    EXPECT_EQ(f.engine->state(), qz::EC_OK);
    EXPECT_EQ(log.count("Error: "), 0);
    // A path that is set but empty names no file.
    f.configure("");
    EXPECT_EQ(f.engine->state(), qz::EC_BAD_CONFIG);
}

TEST_F(DnsxlEngine, ResolvConfSettingsAndServersOfADisabledFamily)
{
    // The options stand on two lines and differ from those of the fixture's file, so the log shows
    // that both lines were read.
    write_file(conf, "nameserver ::1\nnameserver 2001:db8::1\noptions attempts:2\noptions timeout:5\n");
    f.configure(conf);
    EXPECT_EQ(f.engine->state(), qz::EC_OK);
    EXPECT_EQ(log.count("Debug: DNSXL: attempts: 2"), 1);
    EXPECT_EQ(log.count("Debug: DNSXL: timeout: 5 S"), 1);
    // Only IPv6 servers with IPv6 off: the loopback server of IPv4 stands in.
    EXPECT_EQ(log.count("name-server: 127.0.0.1"), 1);
    EXPECT_EQ(log.count("name-server: ::1"), 0);
}

TEST_F(DnsxlEngine, ConcurrentRequestsShareOneValidationAndTheTtlHolds)
{
    START_SERVER();
    server->script = answer_listed(300);
    f.configure(conf);
    // All three are made before the I/O service runs, so they gather in one entry's `waiting` list
    // and the first alone sends a query.
    auto a = get_scanner("bl.test"), b = get_scanner("bl.test"), c = get_scanner("bl.test");
    ASSERT_TRUE(wait(a) && wait(b) && wait(c));
    for (const auto& r : {a, b, c}) {
        EXPECT_FALSE(r->ec) << r->ec.message();
        EXPECT_TRUE(r->scanner);
    }
    EXPECT_EQ(queries_for("2.0.0.127.bl.test"), 1u);
    // Within the 300 seconds the scanner comes from a posted handler, so it is not there when the
    // call returns, yet no request goes out.
    auto d = get_scanner("bl.test");
    EXPECT_FALSE(d->done);
    ASSERT_TRUE(wait(d));
    EXPECT_FALSE(d->ec);
    EXPECT_EQ(server->requests.size(), 1u) << "a validated zone costs no traffic";
    // Zones are told apart by their text.
    auto e = get_scanner("BL.test");
    ASSERT_TRUE(wait(e));
    EXPECT_EQ(server->requests.size(), 2u);
}

// With a TTL of 0 the expiry is the moment of the answer, so each later request finds it passed:
// three requests in turn make three queries.
TEST_F(DnsxlEngine, ZeroTtlValidatesEveryTime)
{
    START_SERVER();
    server->script = answer_listed(0);
    f.configure(conf);
    for (int i = 0; i < 3; ++i) {
        auto r = get_scanner("bl.test");
        ASSERT_TRUE(wait(r));
        EXPECT_FALSE(r->ec);
    }
    EXPECT_EQ(queries_for("2.0.0.127.bl.test"), 3u);
}

TEST_F(DnsxlEngine, ValidationFailures)
{
    START_SERVER();
    server->script = [](const fake_server_t::request_t& r) {
        const std::string& name = r.message.questions[0].name;
        if (name.find("nx.test") != std::string::npos) {
            r.answer(reply_to(r.message, ERR_NOT_EXIST));
        } else if (name.find("empty.test") != std::string::npos) {
            r.answer(reply_to(r.message));
        } else {
            auto m = reply_to(r.message);
            m.answers.push_back(cname_record(name, "other.cname.test."));
            m.answers.push_back(a_record("other.cname.test.", "127.0.0.2", 0));
            r.answer(m);
        }
    };
    f.configure(conf);

    auto nx = get_scanner("nx.test");
    ASSERT_TRUE(wait(nx));
    EXPECT_EQ(nx->ec, make_error_code(ERR_NOT_EXIST));
    EXPECT_FALSE(nx->scanner);
    EXPECT_EQ(log.count("Error: DNSXL: Scanner (nx.test) validation error: Non-Existent Domain (ERR_NOT_EXIST, "
                        "NXDomain)"),
              1);
    // Only an IN A record moves the expiry, so the failure is not remembered.
    auto again = get_scanner("nx.test");
    ASSERT_TRUE(wait(again));
    EXPECT_EQ(queries_for("2.0.0.127.nx.test"), 2u) << "a failed zone validates again";

    auto empty = get_scanner("empty.test");
    ASSERT_TRUE(wait(empty));
    // `on_validated` itself reports ERR_NOT_EXIST for an answer without IN A records, so this code
    // has come from the DNS client.
    EXPECT_EQ(empty->ec, boost::asio::error::no_recovery);

    // A CNAME before the A record: logged, skipped, and the A record
    // validates.
    auto alias = get_scanner("cname.test");
    ASSERT_TRUE(wait(alias));
    EXPECT_FALSE(alias->ec) << alias->ec.message();
    EXPECT_EQ(log.count("Error: DNSXL: Wrong record in response:\n"), 1);
}

TEST_F(DnsxlEngine, ScannerReturnsAddressesInAnswerOrderAndNxDomain)
{
    START_SERVER();
    server->script = [](const fake_server_t::request_t& r) {
        const std::string& name = r.message.questions[0].name;
        // `rfind` at position 0 matches only the start of the name, so the test entry and `two`
        // get addresses and other names do not exist.
        if (name.rfind("2.0.0.127.", 0) == 0 || name.rfind("two.", 0) == 0) {
            auto m = reply_to(r.message);
            m.answers.push_back(a_record(name, "127.0.0.4", 60));
            m.answers.push_back(a_record(name, "127.0.0.2", 60));
            r.answer(m);
        } else {
            r.answer(reply_to(r.message, ERR_NOT_EXIST));
        }
    };
    f.configure(conf);
    auto s = get_scanner("bl.test");
    ASSERT_TRUE(wait(s));
    ASSERT_TRUE(s->scanner);
    auto two = scan(s->scanner, "two");
    ASSERT_TRUE(wait(two));
    EXPECT_FALSE(two->ec);
    EXPECT_EQ(two->addresses, (std::vector<std::string>{"127.0.0.4", "127.0.0.2"}));
    auto none = scan(s->scanner, "none");
    ASSERT_TRUE(wait(none));
    EXPECT_EQ(none->ec, make_error_code(ERR_NOT_EXIST));
    EXPECT_TRUE(none->addresses.empty());

    // A scanner outlives the configuration that made it.
    f.configure(conf);
    // The new configuration replaces the engine's `impl_`, but the scanner holds the old one,
    // whose destructor has therefore not closed its manager.
    auto later = scan(s->scanner, "two");
    ASSERT_TRUE(wait(later));
    EXPECT_FALSE(later->ec);
}

TEST_F(DnsxlEngine, NothingIsCalledAfterShutdown)
{
    START_SERVER();
    server->script = [](const fake_server_t::request_t&) {}; // silent
    f.configure(conf);
    auto pending = get_scanner("bl.test");
    f.shutdown();
    auto late = get_scanner("bl.test");
    // Runs past the one-second time-out, so that a time-out still reaching a handler would be
    // seen.
    run_for(f.io, std::chrono::milliseconds(1500));
    EXPECT_FALSE(pending->done);
    EXPECT_FALSE(late->done);
}

TEST_F(DnsxlEngine, SilentServerTimesOut)
{
    START_SERVER();
    server->script = [](const fake_server_t::request_t&) {};
    f.configure(conf);
    auto r = get_scanner("bl.test");
    // The first time-out leads to a re-send, so the error takes longer than one second to arrive;
    // the limit leaves room for that.
    ASSERT_TRUE(run_until(
        f.io, [r] { return r->done; }, std::chrono::seconds(8)));
    EXPECT_EQ(r->ec, boost::system::error_code(ETIMEDOUT, boost::system::system_category()));
    EXPECT_EQ(log.count("Scanner (bl.test) validation error: "), 1);
}

} // namespace
} // namespace qd::dnsxl
