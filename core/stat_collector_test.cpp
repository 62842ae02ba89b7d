/*
 * Runs the collector against a tie whose far end the test holds, and reads the statistics as they
 * arrive there. One test follows a request across intervals, one looks at the running counts
 * directly, and the last checks the base arithmetic without a timer or a tie.
 */
#include "core/stat_collector.h"
#include "core/korad_tie.h"
#include "core/test_support.h"

#include <gtest/gtest.h>

namespace qd {
namespace {

using namespace std::chrono_literals;

class StatCollector : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_ = qd::test::capture_log();
        tie_.start(io_, peer_.daemon_fd);
        // Takes the tie's opening message off the socket, so that next_stat finds only what the
        // collector sends.
        auto first = peer_.receive(io_);
        ASSERT_TRUE(first);
    }

    qz::QuilDAppStat next_stat()
    {
        auto m = peer_.receive(io_, 1000ms);
        EXPECT_TRUE(m);
        // An empty message lets the test go on to report its own failed expectations instead of
        // reading a missing one.
        if (!m)
            return {};
        EXPECT_EQ(m->tag(), qz::QuilD2KoradMessage::MY_STAT_NOTIFICATION);
        return m->stat();
    }

    // Each collector is a local of its test and keeps references to io_ and tie_, so it is gone
    // before these members are.
    boost::asio::io_service io_;
    qd::test::korad_peer_t peer_;
    korad::tie_t tie_{nullptr};
    boost::signals2::signal<void()> shutdown_;
    std::shared_ptr<qd::test::memory_log_t> log_;
};

TEST_F(StatCollector, CarriesRequestsInProgressAsBase)
{
    stat_collector_t collector(shutdown_, io_, tie_, 20ms);
    collector.count_in(milter_interface);

    const qz::QuilDAppStat first = next_stat();
    EXPECT_TRUE(first.has_milter());
    // Only milter was counted, and this first message was not made by a tick, so the other parts
    // and the base are absent.
    EXPECT_FALSE(first.has_native());
    EXPECT_EQ(first.milter().in(), 1u);
    EXPECT_FALSE(first.milter().has_base());
    EXPECT_FALSE(first.milter().has_out());

    collector.count_passed(milter_interface);
    const qz::QuilDAppStat second = next_stat();
    for (const qz::RequestStat* r : {&second.native(), &second.milter(), &second.spamd(), &second.rspamd()})
        EXPECT_TRUE(r->has_base());
    // The first interval ended with base 0, in 1 and nothing handled, which carries 1 over. The
    // pass counted now makes it 1 + 0 - 1 = 0 for the third.
    EXPECT_EQ(second.milter().base(), 1u);
    EXPECT_EQ(second.milter().out().passed(), 1u);
    EXPECT_EQ(second.native().base(), 0u);

    const qz::QuilDAppStat third = next_stat();
    EXPECT_EQ(third.milter().base(), 0u);
    EXPECT_FALSE(third.milter().has_in());

    // After the shutdown signal nothing more is sent.
    shutdown_();
    // The wait covers four periods of 20 ms, enough for a timer still running to show itself.
    EXPECT_FALSE(peer_.receive(io_, 80ms));
}

TEST_F(StatCollector, CountsByInterfaceAndReason)
{
    // The I/O service is not run after this, so no tick replaces the counts before they are read.
    stat_collector_t collector(shutdown_, io_, tie_);
    collector.count_in(native_interface);
    // An unknown interface goes to native, which explains the 2 expected there.
    collector.count_in(7);
    collector.count_error(spamd_interface);
    collector.count_repacked(rspamd_interface, stat_collector_t::reason_spam);
    collector.count_rejected(milter_interface, stat_collector_t::reason_url);
    collector.count_rejected(milter_interface, 5);
    collector.count_rejected(milter_interface, -1);

    const qz::QuilDAppStat& s = collector.current();
    EXPECT_EQ(s.native().in(), 2u);
    EXPECT_EQ(s.spamd().out().errors(), 1u);
    EXPECT_EQ(s.rspamd().out().repacked().spam(), 1u);
    EXPECT_TRUE(s.rspamd().out().repacked().has_spam());
    EXPECT_FALSE(s.rspamd().out().repacked().has_threat());
    // The text form prints only fields that are set, so this also proves that reasons 5 and -1
    // left no trace.
    EXPECT_EQ(s.milter().out().rejected().ShortDebugString(), "url: 1");
}

TEST(StatCollectorCarryBase, NeverBelowZero)
{
    struct case_t {
        std::uint32_t base, in, passed, errors, rejected_other;
        std::uint32_t expected;
    };
    // The third row is the ordinary case, 2 + 3 - 3 = 2. The fourth handles more than it took in
    // and stops at 0. The fifth adds two full counters, which 32-bit arithmetic would wrap to
    // 4294967294, and must be held at UINT32_MAX.
    const case_t cases[] = {
        {0, 0, 0, 0, 0, 0},
        {1, 0, 1, 0, 0, 0},
        {2, 3, 1, 1, 1, 2},
        {0, 1, 3, 0, 0, 0},
        {UINT32_MAX, UINT32_MAX, 0, 0, 0, UINT32_MAX},
        {0, 0, UINT32_MAX, UINT32_MAX, 0, 0},
    };
    for (const case_t& c : cases) {
        qz::RequestStat old;
        old.set_base(c.base);
        old.set_in(c.in);
        old.mutable_out()->set_passed(c.passed);
        old.mutable_out()->set_errors(c.errors);
        old.mutable_out()->mutable_rejected()->set_other(c.rejected_other);
        qz::RequestStat next;
        stat_collector_t::carry_base(old, next);
        EXPECT_TRUE(next.has_base());
        EXPECT_EQ(next.base(), c.expected) << old.ShortDebugString();
    }
}

} // namespace
} // namespace qd
