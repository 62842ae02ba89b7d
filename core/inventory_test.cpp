/*
 * Drives a complete root object inside the test process, with the test holding the KoraD end of
 * its socket. Each test turns the I/O loop itself, through the peer's receive or by run_for, and
 * so decides when messages, signals and results are handled. The setup takes the first
 * configuration request off the socket, so a test begins with a daemon that has no configuration
 * yet. Outcomes are read from the peer's messages, the captured log, the accessors and what the
 * loop throws.
 */
#include "core/inventory.h"
#include "core/members.h"
#include "core/test_support.h"

#include "framework/version.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace qd {
namespace {

using namespace std::chrono_literals;
using Tag = qz::QuilD2KoradMessage;
using qd::test::own_config;

class Inventory : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_ = qd::test::capture_log();
        inventory_ = std::make_unique<inventory_t>(peer_.daemon_fd);
        auto first = peer_.receive(io());
        ASSERT_TRUE(first);
        EXPECT_EQ(first->tag(), Tag::GET_CONFIG_REQUEST);
    }

    boost::asio::io_service& io() { return inventory_->get_io_service(); }

    int count_lines(const std::string& line)
    {
        int n = 0;
        for (const std::string& l : log_->lines())
            n += l == line;
        return n;
    }

    // The peer and the log are declared before the root object so that they outlive it: its
    // destructor still writes log lines.
    qd::test::korad_peer_t peer_;
    std::shared_ptr<qd::test::memory_log_t> log_;
    std::unique_ptr<inventory_t> inventory_;
};

TEST_F(Inventory, AppliesEveryConfigurationInFull)
{
    int updates = 0;
    inventory_->get_config().config_updated.connect([&] {
        ++updates;
        // The revision is already stored when the signal fires: the first update expects 1 + 4 =
        // 5, the second 6.
        EXPECT_EQ(inventory_->get_config().revision, std::uint32_t(updates) + 4);
    });
    qz::QuilDConfig config = own_config();
    config.set_templates_dir("/srv/templates");
    peer_.send_config(5, config);
    auto info = peer_.receive(io());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->tag(), Tag::MY_INFO_NOTIFICATION);
    EXPECT_EQ(info->config_revision(), 5u);
    EXPECT_EQ(info->info().kuv_state(), qz::EC_UNKNOWN_STATE);
    EXPECT_EQ(inventory_->get_config().config.templates_dir(), "/srv/templates");

    // A field left out of the second configuration has to disappear, which shows that it replaces
    // the first instead of being merged into it.
    config.clear_templates_dir();
    peer_.send_config(6, config);
    info = peer_.receive(io());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->config_revision(), 6u);
    EXPECT_FALSE(inventory_->get_config().config.has_templates_dir());
    EXPECT_EQ(updates, 2);
    EXPECT_EQ(count_lines(std::string("Notice: QuilD ") + qd::version + ": Ready for service"), 2);
}

TEST_F(Inventory, FailedApplyEndsWithBadConfig)
{
    qz::QuilDConfig config = own_config();
    config.mutable_run_as_user()->set_uid(-5);
    peer_.send_config(1, config);
    try {
        // A loop that ran out of work or was stopped returns at once until restart is called.
        io().restart();
        io().run_for(2s);
        ADD_FAILURE() << "nothing thrown";
    } catch (qz::ErrorCode code) {
        EXPECT_EQ(code, qz::EC_BAD_CONFIG);
    }
    EXPECT_EQ(count_lines("Error: run_as_user uid -5: Invalid option value"), 1);
    // The failed configuration leaves the revision at its initial 0, although it was sent as 1.
    EXPECT_EQ(inventory_->get_config().revision, 0u);
}

TEST_F(Inventory, SighupAsksAgainAndSigtermEndsTheLoop)
{
    ::raise(SIGHUP);
    // The raised signal is only noted; its handler runs when receive turns the loop.
    auto again = peer_.receive(io());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tag(), Tag::GET_CONFIG_REQUEST);
    EXPECT_EQ(count_lines("Notice: SIGHUP received, config will be ordered from KoraD"), 1);

    ::raise(SIGTERM);
    try {
        io().restart();
        io().run_for(2s);
        ADD_FAILURE() << "nothing thrown";
    } catch (qz::ErrorCode code) {
        EXPECT_EQ(code, qz::EC_APP_TERMINATED);
    }
    EXPECT_EQ(count_lines("Notice: Termination signal received, exiting..."), 1);
}

TEST_F(Inventory, RulesEngineCountsAndReportsThroughTheRootObject)
{
    struct case_t {
        const char* name;
        void (*action)(qz::RuleAction&);
        bool incident;
    };
    const case_t cases[] = {
        {"pass", [](qz::RuleAction& a) { a.mutable_pass(); }, false},
        {"reject", [](qz::RuleAction& a) { a.mutable_reject(); }, true},
    };
    // Both cases share one root object, so the incoming count goes 1, 2, while rejected and passed
    // are each reached by one case and stay at 1.
    std::uint32_t count = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        ++count;
        rules::processing_task_data_t task;
        task.message = std::string("Subject: hello\r\n\r\nbody\r\n");
        qz::RuleSet rule_set;
        c.action(*rule_set.add_rule()->mutable_action());
        task.rule_set.emplace(rule_set);
        bool done = false;
        const auto process = inventory_->get_rules_engine().create_processor(frontend_kind_t::milter);
        process(&task, [&](qd::rules::processing_result_t& processed) {
            const std::exception_ptr& error = processed.error;
            EXPECT_FALSE(error);
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        // The callback writes to locals of this iteration, so the loop turns in 5 ms slices until
        // it has run, or gives up after 2 seconds.
        while (!done && std::chrono::steady_clock::now() < deadline) {
            io().restart();
            io().run_for(5ms);
        }
        ASSERT_TRUE(done);
        const qz::RequestStat& milter = inventory_->get_stat_collector().current().milter();
        EXPECT_EQ(milter.in(), count);
        if (c.incident) {
            EXPECT_EQ(milter.out().rejected().other(), 1u);
            std::optional<qz::QuilD2KoradMessage> m;
            // Statistics may arrive ahead of the incident and are skipped; an empty result ends
            // the loop and fails the assertion below.
            do
                m = peer_.receive(io());
            while (m && m->tag() == Tag::MY_STAT_NOTIFICATION);
            ASSERT_TRUE(m);
            EXPECT_EQ(m->tag(), Tag::MY_INCIDENTS_NOTIFICATION);
            ASSERT_EQ(m->incident_size(), 1);
            EXPECT_EQ(m->incident(0).mail_incident().action(), qz::MailIncident::REJECTED);
            EXPECT_EQ(m->incident(0).origin_pid(), ::getpid());
        } else {
            EXPECT_EQ(milter.out().passed(), 1u);
        }
    }
}

TEST_F(Inventory, ShutdownSignalComesBeforeAnyMemberGoes)
{
    bool called = false;
    // reset empties inventory_ before it deletes the object, so the slot needs this plain pointer.
    inventory_t* inventory = inventory_.get();
    inventory->shutdown_signal.connect([&] {
        called = true;
        // Every member is still there.
        EXPECT_EQ(inventory->get_config().revision, 0u);
        EXPECT_TRUE(inventory->get_tie().has_link());
        EXPECT_EQ(inventory->get_dnsxl_engine().state(), qz::EC_UNKNOWN_STATE);
    });
    inventory_.reset();
    EXPECT_TRUE(called);
    EXPECT_EQ(count_lines("Debug: Info collector: shutdown"), 1);
}

} // namespace
} // namespace qd
