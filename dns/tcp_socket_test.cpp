#include "dns/tcp_socket.h"

#include "dns/fake_server.h"
#include "dns/query_manager.h"
#include "dns/test_support.h"

#include <gtest/gtest.h>

namespace qz::dns::client {
namespace {

using namespace qz::dns::testing;

class DnsTcpSocket : public ::testing::Test {
protected:
    std::shared_ptr<tcp_socket_t> connect_to(const fake_server_t& server)
    {
        return std::make_shared<tcp_socket_t>(
            io, boost::asio::ip::tcp::endpoint(server.endpoint().address(), server.endpoint().port()), options);
    }

    static std::shared_ptr<outcome_t> ask(tcp_socket_t& c, const std::string& name)
    {
        auto result = std::make_shared<outcome_t>();
        c.async_query(query_t::make(name, rtype_t::A, rclass_t::IN, FLAG_RD), record_into(result));
        return result;
    }

    boost::asio::io_service io;
    options_t options;
};

TEST_F(DnsTcpSocket, PipelinesQueriesOnOneConnection)
{
    fake_server_t server(io, "127.0.0.1");
    std::vector<fake_server_t::request_t> held;
    server.script = [&](const auto& r) {
        held.push_back(r);
        // Nothing is answered until both requests have arrived, so a client that waited for the
        // first answer before sending the second would get none, and the test would end at
        // run_until's limit.
        if (held.size() < 2)
            return;
        // Answers in the reverse order of the requests.
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            it->answer(a_reply(it->message, it->message.questions[0].name == "one.test." ? "127.0.0.1" : "127.0.0.2"));
    };
    auto c = connect_to(server);
    auto r1 = ask(*c, "one.test.");
    auto r2 = ask(*c, "two.test."); // added while the connection is being made
    ASSERT_TRUE(run_until(io, [&] { return r1->done && r2->done; }));
    EXPECT_FALSE(r1->ec);
    EXPECT_FALSE(r2->ec);
    EXPECT_EQ(first_a_address(*r1->query), "127.0.0.1");
    EXPECT_EQ(first_a_address(*r2->query), "127.0.0.2");
    EXPECT_EQ(server.accepted, 1u);
    EXPECT_TRUE(c->is_open());
    // A later query reuses the open connection.
    server.script = [&](const auto& r) { r.answer(a_reply(r.message, "127.0.0.3")); };
    auto r3 = ask(*c, "three.test.");
    ASSERT_TRUE(run_until(io, [&] { return r3->done; }));
    EXPECT_EQ(first_a_address(*r3->query), "127.0.0.3");
    EXPECT_EQ(server.accepted, 1u);
}

TEST_F(DnsTcpSocket, SilentServerTimesOut)
{
    // Zero seconds lets the first timed read expire at once, after the connect has gone through
    // under its own time-out.
    options.tcp_timeout = 0;
    fake_server_t server(io, "127.0.0.1");
    auto c = connect_to(server);
    auto r1 = ask(*c, "one.test.");
    auto r2 = ask(*c, "two.test.");
    ASSERT_TRUE(run_until(io, [&] { return r1->done && r2->done; }));
    const boost::system::error_code timed_out(ETIMEDOUT, boost::system::system_category());
    // One timer covers the connection's read, so both queries get its error. A time-out does not
    // count as a close by the server, so neither is sent again.
    EXPECT_EQ(r1->ec, timed_out);
    EXPECT_EQ(r2->ec, timed_out);
    EXPECT_FALSE(c->is_open());
}

TEST_F(DnsTcpSocket, IdleConnectionClosesAndReconnects)
{
    options.tcp_idle_timeout = 0;
    fake_server_t server(io, "127.0.0.1");
    server.script = [&](const auto& r) { r.answer(a_reply(r.message, "127.0.0.4")); };
    auto c = connect_to(server);
    auto r1 = ask(*c, "one.test.");
    ASSERT_TRUE(run_until(io, [&] { return r1->done; }));
    EXPECT_FALSE(r1->ec);
    // The answer's handler runs before that of the idle timer, so the close shows only after the
    // service has run further.
    ASSERT_TRUE(run_until(io, [&] { return !c->is_open(); }));
    auto r2 = ask(*c, "two.test.");
    ASSERT_TRUE(run_until(io, [&] { return r2->done; }));
    EXPECT_FALSE(r2->ec) << r2->ec.message();
    EXPECT_EQ(server.accepted, 2u);
}

TEST_F(DnsTcpSocket, BadAnswersFailEveryQuery)
{
    struct case_t {
        const char* label;
        std::function<void(const fake_server_t::request_t&)> answer;
    };
    const case_t cases[] = {
        {"unknown id",
         [](const auto& r) {
             auto m = reply_to(r.message);
             // Flips the top bit: 0x1234 becomes 0x9234, an id that normally nobody waits for.
             // Should it be the first query's id, the question differs and the error is the same.
             m.id ^= 0x8000;
             r.answer(m);
         }},
        {"length 0", [](const auto& r) { r.reply({}); }},
        {"length 1", [](const auto& r) { r.reply({0x12}); }},
        {"other question",
         [](const auto& r) {
             auto m = reply_to(r.message);
             // The id still matches, so here it is the check of the question in set_response()
             // that has to reject the answer.
             m.questions[0].name = "other.test.";
             r.answer(m);
         }},
        {"undecodable",
         [](const auto& r) {
             auto b = encode(reply_to(r.message));
             // Offset 5 is the low byte of the header's question count, so the message announces
             // nine questions while it carries one.
             b[5] = 9; // nine questions
             r.reply(b);
         }},
    };
    for (const auto& c : cases) {
        fake_server_t server(io, "127.0.0.1");
        size_t seen = 0;
        server.script = [&](const auto& r) {
            // Only the second request gets the bad answer; that the first one fails too shows that
            // the whole connection is given up.
            if (++seen == 2)
                c.answer(r); // the first request stays unanswered
        };
        auto conn = connect_to(server);
        auto r1 = ask(*conn, "one.test.");
        auto r2 = ask(*conn, "two.test.");
        ASSERT_TRUE(run_until(io, [&] { return r1->done && r2->done; })) << c.label;
        EXPECT_EQ(r1->ec, make_error_code(ERR_BAD_FORMAT)) << c.label;
        EXPECT_EQ(r2->ec, make_error_code(ERR_BAD_FORMAT)) << c.label;
        EXPECT_FALSE(conn->is_open()) << c.label;
    }
}

TEST_F(DnsTcpSocket, TransportErrors)
{
    fake_server_t refusing(io, "127.0.0.1");
    // connection_refused is not among the errors that lead to a second try, so the handler gets it
    // from the first attempt.
    refusing.stop_tcp();
    auto c = connect_to(refusing);
    auto r = ask(*c, "x.test.");
    ASSERT_TRUE(run_until(io, [&] { return r->done; }));
    EXPECT_EQ(r->ec, boost::asio::error::connection_refused);

    fake_server_t closing(io, "127.0.0.1");
    // Drops the connection on each request, so the retry is lost as well and its error is the one
    // reported. Whether that is an end of file or a reset depends on how the close meets the
    // client's read.
    closing.script = [&](const auto&) { closing.drop_connections(); };
    auto c2 = connect_to(closing);
    auto r2 = ask(*c2, "x.test.");
    ASSERT_TRUE(run_until(io, [&] { return r2->done; }));
    EXPECT_TRUE(r2->ec == boost::asio::error::eof || r2->ec == boost::asio::error::connection_reset)
        << r2->ec.message();
}

TEST_F(DnsTcpSocket, ServerClosingAnIdleConnectionIsNoticedAtOnce)
{
    fake_server_t server(io, "127.0.0.1");
    server.script = [&](const auto& r) { r.answer(a_reply(r.message, "127.0.0.5")); };
    auto c = connect_to(server);
    auto r1 = ask(*c, "one.test.");
    ASSERT_TRUE(run_until(io, [&] { return r1->done; }));
    ASSERT_FALSE(r1->ec);
    // The server times the idle connection out, as unbound does after 30 s.
    server.drop_connections();
    // No query is waiting, so only the read kept pending on the idle connection can notice the
    // close.
    ASSERT_TRUE(run_until(io, [&] { return !c->is_open(); })) << "the close went unnoticed";
    auto r2 = ask(*c, "two.test.");
    ASSERT_TRUE(run_until(io, [&] { return r2->done; }));
    EXPECT_FALSE(r2->ec) << r2->ec.message();
    EXPECT_EQ(first_a_address(*r2->query), "127.0.0.5");
    EXPECT_EQ(server.accepted, 2u);
}

TEST_F(DnsTcpSocket, QueryLostToAServerCloseIsRetriedOnceOnAFreshConnection)
{
    fake_server_t server(io, "127.0.0.1");
    size_t seen = 0;
    server.script = [&](const auto& r) {
        // The first connection is closed as the query arrives; the retry is
        // answered.
        if (++seen == 1)
            server.drop_connections();
        else
            r.answer(a_reply(r.message, "127.0.0.6"));
    };
    auto c = connect_to(server);
    auto r = ask(*c, "x.test.");
    ASSERT_TRUE(run_until(io, [&] { return r->done; }));
    EXPECT_FALSE(r->ec) << r->ec.message();
    EXPECT_EQ(first_a_address(*r->query), "127.0.0.6");
    // One connection for the lost request and one for the retry; the handler sees only the result
    // of the second.
    EXPECT_EQ(server.accepted, 2u);
}

TEST_F(DnsTcpSocket, UnencodableRequestIsPostedAsFormErr)
{
    fake_server_t server(io, "127.0.0.1");
    auto c = connect_to(server);
    // The empty label between the two dots cannot be encoded, so the request fails before a
    // connection is even tried.
    auto r = ask(*c, "a..b");
    EXPECT_FALSE(r->done);
    ASSERT_TRUE(run_until(io, [&] { return r->done; }));
    EXPECT_EQ(r->ec, make_error_code(ERR_BAD_FORMAT));
    EXPECT_FALSE(c->is_open());
}

// Through the manager: every UDP answer is truncated, so each query goes on
// over TCP.
TEST_F(DnsTcpSocket, ConnectionCacheEviction)
{
    // 60 s keeps the connections open while the loop runs; 0 s closes each one after its answer.
    // The two rounds thus meet both kinds of eviction.
    for (int64_t idle : {int64_t(60), int64_t(0)}) {
        options.tcp_idle_timeout = idle;
        auto manager = query_manager_t::make(io, options);
        std::vector<std::unique_ptr<fake_server_t>> servers;
        for (int i = 0; i < 12; ++i) {
            servers.push_back(std::make_unique<fake_server_t>(io, "127.0.0.1"));
            servers.back()->script = [](const auto& r) {
                auto m = reply_to(r.message);
                if (!r.tcp)
                    m.flags |= FLAG_TC;
                else
                    m.answers.push_back(a_record(r.message.questions[0].name, "127.0.0.9"));
                r.answer(m);
            };
        }
        for (int i = 0; i < 12; ++i) {
            auto result = std::make_shared<outcome_t>();
            manager->async_query(ns_set_t::make(servers[i]->endpoint()),
                                 query_t::make("x.test.", rtype_t::A, rclass_t::IN, 0),
                                 [result](const query_ptr&, const boost::system::error_code& ec) {
                                     result->done = true;
                                     result->ec = ec;
                                 });
            ASSERT_TRUE(run_until(io, [&] { return result->done; }));
            EXPECT_FALSE(result->ec) << i << " " << result->ec.message();
            // Waits for the close before the next server is asked, so that the cache holds only
            // closed connections when it has to evict one.
            if (idle == 0) {
                auto conn = manager->tcp_connection({servers[i]->endpoint().address(), servers[i]->endpoint().port()});
                ASSERT_TRUE(conn);
                ASSERT_TRUE(run_until(io, [&] { return !conn->is_open(); }));
            }
            // The size grows from 1 at i = 0 to 11 at i = 10 and stays 11 at i = 11, where the
            // twelfth connection takes the place of another.
            EXPECT_EQ(manager->tcp_cache_size(false), std::min<size_t>(i + 1, 11)) << i;
        }
        // With closed connections the eviction takes the first closed entry;
        // with open ones a random entry is closed.
        size_t open = 0;
        for (auto& s : servers) {
            auto conn = manager->tcp_connection({s->endpoint().address(), s->endpoint().port()});
            if (conn && conn->is_open())
                ++open;
        }
        EXPECT_EQ(open, idle ? 11u : 0u);
        manager->close();
        EXPECT_EQ(manager->tcp_cache_size(false), 0u);
    }
}

TEST_F(DnsTcpSocket, EveryIdTakenFailsTheNextQueryInsteadOfSearching)
{
    fake_server_t server(io, "127.0.0.1"); // reads, never answers
    auto c = connect_to(server);
    std::vector<std::shared_ptr<outcome_t>> waiting;
    // The service does not run during this loop, so the connection is not yet made and all 65,536
    // requests gather in out_pending_.
    for (size_t i = 0; i < query_ids_t::range; ++i)
        waiting.push_back(ask(*c, "q.test."));
    EXPECT_EQ(c->pending(), query_ids_t::range);
    auto refused = ask(*c, "one-more.test.");
    ASSERT_TRUE(run_until(io, [&] { return refused->done; }));
    EXPECT_EQ(refused->ec, boost::system::error_code(EAGAIN, boost::system::system_category()));
    EXPECT_EQ(c->pending(), query_ids_t::range);
    // operation_aborted does not count as a close by the server, so nothing is sent again.
    // fail_all() calls the handlers itself, which is why the checks below need no further run of
    // the service.
    c->fail_all(boost::asio::error::operation_aborted);
    EXPECT_EQ(c->pending(), 0u);
    for (const auto& r : waiting)
        EXPECT_TRUE(r->done);
    // Every id is free again.
    auto after = ask(*c, "after.test.");
    EXPECT_EQ(c->pending(), 1u);
    c->close();
}

} // namespace
} // namespace qz::dns::client
