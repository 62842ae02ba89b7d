// The MelviD client and proxy over scripted links: queue order, serials,
// failures, withdrawn lookups.
#include "clients/melvid/proxy.h"
#include "clients/melvid/test_ipc.h"

#include "framework/error.h"
#include "framework/test_log_lines.h"

#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

namespace qd::melvid {
namespace {

using testing::fake_factory_t;
using testing::fake_ipc_t;

struct recorder_t {
    std::vector<std::string> calls;
    client_t::callback_t make(const std::string& name)
    {
        return [this, name](const boost::system::error_code& error, const lines_t& lines) {
            std::string text = name + (error ? " error " + std::to_string(error.value()) : " ok");
            for (const auto& line : lines)
                text.append(" ").append(line);
            calls.push_back(text);
        };
    }
};

struct fixture_t {
    std::shared_ptr<fake_factory_t> factory = std::make_shared<fake_factory_t>();
    std::shared_ptr<proxy_t> proxy = std::make_shared<proxy_t>(factory);
    recorder_t seen;
};

TEST(MelvidClient, QueuedLookupsLeaveAdFirstThenLdapEachInOrder)
{
    fixture_t f;
    request_t a(f.proxy), b(f.proxy), c(f.proxy), d(f.proxy);
    a.lookup_ad("one", f.seen.make("a"));
    b.lookup_ldap("two", f.seen.make("b"));
    c.lookup_ad("three", f.seen.make("c"));
    d.lookup_ldap("", f.seen.make("d"));
    ASSERT_EQ(f.factory->made.size(), 1u);
    auto& link = *f.factory->made[0];
    EXPECT_EQ(link.sent, (std::vector<std::string>{"start"}));
    link.ready();
    EXPECT_EQ(link.sent, (std::vector<std::string>{"start", "ad 1 one", "ad 3 three", "ldap 2 two", "ldap 4 "}));
    // Answers in any order, paired by serial.
    link.answer(4, {});
    link.answer(1, {"x", "y"});
    EXPECT_EQ(f.seen.calls, (std::vector<std::string>{"d ok", "a ok x y"}));
    // Once ready, a lookup goes out at once.
    request_t e(f.proxy);
    e.lookup_ldap("five", f.seen.make("e"));
    EXPECT_EQ(link.sent.back(), "ldap 5 five");
}

TEST(MelvidClient, UnknownOrFinishedSerialIsIgnored)
{
    fixture_t f;
    request_t a(f.proxy);
    a.lookup_ad("one", f.seen.make("a"));
    auto& link = *f.factory->made[0];
    link.ready();
    link.answer(7, {"stray"});
    link.answer(1, {"first"});
    link.answer(1, {"again"});
    EXPECT_EQ(f.seen.calls, (std::vector<std::string>{"a ok first"}));
}

TEST(MelvidClient, LookupErrorFailsOnlyThatLookup)
{
    fixture_t f;
    request_t a(f.proxy), b(f.proxy);
    a.lookup_ad("one", f.seen.make("a"));
    b.lookup_ad("two", f.seen.make("b"));
    auto& link = *f.factory->made[0];
    link.ready();
    link.peer()->on_lookup_error(2, qz::make_error_code(qz::EC_NO_SUCH_ENTRY));
    link.answer(1, {"v"});
    EXPECT_EQ(f.seen.calls, (std::vector<std::string>{"b error " + std::to_string(qz::EC_NO_SUCH_ENTRY), "a ok v"}));
}

TEST(MelvidClient, LinkFailureFailsEveryLookupOnceInQueueOrderAndNextLookupMakesANewLink)
{
    fixture_t f;
    request_t ldap(f.proxy), ad(f.proxy), ad2(f.proxy);
    ldap.lookup_ldap("l", f.seen.make("ldap"));
    ad.lookup_ad("a", f.seen.make("ad"));
    ad2.lookup_ad("a2", f.seen.make("ad2"));
    auto& link = *f.factory->made[0];
    link.fail(qz::make_error_code(qz::EC_MONITOR_IPC_ERROR));
    link.fail(qz::make_error_code(qz::EC_MONITOR_IPC_ERROR));
    const std::string e = " error " + std::to_string(qz::EC_MONITOR_IPC_ERROR);
    EXPECT_EQ(f.seen.calls, (std::vector<std::string>{"ad" + e, "ad2" + e, "ldap" + e}));

    // The failed client is replaced at the next lookup, serials from 1.
    request_t next(f.proxy);
    next.lookup_ad("n", f.seen.make("next"));
    ASSERT_EQ(f.factory->made.size(), 2u);
    f.factory->made[1]->ready();
    EXPECT_EQ(f.factory->made[1]->sent.back(), "ad 1 n");
    // A late "ready" of the failed link sends nothing.
    link.ready();
    EXPECT_EQ(link.sent, (std::vector<std::string>{"start"}));
}

// A link that never becomes ready: the lookup fails at its time-out and
// the next lookup goes to a new link; one sent in time is not affected.
TEST(MelvidClient, LookupOnALinkNeverReadyTimesOutAndTheNextMakesANewLink)
{
    fixture_t f;
    request_t a(f.proxy), b(f.proxy);
    a.lookup_ad("one", f.seen.make("a"), std::chrono::milliseconds(20));
    f.factory->io.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(f.seen.calls, (std::vector<std::string>{"a error " + std::to_string(ETIMEDOUT)}));
    b.lookup_ad("two", f.seen.make("b"), std::chrono::milliseconds(20));
    ASSERT_EQ(f.factory->made.size(), 2u);
    auto& link = *f.factory->made[1];
    link.ready();
    link.answer(1, {"x"});
    f.factory->io.restart();
    f.factory->io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(f.seen.calls, (std::vector<std::string>{"a error " + std::to_string(ETIMEDOUT), "b ok x"}));
}

// Lookups queued on a link that never comes up fail together when the
// first of them reaches its deadline: the link is given up (stopped), and
// the next lookup makes a new one.
TEST(MelvidClient, LookupsQueuedOnALinkThatNeverComesUpFailTogether)
{
    fixture_t f;
    request_t a(f.proxy), b(f.proxy), c(f.proxy), d(f.proxy);
    a.lookup_ad("one", f.seen.make("a"), std::chrono::milliseconds(20));
    b.lookup_ad("two", f.seen.make("b"), std::chrono::minutes(1));
    c.lookup_ldap("three", f.seen.make("c"), std::chrono::minutes(1));
    f.factory->io.run_for(std::chrono::milliseconds(200));
    const std::string timed_out = " error " + std::to_string(ETIMEDOUT);
    EXPECT_EQ(f.seen.calls, (std::vector<std::string>{"a" + timed_out, "b" + timed_out, "c" + timed_out}));
    EXPECT_EQ(f.factory->made[0]->sent, (std::vector<std::string>{"start", "stop"}));
    d.lookup_ad("four", f.seen.make("d"));
    EXPECT_EQ(f.factory->made.size(), 2u);
}

// A lookup whose condition was stopped (its message's processing was
// cancelled) leaves nothing at the proxy and says nothing at its deadline.
TEST(MelvidClient, WithdrawnLookupLeavesNoNodeAndNoLateLine)
{
    cf_log_testing::lines_t log;
    fixture_t f;
    auto a = std::make_unique<request_t>(f.proxy);
    a->lookup_ad("one", f.seen.make("a"), std::chrono::milliseconds(20));
    f.factory->made[0]->ready();
    EXPECT_EQ(f.proxy->pending_count(), 1u);
    a.reset();
    EXPECT_EQ(f.proxy->pending_count(), 0u);
    f.factory->io.run_for(std::chrono::milliseconds(100));
    f.factory->made[0]->answer(1, {"late"});
    EXPECT_TRUE(f.seen.calls.empty());
    EXPECT_EQ(log.count("Warning: "), 0);
}

TEST(MelvidClient, SentLookupsFailWithTheLink)
{
    fixture_t f;
    request_t a(f.proxy), b(f.proxy);
    a.lookup_ad("a", f.seen.make("a"));
    b.lookup_ldap("b", f.seen.make("b"));
    f.factory->made[0]->ready();
    f.factory->made[0]->fail(boost::asio::error::eof);
    EXPECT_EQ(f.seen.calls, (std::vector<std::string>{"a error 2", "b error 2"}));
}

TEST(MelvidClient, WithdrawnLookupNeverCallsBackAndItsLateAnswerIsDropped)
{
    fixture_t f;
    auto a = std::make_unique<request_t>(f.proxy);
    request_t b(f.proxy);
    a->lookup_ad("one", f.seen.make("a"));
    b.lookup_ad("two", f.seen.make("b"));
    auto& link = *f.factory->made[0];
    link.ready();
    a.reset();
    EXPECT_EQ(f.proxy->pending_count(), 1u);
    link.answer(1, {"late"});
    link.fail(qz::make_error_code(qz::EC_MONITOR_IPC_ERROR));
    EXPECT_EQ(f.seen.calls, (std::vector<std::string>{"b error " + std::to_string(qz::EC_MONITOR_IPC_ERROR)}));
}

TEST(MelvidClient, SerialAfterMaximumIsZeroAndTheClientIsReplacedWhileOldAnswersArrive)
{
    fixture_t f;
    request_t a(f.proxy), b(f.proxy), c(f.proxy);
    auto client = f.proxy->get_client();
    client->impl()->set_next_serial(4294967295u);
    a.lookup_ad("max", f.seen.make("a"));
    b.lookup_ad("zero", f.seen.make("b"));
    auto& old = *f.factory->made[0];
    old.ready();
    EXPECT_EQ(old.sent, (std::vector<std::string>{"start", "ad 4294967295 max"}));
    // b went to the same client before it ran out: serial 4294967295 was
    // handed out, the next is 0 and marks the client used up.
    c.lookup_ldap("new", f.seen.make("c"));
    ASSERT_EQ(f.factory->made.size(), 2u);
    old.answer(4294967295u, {"m"});
    EXPECT_EQ(f.seen.calls, (std::vector<std::string>{"a ok m"}));
}

TEST(MelvidClient, LastEntryGoneStopsTheLink)
{
    fixture_t f;
    {
        request_t a(f.proxy);
        a.lookup_ad("one", f.seen.make("a"));
        f.factory->made[0]->fail(qz::make_error_code(qz::EC_MONITOR_IPC_ERROR));
        request_t b(f.proxy);
        b.lookup_ad("two", f.seen.make("b"));                                     // new client; proxy drops the old one
        EXPECT_EQ(f.factory->made[0]->sent, (std::vector<std::string>{"start"})); // `a` still holds it
    }
    EXPECT_EQ(f.factory->made[0]->sent.back(), "stop");
}

TEST(MelvidClient, StopWithdrawsEveryLookupAndCancelsPathWaiters)
{
    fixture_t f;
    request_t a(f.proxy), b(f.proxy);
    a.lookup_ad("one", f.seen.make("a"));
    b.lookup_ldap("two", f.seen.make("b"));
    f.proxy->stop();
    EXPECT_EQ(f.factory->cancels, 1);
    f.factory->made[0]->ready();
    f.factory->made[0]->fail(qz::make_error_code(qz::EC_MONITOR_IPC_ERROR));
    EXPECT_TRUE(f.seen.calls.empty());
}

TEST(MelvidClient, CallbackThatDropsItsOwnRequestAndClient)
{
    const struct {
        const char* name;
        void (*end)(fixture_t&);
        std::vector<std::string> calls;
    } endings[] = {
        // The stop releases the proxy's own client reference: only the
        // requests hold the client then, and the stop withdrew them.
        {"stopped",
         [](fixture_t& f) {
             f.factory->made[0]->ready();
             f.proxy->stop();
         },
         {}},
        {"failed",
         [](fixture_t& f) { f.factory->made[0]->fail(qz::make_error_code(qz::EC_MONITOR_IPC_ERROR)); },
         {"a"}},
    };
    for (const auto& ending : endings) {
        fixture_t f;
        auto a = std::make_unique<request_t>(f.proxy);
        auto b = std::make_unique<request_t>(f.proxy);
        a->lookup_ad("one", [&](const boost::system::error_code&, const lines_t&) {
            a.reset();
            b.reset();
            f.seen.calls.push_back("a");
        });
        b->lookup_ad("two", f.seen.make("b"));
        ending.end(f);
        EXPECT_EQ(f.seen.calls, ending.calls) << ending.name;
    }
}

TEST(MelvidClient, RequestTheLinkRefusesFailsAloneAlsoWhenSentOnReady)
{
    fixture_t f;
    request_t a(f.proxy), b(f.proxy), c(f.proxy);
    a.lookup_ad("one", f.seen.make("a"));
    b.lookup_ad("\x01refuse", f.seen.make("b"));
    c.lookup_ad("three", f.seen.make("c"));
    auto& link = *f.factory->made[0];
    link.ready();
    EXPECT_EQ(link.sent, (std::vector<std::string>{"start", "ad 1 one", "ad 3 three"}));
    EXPECT_EQ(f.seen.calls, (std::vector<std::string>{"b error " + std::to_string(int(std::errc::message_size))}));
    // Once ready, the refusal reaches the callback at once.
    request_t d(f.proxy);
    d.lookup_ad("\x01refuse", f.seen.make("d"));
    EXPECT_EQ(f.seen.calls.back(), "d error " + std::to_string(int(std::errc::message_size)));
    link.answer(3, {"x"});
    EXPECT_EQ(f.seen.calls.back(), "c ok x");
}

} // namespace
} // namespace qd::melvid
