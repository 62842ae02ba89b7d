// The servers of the milter, spamd and rspamd front ends over real local
// listeners: what a connection takes at accept time, what follows later
// configurations, and the set of live clients. The rules engine is
// scripted: it records what each task held when its processing started.
#include "frontends/request_head/test_rules_client.h"
#include "frontends/stream_frontend/test_front_ends.h"
#include "frontends/stream_frontend/test_peer_end.h"
#include "net/test_log_capture.h"
#include "rules/patterns/rule_set_prefilter.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <chrono>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace qd::stream_frontend {
namespace {

using protocol_t = boost::asio::local::stream_protocol;

using testing::milter_front_end_t;
using testing::rspamd_front_end_t;
using testing::spamd_front_end_t;

const char* const all_prefixes[] = {"milter", "spamd", "rspamd"};

// Sets a field of the configuration by name, so that one table serves the
// three front ends.
void set_field(qz::QuilDConfig& config, const std::string& name, std::uint32_t value)
{
    const auto* field = config.GetDescriptor()->FindFieldByName(name);
    ASSERT_NE(field, nullptr) << name;
    if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_BOOL)
        config.GetReflection()->SetBool(&config, field, value != 0);
    else
        config.GetReflection()->SetUInt32(&config, field, value);
}

const char* const scan_fields[] = {"scan_timeout",   "packer_max_level",    "archive_max_level",
                                   "mail_max_level", "container_max_level", "max_compression_ratio"};

// Every front end's scan fields: base + 1 ... base + 6 for `own`, 9000 +
// ... for the others; heuristic analysis on only for `own`.
void set_scan_fields(qz::QuilDConfig& config, const std::string& own, std::uint32_t base)
{
    for (const char* prefix : all_prefixes) {
        const std::uint32_t b = prefix == own ? base : 9000;
        for (std::uint32_t i = 0; i < std::size(scan_fields); ++i)
            set_field(config, std::string(prefix) + "_" + scan_fields[i], b + i + 1);
        set_field(config, std::string(prefix) + "_heuristic_analysis", prefix == own);
    }
}

std::vector<std::uint32_t> numbers_of(const ot::ScanOptions& o)
{
    return {o.scan_timeout_ms(), o.packer_max_level(),    o.archive_max_level(),
            o.mail_max_level(),  o.container_max_level(), o.max_compression_ratio()};
}

template <typename FrontEnd>
class FrontEndServer : public ::testing::Test {
protected:
    struct started_t {
        frontend_kind_t interface;
        ot::ScanOptions options;
    };

    FrontEndServer()
    {
        path_ = "/tmp/qd-fe-server-" + std::to_string(::getpid()) + "-" + FrontEnd::prefix + ".sock";
        server_context_t context{io(), config_, updated_, [this](frontend_kind_t interface) {
                                     auto inner = engine_.processor();
                                     return [this, interface, inner](rules::processing_task_data_t* task,
                                                                     const rules::engine_t::completion_t& done) {
                                         started_.push_back({interface, task->scan_options});
                                         inner(task, done);
                                     };
                                 }};
        server_ = std::make_unique<typename FrontEnd::server_t>(context);
        server_->configure({}, {}, {protocol_t::endpoint(path_)});
    }
    ~FrontEndServer() override
    {
        server_.reset();
        ::unlink(path_.c_str());
    }

    boost::asio::io_service& io() { return engine_.host.io_service; }

