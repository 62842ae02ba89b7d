/*
 * Runs the resolver against scripted servers on loopback addresses to show that hostile-looking
 * referrals come to an end. The fixture owns the I/O service and the query manager; a test starts
 * a resolution, then runs the service until the recorded outcome is done. The fake servers count
 * their requests, and the tests compare those counts with the resolver's limits.
 */
#include "dns/resolver.h"

#include "dns/fake_server.h"
#include "dns/test_support.h"
#include "testing/own_address.h"

#include <gtest/gtest.h>

namespace qz::dns::client {
namespace {

using namespace qz::dns::testing;
using qd::standin::own_loopback_address;

class DnsResolver : public ::testing::Test {
protected:
    DnsResolver()
    {
        // No repeated attempts, so a request count reflects the servers and lookups chosen and not
        // retries.
        options.timeout = 2;
        options.attempts = 0;
    }

    std::shared_ptr<outcome_t> resolve(const std::shared_ptr<ns_set_t>& servers, const std::string& name,
                                       rtype_t type = rtype_t::A)
    {
        // The manager is made at the first resolution, so a test may still change options before
        // that.
        if (!manager)
            manager = query_manager_t::make(io, options);
        auto result = std::make_shared<outcome_t>();
        async_resolve(manager, servers, query_t::make(name, type, rclass_t::IN, FLAG_RD), record_into(result));
        return result;
    }

    bool wait(const std::shared_ptr<outcome_t>& r)
    {
        return run_until(io, [r] { return r->done; });
    }

    // A server on port 53 of a loopback address of the test's own
    // (own_loopback_address), as referrals name them.
    std::unique_ptr<fake_server_t> port53(const std::string& address)
    {
        try {
            return std::make_unique<fake_server_t>(io, address, 53);
        } catch (const boost::system::system_error& e) {
            return nullptr;
        }
    }

    boost::asio::io_service io;
    options_t options;
    std::shared_ptr<query_manager_t> manager;
};

// GTEST_SKIP returns from the enclosing function, so the macro has to stand in the test body
// itself and not in a helper.
#define NEED_PORT53(ptr)                                                                                               \
    if (!(ptr))                                                                                                        \
        GTEST_SKIP() << "cannot bind a loopback address on port 53 (needs root): " #ptr;

// Every answer is a referral to name servers without glue whose own lookups
// meet referrals again: the lookups nest and fan out, within bounds.
TEST_F(DnsResolver, ReferralCycleWithoutGlueEnds)
{
    fake_server_t start(io, "127.0.0.1");
    start.script = [](const auto& r) {
        auto m = reply_to(r.message);
        // Eight name servers are listed, more than max_ns_lookups, so the fan-out of four is set
        // by the limit and not by the response.
        for (int i = 0; i < 8; ++i)
            m.authority.push_back(ns_record("loop.", "ns" + std::to_string(i) + ".loop."));
        r.answer(m);
    };
    auto r = resolve(ns_set_t::make(start.endpoint()), "x.loop.");
    ASSERT_TRUE(wait(r));
    EXPECT_EQ(r->ec, boost::asio::error::no_recovery);
    // 1 + 4 + 16 + 64 lookups at most, whatever the referral budget.
    EXPECT_LE(start.requests.size(), 85u);
}

TEST_F(DnsResolver, ReferralServersAreBounded)
{
    std::vector<std::unique_ptr<fake_server_t>> servers;
    // Twenty working addresses exceed the limit of 16, so the cap must leave four of them unasked.
    for (unsigned i = 1; i <= 20; ++i) {
        servers.push_back(port53(own_loopback_address(i)));
        NEED_PORT53(servers.back());
        // A server failure makes the walk move on, so each address in the set gets its turn.
        servers.back()->script = [](const auto& r) { r.answer(reply_to(r.message, ERR_SERVER_FAILURE)); };
    }
    fake_server_t start(io, "127.0.0.1");
    start.script = [](const auto& r) {
        auto m = reply_to(r.message);
        m.authority.push_back(ns_record("example.", "ns.example."));
        for (unsigned i = 1; i <= 20; ++i)
            m.additional.push_back(a_record("ns.example.", own_loopback_address(i)));
        r.answer(m);
    };
    auto r = resolve(ns_set_t::make(start.endpoint()), "x.example.");
    ASSERT_TRUE(wait(r));
    // The walk's own error reaches the caller unchanged; no_recovery is kept for failures of the
    // resolver itself.
    EXPECT_EQ(r->ec, make_error_code(ERR_SERVER_FAILURE));
    size_t asked = 0;
    for (const auto& s : servers)
        asked += s->requests.size();
    // Exactly 16: fewer would mean that the walk stopped early, more that the cap was passed.
    EXPECT_EQ(asked, max_referral_servers);
}

} // namespace
} // namespace qz::dns::client
