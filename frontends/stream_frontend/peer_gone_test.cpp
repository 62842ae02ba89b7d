// A client that goes away while its message waits on a sibling: the real
// rules engine asks a silent ULM stand-in for the spam score, the client's
// TCP socket then resets (SO_LINGER 0), and the request is withdrawn at
// once: the client leaves the server, the check leaves the anti-spam
// client and the message budget is back where it was, long before the
// check's own deadline.
#include "frontends/stream_frontend/test_front_ends.h"
#include "net/message_budget.h"
#include "net/test_log_capture.h"
#include "rules/engine.h"
#include "rules/test_host.h"
#include "rules/test_messages.h"
#include "testing/own_address.h"
#include "testing/ulm_standin.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qd::stream_frontend {
namespace {

using tcp = boost::asio::ip::tcp;

// One front end under test, with its type erased: the fixture holds the server by its base class,
// and these functions reach what only the concrete server offers.
struct case_t {
    const char* name;
    std::function<std::unique_ptr<net::stream::server_t>(const server_context_t&)> make_server;
    std::function<std::size_t(net::stream::server_t&)> client_count;
    std::function<void(net::stream::server_t&, const qz::RuleSet&)> set_rule_set;
    std::string (*request)();
    // The peer ends its sending side before it resets, as spamc does.
    bool half_close;
};

template <typename FrontEnd>
case_t make_case(const char* name, bool half_close)
{
    using Server = typename FrontEnd::server_t;
    // The downcasts below hold only for a server made by the same case's make_server, so functions
    // of different cases must not be mixed.
    return {name,
            [](const server_context_t& context) { return std::make_unique<Server>(context); },
            [](net::stream::server_t& server) { return static_cast<Server&>(server).client_count(); },
            [](net::stream::server_t& server, const qz::RuleSet& rules) {
                static_cast<Server&>(server).set_rule_set(rules);
            },
            &FrontEnd::request,
            half_close};
}

// GoogleTest finds this by argument-dependent lookup and prints the case by its name instead of
// dumping its bytes.
void PrintTo(const case_t& c, std::ostream* os) { *os << c.name; }

class PeerGone : public ::testing::TestWithParam<case_t> {
protected:
    PeerGone()
    {
        host_.ulm.path = ulm_.path();
        server_context_t context{host_.io_service, config_, updated_,
                                 [this](frontend_kind_t kind) { return engine_.create_processor(kind); }};
        server_ = GetParam().make_server(context);
        // The condition depends on the spam score, so the engine has to ask the ULM and the
        // request stays open while no answer comes.
        GetParam().set_rule_set(*server_, rules::testing::parse_rules(
                                              "rule { condition { total_spam_score_gt: 0.5 } action { reject {} } }"));
        // Listening starts last: a connection keeps the rule set current when it was accepted, so
        // the rules must already be in place.
        server_->configure({tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_)}, {}, {});
    }
    // The server goes before the members it was built on; its processor factory captures this
    // fixture and uses the engine.
    ~PeerGone() override { server_.reset(); }

    bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(5))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // An I/O service that ran out of work stays stopped, and run_one_for would then return
            // at once without running later handlers.
            host_.io_service.restart();
            host_.io_service.run_one_for(std::chrono::milliseconds(20));
        }
        // Asked once more, so that a condition met in the last turn before the deadline still
        // counts.
        return done();
    }

    net::testing::log_capture_t log_;
    standin::reserved_port_t port_;
    rules::testing::test_host_t host_;
    rules::engine_t engine_{host_};
    standin::ulm_server_t ulm_{
        host_.io_service,
        {"/tmp/qd-peer-gone-ulm-" + std::to_string(::getpid()) + ".sock", standin::ulm_mode_t::silent}};
    qz::QuilDConfig config_;
    boost::signals2::signal<void()> updated_;
    std::unique_ptr<net::stream::server_t> server_;
};

TEST_P(PeerGone, ResetWithdrawsTheRequestItsLeaseAndItsSiblingCheck)
{
    auto& budget = net::daemon_budget();
    // The budget is shared by the whole process, so the test compares with this starting value
    // rather than with zero.
    const std::uint64_t before = budget.in_use();
    tcp::socket peer(host_.io_service);
    // The blocking connect needs only the listening socket; the server accepts the connection
    // later, when run_until turns the loop.
    peer.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
    boost::asio::write(peer, boost::asio::buffer(GetParam().request()));
    if (GetParam().half_close)
        peer.shutdown(tcp::socket::shutdown_send);
    // Both ends must agree that the check is under way; a reset sent earlier would test a request
    // that waits on nothing.
    ASSERT_TRUE(run_until([&] { return ulm_.requests().size() == 1 && host_.antispam->pending_checks() == 1; }))
        << "the check never reached the silent ULM";
    EXPECT_GT(budget.in_use(), before);
    EXPECT_EQ(GetParam().client_count(*server_), 1u);

    // With a linger time of zero, close sends a reset instead of an orderly end. In the
    // half-closed cases the server has already seen the end of the stream, so the reset is the
    // only new sign that the peer is gone.
    peer.set_option(tcp::socket::linger(true, 0));
    peer.close();
    // The check's own deadline is a minute away.
    EXPECT_TRUE(run_until([&] {
        // All three must hold at once, within the default limit of five seconds, so an expired
        // check cannot pass for a withdrawn one.
        return host_.antispam->pending_checks() == 0 && GetParam().client_count(*server_) == 0 &&
               budget.in_use() == before;
    })) << "checks "
        << host_.antispam->pending_checks() << ", clients " << GetParam().client_count(*server_) << ", budget "
        << budget.in_use() - before;
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(FrontEnds, PeerGone,
                         ::testing::Values(make_case<testing::spamd_front_end_t>("spamd_half_closed", true),
                                           make_case<testing::rspamd_front_end_t>("rspamd", false),
                                           make_case<testing::rspamd_front_end_t>("rspamd_half_closed", true),
                                           make_case<testing::milter_front_end_t>("milter", false)),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qd::stream_frontend