    void run_until(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io().restart();
            io().run_one_for(std::chrono::milliseconds(20));
        }
    }

    // A connection that reached the listener, whether the server kept it.
    std::unique_ptr<protocol_t::socket> connect_only()
    {
        auto peer = std::make_unique<protocol_t::socket>(io());
        peer->connect(protocol_t::endpoint(path_));
        return peer;
    }

    // Runs the loop until `peer` reads end of file (true) or the deadline.
    bool run_until_closed(protocol_t::socket& peer, std::chrono::milliseconds limit = std::chrono::seconds(3))
    {
        return testing::served_until_closed(io(), peer, limit);
    }

    // A connection accepted by the server.
    std::unique_ptr<protocol_t::socket> connect()
    {
        auto peer = std::make_unique<protocol_t::socket>(io());
        peer->connect(protocol_t::endpoint(path_));
        const std::size_t before = server_->client_count();
        run_until([&] { return server_->client_count() == before + 1; });
        EXPECT_EQ(server_->client_count(), before + 1);
        return peer;
    }

    // Sends the front end's request and waits for its processing to start.
    bool send_request(protocol_t::socket& peer)
    {
        const std::size_t before = engine_.seen.size();
        boost::asio::write(peer, boost::asio::buffer(FrontEnd::request()));
        if (FrontEnd::half_close)
            peer.shutdown(protocol_t::socket::shutdown_send);
        run_until([&] { return engine_.seen.size() == before + 1; });
        return engine_.seen.size() == before + 1;
    }

    void apply(const qz::QuilDConfig& config)
    {
        config_.CopyFrom(config);
        updated_();
    }

    // True when the peer's end reads end of file within `wait_ms`.
    static bool closed(protocol_t::socket& peer, int wait_ms)
    {
        pollfd p{peer.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0)
            return false;
        char byte;
        return ::recv(peer.native_handle(), &byte, 1, MSG_DONTWAIT) == 0;
    }

    net::testing::log_capture_t log_;
    frontends::testing::scripted_engine_t engine_;
    qz::QuilDConfig config_;
    boost::signals2::signal<void()> updated_;
    std::vector<started_t> started_;
    std::string path_;
    std::unique_ptr<typename FrontEnd::server_t> server_;
};

using FrontEnds = ::testing::Types<milter_front_end_t, spamd_front_end_t, rspamd_front_end_t>;
TYPED_TEST_SUITE(FrontEndServer, FrontEnds);

TYPED_TEST(FrontEndServer, BlockUncheckedFollowsItsOwnFieldIntoLiveClients)
{
    const std::string own = std::string(TypeParam::prefix) + "_block_unchecked";
    auto first = this->connect();
    auto second = this->connect();

    // The other front ends' fields do not reach these clients.
    qz::QuilDConfig config;
    for (const char* prefix : all_prefixes)
        set_field(config, std::string(prefix) + "_block_unchecked", true);
    set_field(config, own, false);
    this->apply(config);
    ASSERT_TRUE(this->send_request(*first));
    EXPECT_FALSE(this->engine_.seen.back().block_unchecked);

    set_field(config, own, true);
    this->apply(config);
    ASSERT_TRUE(this->send_request(*second));
    EXPECT_TRUE(this->engine_.seen.back().block_unchecked);

    // A client accepted now takes the field at once.
    auto third = this->connect();
    ASSERT_TRUE(this->send_request(*third));
    EXPECT_TRUE(this->engine_.seen.back().block_unchecked);
}

TYPED_TEST(FrontEndServer, RuleSetAndScanOptionsAreThoseOfTheAcceptTime)
{
    qz::QuilDConfig config;
    set_scan_fields(config, TypeParam::prefix, 100);
    this->apply(config);
    this->server_->set_rule_set(rules::testing::parse_rules("rule { action { reject {} } }"));
    auto before = this->connect();

    set_scan_fields(config, TypeParam::prefix, 200);
    this->apply(config);
    this->server_->set_rule_set(rules::testing::parse_rules("rule { action { tempfail {} } }"));
    auto after = this->connect();

    ASSERT_TRUE(this->send_request(*before));
    ASSERT_TRUE(this->send_request(*after));
    ASSERT_EQ(this->started_.size(), 2u);
    const struct {
        const char* name;
        std::uint32_t base;
        const char* action;
    } expected[] = {{"accepted before", 100, "reject"}, {"accepted after", 200, "tempfail"}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].name);
        const auto& started = this->started_[i];
        EXPECT_EQ(started.interface, TypeParam::interface);
        const std::uint32_t b = expected[i].base;
        EXPECT_EQ(numbers_of(started.options), (std::vector<std::uint32_t>{b + 1, b + 2, b + 3, b + 4, b + 5, b + 6}));
        EXPECT_TRUE(started.options.heuristic_analysis());
        EXPECT_FALSE(started.options.has_cure());
        const std::string& rules = this->engine_.seen[i].rules;
        EXPECT_NE(rules.find(expected[i].action), std::string::npos) << rules;
    }
}

// One rule set object per configuration: every connection's messages are
// views over it, however many connections there are; a new configuration
// brings a new object, and the old one is left as it was.
TYPED_TEST(FrontEndServer, ConnectionsOfOneConfigurationShareOneRuleSet)
{
    this->server_->set_rule_set(rules::testing::parse_rules("rule { condition { header_match { item: \"x\" } } "
                                                            "action { reject {} } }"));
    const qz::RuleSet* configured = &this->server_->rule_set();
    auto first = this->connect();
    auto second = this->connect();
    ASSERT_TRUE(this->send_request(*first));
    ASSERT_TRUE(this->send_request(*second));
    this->server_->set_rule_set(rules::testing::parse_rules("rule { action { tempfail {} } }"));
    auto third = this->connect();
    ASSERT_TRUE(this->send_request(*third));

    ASSERT_EQ(this->engine_.seen.size(), 3u);
    EXPECT_EQ(this->engine_.seen[0].source.get(), configured);
    EXPECT_EQ(this->engine_.seen[1].source.get(), configured);
    EXPECT_EQ(this->engine_.seen[2].source.get(), &this->server_->rule_set());
    EXPECT_NE(this->engine_.seen[2].source.get(), configured);
    // The message's own variables (the milter's protocol) stay in its view.
    EXPECT_EQ(this->engine_.seen[0].source->variable_size(), 0);
    EXPECT_EQ(this->engine_.seen[0].source->rule(0).condition_size(), 1);
}

// The configured rule set's prefilter databases are built when it is
// configured, before any message of it comes.
TYPED_TEST(FrontEndServer, ConfiguredRuleSetHasItsDatabasesBuiltBeforeItsFirstMessage)
{
    const std::string word = TypeParam::prefix;
    this->server_->set_rule_set(
        rules::testing::parse_rules("rule { condition { header_match { item: \"^subject: " + word +
                                    "-configured\" } } action { reject {} } } "
                                    "rule { condition { smtp_mail_from_match { item: \"@" +
                                    word +
                                    "\\\\.test$\" } } "
                                    "action { tempfail {} } }"));
    rules::wait_for_text_prefilter_builds();
    EXPECT_TRUE(rules::text_prefilter(this->server_->rule_set()));
    EXPECT_TRUE(rules::envelope_prefilter(this->server_->rule_set()));
}

TYPED_TEST(FrontEndServer, StoppedClientsLeaveAndTheRestAreClosedWithTheServer)
{
    auto leaving = this->connect();
    auto staying = this->connect();
    leaving->close();
    this->run_until([&] { return this->server_->client_count() == 1; });
    EXPECT_EQ(this->server_->client_count(), 1u);

    // Stopping the listeners leaves accepted connections alone.
    this->server_->stop();
    EXPECT_FALSE(this->closed(*staying, 50));
    this->server_.reset();
    EXPECT_TRUE(this->closed(*staying, 2000));
}

// Connections that send nothing are closed after the idle time-out, with
// one log line for the whole burst; one that keeps talking stays.
TYPED_TEST(FrontEndServer, IdleConnectionsAreClosedWithOneLineForTheBurst)
{
    this->server_->set_limits({this->server_->limits().max_connections, std::chrono::milliseconds(150)});
    std::vector<std::unique_ptr<protocol_t::socket>> idle;
    for (int i = 0; i < 3; ++i)
        idle.push_back(this->connect());
    for (const auto& peer : idle)
        EXPECT_TRUE(this->run_until_closed(*peer)) << "still open";
    this->run_until([&] { return this->server_->client_count() == 0; });
    EXPECT_EQ(this->server_->client_count(), 0u);
    const std::string line = std::string(TypeParam::prefix) + " server: closing a connection idle for 0 s: ";
    EXPECT_EQ(this->log_.count(cf_log_t::Notice, line), 1u);
    EXPECT_EQ(this->log_.count(cf_log_t::Error, ""), 0u);
}

// While a request is being processed (for milter: from the end of the body
// to the verdict) its peer waits on us: that time does not count.
TYPED_TEST(FrontEndServer, ProcessingTimeIsNotIdleTime)
{
    this->server_->set_limits({this->server_->limits().max_connections, std::chrono::milliseconds(100)});
    auto peer = this->connect();
    ASSERT_TRUE(this->send_request(*peer));
    EXPECT_FALSE(this->run_until_closed(*peer, std::chrono::milliseconds(500)));
}

// Over the cap, with no connection idle long enough to give way, a new
// connection is accepted and closed at once (never left in the backlog),
// logged once per burst; a freed place is taken again.
TYPED_TEST(FrontEndServer, ConnectionsOverTheCapAreClosedAtOnce)
{
    this->server_->set_limits({2, std::chrono::seconds(60), std::chrono::seconds(60)});
    auto first = this->connect();
    auto second = this->connect();
    auto refused = this->connect_only();
    auto also_refused = this->connect_only();
    EXPECT_TRUE(this->run_until_closed(*refused));
    EXPECT_TRUE(this->run_until_closed(*also_refused));
    EXPECT_EQ(this->server_->client_count(), 2u);
    const std::string line = std::string(TypeParam::prefix) + " server: connection limit of 2 reached";
    EXPECT_EQ(this->log_.count(cf_log_t::Warning, line), 1u);
    EXPECT_FALSE(this->closed(*first, 0));

    first->close();
    this->run_until([&] { return this->server_->client_count() == 1; });
    auto third = this->connect();
    EXPECT_EQ(this->server_->client_count(), 2u);
    ASSERT_TRUE(this->send_request(*third));
}

// At the cap, a new connection takes the place of the one idle longest when
// that one has waited on its peer for the minimum; one whose request is
// being processed waits on us and stays. The cases run in turn on one
// server, so the log lines show one per burst.
TYPED_TEST(FrontEndServer, AtTheCapTheConnectionIdleLongestGivesWay)
{
    using std::chrono::milliseconds;
    const struct {
        const char* name;
        milliseconds min_idle;
        bool first_busy;
        int closed; // the held connection that gives way; -1: the new one is refused
    } cases[] = {
        {"the longest idle gives way", milliseconds(200), false, 0},
        {"a busy one is passed over", milliseconds(200), true, 1},
        {"none idle long enough", std::chrono::seconds(60), false, -1},
    };
    const std::string line = std::string(TypeParam::prefix) + " server: connection limit of 2 reached, ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        this->server_->set_limits({2, std::chrono::seconds(60), c.min_idle});
        std::unique_ptr<protocol_t::socket> held[2];
        held[0] = this->connect();
        if (c.first_busy) {
            ASSERT_TRUE(this->send_request(*held[0]));
        }
        held[1] = this->connect();
        const auto idle_until = std::chrono::steady_clock::now() + milliseconds(300);
        this->run_until([&] { return std::chrono::steady_clock::now() >= idle_until; });

        auto newcomer = this->connect_only();
        if (c.closed < 0) {
            EXPECT_TRUE(this->run_until_closed(*newcomer));
            EXPECT_FALSE(this->closed(*held[0], 0));
            EXPECT_FALSE(this->closed(*held[1], 0));
        } else {
            EXPECT_TRUE(this->run_until_closed(*held[c.closed]));
            EXPECT_FALSE(this->closed(*held[1 - c.closed], 0));
            if (c.first_busy) {
                EXPECT_TRUE(this->engine_.finish()); // the busy one gets its answer
            }
            EXPECT_TRUE(this->send_request(*newcomer));
            EXPECT_TRUE(this->engine_.finish());
        }
        EXPECT_EQ(
            this->log_.count(cf_log_t::Warning, line + "closing the connection idle longest (0 s) for a new one: "),
            1u);
        EXPECT_EQ(this->log_.count(cf_log_t::Warning, line + "closing a new connection from "), c.closed < 0 ? 1u : 0u);

        held[0].reset();
        held[1].reset();
        newcomer.reset();
        this->run_until([&] { return this->server_->client_count() == 0; });
        ASSERT_EQ(this->server_->client_count(), 0u);
    }
}

// The peer of a local connection in log lines: the connecting user.
std::string own_peer() { return "uid " + std::to_string(::getuid()); }

// A connection that sends nothing after its connect is closed after the
// first-command time-out, long before the idle time-out, with one line per
// burst naming the peer; one that has spoken stays.
TYPED_TEST(FrontEndServer, SilentConnectionsAreClosedAfterTheFirstCommandTimeOut)
{
    this->server_->set_limits({this->server_->limits().max_connections, std::chrono::seconds(60),
                               std::chrono::seconds(1), std::chrono::milliseconds(150)});
    auto silent = this->connect();
    auto spoke = this->connect();
    const std::string request = TypeParam::request();
    boost::asio::write(*spoke, boost::asio::buffer(request.data(), request.size() / 2));
    EXPECT_TRUE(this->run_until_closed(*silent));
    EXPECT_FALSE(this->run_until_closed(*spoke, std::chrono::milliseconds(400)));
    EXPECT_EQ(this->log_.count(cf_log_t::Notice,
                               std::string(TypeParam::prefix) +
                                   " server: closing a connection silent for 0 s since its connect: " + own_peer()),
              1u);
}

// Connect-and-close: the error each one ends with is logged for the first
// few of a burst only, naming the peer, never an object's address.
TYPED_TEST(FrontEndServer, ErrorsThatEndConnectionsAreAFewLinesPerBurstNamingThePeer)
{
    for (int i = 0; i < 8; ++i) {
        // One byte of a request, then the close: a request cut short (a
        // close without a byte is a health check, a Notice).
        auto peer = this->connect();
        boost::asio::write(*peer, boost::asio::buffer(TypeParam::request().data(), 1));
        peer.reset();
        this->run_until([&] { return this->server_->client_count() == 0; });
        ASSERT_EQ(this->server_->client_count(), 0u);
    }
    EXPECT_EQ(this->log_.count(cf_log_t::Error, "client(" + own_peer() + "): "), net::stream::connection_error_lines);
    EXPECT_EQ(this->log_.count(cf_log_t::Error, "client(0x"), 0u);
}

// At the cap, a milter session that has negotiated outlasts a younger
// connection that has sent nothing: less progress gives way first. A
// spamd or rspamd request that is not complete is no progress: the one idle
// longest of the two gives way, so that connections trickling their heads
// cannot keep new clients out.
TYPED_TEST(FrontEndServer, AtTheCapAConnectionThatSpokeOutlastsASilentOne)
{
    using std::chrono::milliseconds;
    this->server_->set_limits({2, std::chrono::seconds(60), milliseconds(200)});
    auto spoke = this->connect();
    const std::string request = TypeParam::request();
    boost::asio::write(*spoke, boost::asio::buffer(request.data(), request.size() - 5));
    auto silent = this->connect();
    const auto idle_until = std::chrono::steady_clock::now() + milliseconds(300);
    this->run_until([&] { return std::chrono::steady_clock::now() >= idle_until; });
    auto newcomer = this->connect_only();
    auto& gives_way = TypeParam::request_protocol ? *spoke : *silent;
    auto& stays = TypeParam::request_protocol ? *silent : *spoke;
    EXPECT_TRUE(this->run_until_closed(gives_way));
    EXPECT_FALSE(this->closed(stays, 0));
    EXPECT_FALSE(this->closed(*newcomer, 0));
}

// A request head sent a byte at a time is closed once the head time-out
// has passed since the connect, with one line naming the peer; a whole
// request in time is answered. Milter has no request head.
TYPED_TEST(FrontEndServer, RequestHeadNotCompleteInTimeIsClosed)
{
    if (!TypeParam::request_protocol)
        GTEST_SKIP() << "no request head";
    auto limits = this->server_->limits();
    limits.head_timeout = std::chrono::milliseconds(300);
    this->server_->set_limits(limits);
    auto slow = this->connect();
    auto prompt = this->connect();
    const std::string request = TypeParam::request();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool closed = false;
    for (std::size_t at = 0; at < 6 && !closed; ++at) {
        boost::asio::write(*slow, boost::asio::buffer(request.data() + at, 1));
        closed = this->run_until_closed(*slow, std::chrono::milliseconds(100));
    }
    while (!closed && std::chrono::steady_clock::now() < deadline)
        closed = this->run_until_closed(*slow, std::chrono::milliseconds(100));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(this->send_request(*prompt));
    EXPECT_TRUE(this->engine_.finish());
    EXPECT_EQ(this->log_.count(cf_log_t::Notice,
                               std::string(TypeParam::prefix) +
                                   " server: closing a connection whose request head is not complete 0 s after its "
                                   "connect: " +
                                   own_peer()),
              1u);
}

} // namespace
} // namespace qd::stream_frontend
