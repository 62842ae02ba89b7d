/*
 * Runs the query manager, and the UDP socket beneath it, against fake servers on loopback. A test
 * sets `options` and a server script, starts queries with ask(), which also builds the manager on
 * first use, and then runs the I/O service until the shared outcome is marked done. Because the
 * manager is built once from the options of that moment, a test that changes them in a loop resets
 * `manager_` first. Scripts often keep requests in a `held` list, so that a known number of
 * queries is in flight when the answers go out. The last tests use a derived fixture that drives
 * one socket without the manager.
 */
#include "dns/query_manager.h"

#include "dns/fake_server.h"
#include "dns/test_support.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

namespace qz::dns::client {
namespace {

using namespace qz::dns::testing;

// Error codes compare by category as well as by value, so an expected errno value has to be
// wrapped in the system category to match.
boost::system::error_code sys(int e) { return {e, boost::system::system_category()}; }

class DnsQueryManager : public ::testing::Test {
protected:
    // Tests in which time-outs matter replace this value before their manager or socket is built.
    DnsQueryManager() { options.timeout = 2; }

    // Built on first use, so that a test body can still adjust `options`. The manager keeps its
    // own copy of them, so a later change takes effect only after `manager_.reset()`.
    std::shared_ptr<query_manager_t> manager()
    {
        if (!manager_)
            manager_ = query_manager_t::make(io, options);
        return manager_;
    }

    // `name` counts only when no query is passed in. A test that has to fix or compare ids makes
    // the query itself and passes an empty name.
    std::shared_ptr<outcome_t> ask(const std::shared_ptr<ns_set_t>& servers, const std::string& name = "x.test.",
                                   query_ptr query = nullptr)
    {
        auto result = std::make_shared<outcome_t>();
        if (!query)
            query = query_t::make(name, rtype_t::A, rclass_t::IN, FLAG_RD);
        manager()->async_query(servers, query, record_into(result));
        return result;
    }

    // Outcomes are normally filled in by handlers on the I/O service, so a test has to run the
    // service, here or through run_until, before it reads one.
    bool wait(const std::shared_ptr<outcome_t>& r)
    {
        return run_until(io, [r] { return r->done; });
    }

    // The order of the list does not decide the order of the walk: the set sorts its endpoints, by
    // address and then by port.
    static std::shared_ptr<ns_set_t> set_of(std::initializer_list<const fake_server_t*> servers)
    {
        auto set = ns_set_t::make();
        for (auto* s : servers)
            set->add(s->endpoint());
        return set;
    }

    static void answer_a(const fake_server_t::request_t& r, const std::string& address = "127.0.0.2")
    {
        r.answer(a_reply(r.message, address));
    }

    // Declared before `manager_`, and so destroyed after it: the manager holds a reference to this
    // service.
    boost::asio::io_service io;
    options_t options;
    std::shared_ptr<query_manager_t> manager_;
};

TEST_F(DnsQueryManager, AnswersAQueryAndSendsThePlainQuery)
{
    fake_server_t server(io, "127.0.0.1");
    server.script = [](const auto& r) { answer_a(r); };
    auto r = ask(set_of({&server}), "bl.test");
    ASSERT_TRUE(wait(r));
    EXPECT_FALSE(r->ec) << r->ec.message();
    EXPECT_EQ(first_a_address(*r->query), "127.0.0.2");
    ASSERT_EQ(server.udp_count(), 1u);
    const auto& bytes = server.requests[0].bytes;
    // A 12-byte header, 9 bytes of name (1+2 for "bl", 1+4 for "test", 1 for the root) and 4 for
    // type and class. Nothing follows the question, so the query carries no EDNS record.
    ASSERT_EQ(bytes.size(), 12u + 9u + 4u);
    // Of this flag byte only RD is set: QR, opcode, AA and TC are all zero.
    EXPECT_EQ(bytes[2], 0x01);
    EXPECT_EQ(bytes[3], 0x00);
}

TEST_F(DnsQueryManager, ServerSetOrder)
{
    // Added out of order and with one duplicate: iteration must give IPv4 before IPv6, then
    // ascending addresses, then ascending ports, with each endpoint once.
    auto set = ns_set_t::make();
    set->add("::1", 53);
    set->add("10.0.0.2", 53);
    set->add("10.0.0.1", 54);
    set->add("10.0.0.1", 53);
    set->add("10.0.0.1", 53);
    std::vector<std::string> order;
    for (const auto& e : *set)
        order.push_back(e.address().to_string() + ":" + std::to_string(e.port()));
    EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.1:53", "10.0.0.1:54", "10.0.0.2:53", "::1:53"}));
    // The string form takes a literal address only; a host name throws instead of being resolved.
    EXPECT_THROW(set->add(std::string("dns.example"), 53), boost::system::system_error);
    // Only glue owned by the named server counts, whatever its case or final dot: "ns.example."
    // and "NS.example" match, "other." does not, hence 2 below.
    std::vector<rrecord_t> glue = {a_record("ns.example.", "10.9.9.9"), a_record("other.", "10.8.8.8"),
                                   aaaa_record("NS.example", "2001:db8::1")};
    EXPECT_EQ(set->add(std::string("ns.example"), glue), 2u);
    EXPECT_TRUE(set->contains({boost::asio::ip::make_address("2001:db8::1"), 53}));
}

// Leaves `options.ipv6` at its default and relies on that being off.
TEST_F(DnsQueryManager, FamiliesSwitchedOff)
{
    fake_server_t server(io, "127.0.0.1");
    server.script = [](const auto& r) { answer_a(r); };
    auto only_v6 = ns_set_t::make("::1", server.endpoint().port());
    bool called_inside = false;
    bool in_call = true;
    manager()->async_query(only_v6, query_t::make("x.", rtype_t::A, rclass_t::IN, 0),
                           [&](const query_ptr&, const boost::system::error_code& ec) {
                               // `in_call` is still true only while async_query has not returned,
                               // so this records whether the handler ran from inside the call.
                               called_inside = in_call;
                               EXPECT_EQ(ec, sys(ENOPROTOOPT));
                           });
    in_call = false;
    EXPECT_TRUE(called_inside);
    auto both = set_of({&server});
    // IPv4 sorts first, so the working server ends the walk before this endpoint is reached.
    both->add("::1", 1);
    auto r = ask(both);
    ASSERT_TRUE(wait(r));
    EXPECT_FALSE(r->ec);
    // The empty set is posted, never called from inside the call.
    bool empty_done = false;
    manager()->async_query(ns_set_t::make(), query_t::make("x.", rtype_t::A, rclass_t::IN, 0),
                           [&](const query_ptr&, const boost::system::error_code& ec) {
                               empty_done = true;
                               EXPECT_EQ(ec, sys(EINVAL));
                           });
    // The service has not run since the call, so a posted handler cannot have been called yet.
    EXPECT_FALSE(empty_done);
    EXPECT_TRUE(run_until(io, [&] { return empty_done; }));
}

TEST_F(DnsQueryManager, SilentServerGetsAttemptsPlusOneSends)
{
    // With a zero time-out each unanswered send expires at once, which keeps the test short.
    // `attempts` counts the repeats after the first send: 0 gives one datagram, 3 gives four.
    options.timeout = 0;
    for (uint32_t attempts : {0u, 3u}) {
        options.attempts = attempts;
        // Drops the manager that was built with the previous `attempts`.
        manager_.reset();
        fake_server_t silent(io, "127.0.0.1"), last(io, "127.0.0.1");
        // Both servers share an address, so the lower port is asked first. The ports are chosen by
        // the system, and the roles can be given out only once they are known.
        fake_server_t* first = silent.endpoint() < last.endpoint() ? &silent : &last;
        fake_server_t* second = first == &silent ? &last : &silent;
        second->script = [](const auto& r) { r.answer(reply_to(r.message, ERR_SERVER_FAILURE)); };
        auto r = ask(set_of({first, second}));
        ASSERT_TRUE(wait(r));
        // The second one answers only when the reply beats its zero time-out;
        // either way it was asked after the first one's sends.
        run_for(io, std::chrono::milliseconds(50));
        EXPECT_EQ(first->udp_count(), attempts + 1);
        EXPECT_GE(second->udp_count(), 1u);
        // A re-send is the same datagram.
        for (const auto& req : first->requests)
            EXPECT_EQ(req.bytes, first->requests[0].bytes);
    }
    options.attempts = 0;
    manager_.reset();
    fake_server_t silent(io, "127.0.0.1");
    auto r = ask(set_of({&silent}));
    ASSERT_TRUE(wait(r));
    // With no server left to try, the error of the last one reaches the caller.
    EXPECT_EQ(r->ec, sys(ETIMEDOUT));
}

// Each case sends a forged datagram just before the genuine answer. The socket has to ignore the
// first and keep waiting; taking it would show as an error or as an address other than 127.0.0.2.
TEST_F(DnsQueryManager, ForeignDatagramsAreDropped)
{
    struct case_t {
        const char* label;
        std::function<void(const fake_server_t::request_t&)> decoy;
    };
    const case_t cases[] = {
        {"wrong source port",
         [](const auto& r) {
             auto m = reply_to(r.message);
             m.answers.push_back(a_record("x.test.", "127.0.0.66"));
             r.reply_from_elsewhere(encode(m));
         }},
        {"wrong id",
         [](const auto& r) {
             auto m = reply_to(r.message);
             // Flipping one bit gives an id that differs from the real one whatever that was.
             m.id ^= 1;
             m.answers.push_back(a_record("x.test.", "127.0.0.66"));
             r.answer(m);
         }},
        {"other question",
         [](const auto& r) {
             auto m = reply_to(r.message);
             m.questions[0].name = "y.test.";
             m.answers.push_back(a_record("y.test.", "127.0.0.66"));
             r.answer(m);
         }},
        {"other type",
         [](const auto& r) {
             auto m = reply_to(r.message);
             // No answer record is added: if this were accepted, the query would end without an A
             // address and the check below would fail.
             m.questions[0].type = rtype_t::TXT;
             r.answer(m);
         }},
        {"not a response",
         [](const auto& r) {
             auto m = reply_to(r.message);
             m.qr = 0;
             r.answer(m);
         }},
        {"nxdomain without question",
         [](const auto& r) {
             // If it were accepted, this would end the walk with ERR_NOT_EXIST, so a negative
             // answer too must repeat the question.
             auto m = reply_to(r.message, ERR_NOT_EXIST);
             m.questions.clear();
             r.answer(m);
         }},
        {"one byte", [](const auto& r) { r.reply({0x12}); }},
    };
    for (const auto& c : cases) {
        fake_server_t server(io, "127.0.0.1");
        server.script = [&](const auto& r) {
            c.decoy(r);
            auto m = reply_to(r.message);
            m.questions[0].name = "X.TEST"; // names compare ignoring case
            m.answers.push_back(a_record("x.test.", "127.0.0.2"));
            r.answer(m);
        };
        auto r = ask(set_of({&server}));
        ASSERT_TRUE(wait(r)) << c.label;
        EXPECT_FALSE(r->ec) << c.label << ": " << r->ec.message();
        EXPECT_EQ(first_a_address(*r->query), "127.0.0.2") << c.label;
    }
}

// These replies keep the id and question of the query, so they are taken as its answer and then
// fail to decode. The result is a format error, not a dropped datagram followed by a time-out.
TEST_F(DnsQueryManager, MalformedAnswersFailTheAttempt)
{
    struct case_t {
        const char* label;
        std::function<bytes_t(const message_t&)> reply;
    };
    const case_t cases[] = {
        {"pointer loop",
         [](const message_t& q) {
             auto b = encode(reply_to(q));
             // Bytes 6 and 7 of the header hold the answer count, high byte first.
             b[7] = 1; // one answer: a name that points at itself
             const size_t at = b.size();
             b.insert(b.end(), {0xc0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4});
             // The low byte of the pointer's offset becomes the pointer's own position. For the
             // question x.test. that is 12 + 8 + 4 = 24, so the name reads c0 18 and leads back to
             // itself; a decoder without a loop check would never finish.
             b[at + 1] = static_cast<uint8_t>(at);
             return b;
         }},
        {"trailing bytes",
         [](const message_t& q) {
             auto b = encode(reply_to(q));
             // One byte past a complete message is enough to make it malformed.
             b.push_back(0);
             return b;
         }},
        {"count lies",
         [](const message_t& q) {
             auto b = encode(reply_to(q));
             // Claims three answers where none follow, so decoding runs into the end of the data.
             b[7] = 3;
             return b;
         }},
    };
    for (const auto& c : cases) {
        fake_server_t server(io, "127.0.0.1");
        server.script = [&](const auto& r) { r.reply(c.reply(r.message)); };
        auto r = ask(set_of({&server}));
        ASSERT_TRUE(wait(r)) << c.label;
        EXPECT_EQ(r->ec, make_error_code(ERR_BAD_FORMAT)) << c.label;
        // Nothing decoded before the fault may stay behind in the caller's response.
        EXPECT_TRUE(r->query->response.questions.empty()) << c.label;
    }
}

TEST_F(DnsQueryManager, EqualIdsOnOneSocketAreMadeUnique)
{
    // A single slot puts both queries on one socket, where the id has to tell them apart.
    options.udp_sockets = 1;
    fake_server_t server(io, "127.0.0.1");
    std::vector<fake_server_t::request_t> held;
    server.script = [&](const auto& r) {
        held.push_back(r);
        // Answering only once both requests are in keeps the two queries in flight together;
        // otherwise the first id could be free again before the second query needed it.
        if (held.size() == 2)
            for (const auto& h : held)
                answer_a(h, h.message.questions[0].name == "one.test." ? "127.0.0.1" : "127.0.0.2");
    };
    auto q1 = query_t::make("one.test.", rtype_t::A, rclass_t::IN, FLAG_RD);
    auto q2 = query_t::make("two.test.", rtype_t::A, rclass_t::IN, FLAG_RD);
    // Forces the clash that random ids would rarely produce.
    q2->set_id(q1->id());
    auto r1 = ask(set_of({&server}), "", q1);
    auto r2 = ask(set_of({&server}), "", q2);
    ASSERT_TRUE(run_until(io, [&] { return r1->done && r2->done; }));
    // The replacement id is written back into the query object, so the clash can be checked as
    // resolved from outside.
    EXPECT_NE(q1->id(), q2->id());
    EXPECT_EQ(first_a_address(*q1), "127.0.0.1");
    EXPECT_EQ(first_a_address(*q2), "127.0.0.2");
}

// Three queries stay below the five a socket may serve, so only the slot rotation can change the
// port.
TEST_F(DnsQueryManager, SocketPoolRoundRobin)
{
    for (uint32_t slots : {1u, 2u}) {
        options.udp_sockets = slots;
        manager_.reset();
        fake_server_t server(io, "127.0.0.1");
        server.script = [&](const auto& r) { answer_a(r); };
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(wait(ask(set_of({&server}))));
        ASSERT_EQ(server.requests.size(), 3u);
        const uint16_t p1 = server.requests[0].source.port(), p2 = server.requests[1].source.port(),
                       p3 = server.requests[2].source.port();
        EXPECT_EQ(p1, p3) << slots;
        // One slot gives the same port three times; two slots give A, B, A, so the first two
        // differ and the third returns to the first.
        EXPECT_EQ(p1 == p2, slots == 1) << slots;
    }
}

TEST_F(DnsQueryManager, LateAnswerIsDropped)
{
    options.timeout = 0;
    options.attempts = 0;
    // One slot, so the late answer arrives at the very socket that serves the next query.
    options.udp_sockets = 1;
    fake_server_t server(io, "127.0.0.1");
    std::vector<fake_server_t::request_t> late;
    server.script = [&](const auto& r) {
        if (r.message.questions.at(0).name == "late.test.")
            late.push_back(r);
        else
            answer_a(r, "127.0.0.3");
    };
    auto r1 = ask(set_of({&server}), "late.test.");
    ASSERT_TRUE(wait(r1));
    EXPECT_EQ(r1->ec, sys(ETIMEDOUT));
    ASSERT_EQ(late.size(), 1u);
    // The query has ended and its id is no longer waited for, so this datagram has no owner and
    // must leave the finished response untouched.
    answer_a(late[0], "127.0.0.66"); // arrives after the time-out
    run_for(io, std::chrono::milliseconds(30));
    EXPECT_TRUE(r1->query->response.answers.empty());
    // The same socket then serves the next query with its own answer (its
    // zero time-out may beat the answer; a time-out is also fine here).
    auto r2 = ask(set_of({&server}), "next.test.");
    ASSERT_TRUE(wait(r2));
    run_for(io, std::chrono::milliseconds(30));
    EXPECT_NE(first_a_address(*r2->query), "127.0.0.66");
}

// The server truncates over UDP and answers in full over TCP, so the result shows which transport
// supplied the final response.
TEST_F(DnsQueryManager, TruncatedAnswer)
{
    for (bool fallback : {false, true}) {
        options.tcp_fallback = fallback;
        manager_.reset();
        fake_server_t server(io, "127.0.0.1");
        server.script = [](const auto& r) {
            auto m = reply_to(r.message);
            if (!r.tcp) {
                m.flags |= FLAG_TC;
            } else {
                m.answers.push_back(a_record("x.test.", "127.0.0.5"));
            }
            r.answer(m);
        };
        auto r = ask(set_of({&server}));
        ASSERT_TRUE(wait(r));
        EXPECT_FALSE(r->ec) << r->ec.message();
        // Without fallback the truncated response is handed over as a success, and the caller has
        // to look at TC itself.
        EXPECT_EQ((r->query->response.flags & FLAG_TC) != 0, !fallback);
        EXPECT_EQ(server.tcp_count(), fallback ? 1u : 0u);
        if (fallback) {
            EXPECT_EQ(first_a_address(*r->query), "127.0.0.5");
        }
    }
}

TEST_F(DnsQueryManager, CloseFailsWaitingQueries)
{
    fake_server_t server(io, "127.0.0.1");
    auto r = ask(set_of({&server}));
    // Makes sure that the query is on the wire and unanswered before the manager closes.
    ASSERT_TRUE(run_until(io, [&] { return server.udp_count() == 1; }));
    manager()->close();
    ASSERT_TRUE(wait(r));
    EXPECT_EQ(r->ec, boost::asio::error::operation_aborted);
}

TEST_F(DnsQueryManager, SourcePortsAreRenewedEveryFiveQueries)
{
    // All 200 queries wait together, so no port of a closed socket can come
    // back: 20 slots of five queries twice over give 40 sockets.
    fake_server_t server(io, "127.0.0.1");
    std::vector<fake_server_t::request_t> held;
    // Nothing is answered until request 200 is in, which keeps every socket open and its port
    // taken. The 20 retired sockets are far below the bound of 256, so renewal is not held back.
    server.script = [&](const auto& r) {
        held.push_back(r);
        if (held.size() == 200)
            for (const auto& h : held)
                answer_a(h);
    };
    std::vector<std::shared_ptr<outcome_t>> results;
    // In batches, so that no burst overflows the server's receive buffer.
    for (int i = 0; i < 200; ++i) {
        results.push_back(ask(set_of({&server}), "q" + std::to_string(i) + ".test."));
        if (results.size() % 50 == 0) {
            ASSERT_TRUE(run_until(io, [&] { return held.size() == results.size(); }));
        }
    }
    ASSERT_TRUE(run_until(io, [&] {
        for (const auto& r : results)
            if (!r->done)
                return false;
        return true;
    }));
    std::map<uint16_t, size_t> per_port;
    for (const auto& r : server.requests)
        ++per_port[r.source.port()];
    EXPECT_GE(per_port.size(), 40u);
    // The socket count alone would not show an uneven spread, so each port is checked against the
    // limit too.
    for (const auto& [port, count] : per_port)
        EXPECT_LE(count, query_manager_t::queries_per_udp_socket) << port;
    for (const auto& r : results)
        EXPECT_FALSE(r->ec) << r->ec.message();
}

TEST_F(DnsQueryManager, RetiredSocketsWaitingForAnswersAreBounded)
{
    // One slot: every five queries retire its socket, until the retired
    // sockets that still wait reach their bound; then the slot's socket
    // carries on. Once they have drained, renewal goes on.
    options.udp_sockets = 1;
    options.timeout = 60; // no re-send while the requests gather
    const size_t retired = query_manager_t::max_retired_udp_sockets;
    // 256 * 5 + 20 = 1300 queries: the first 1280 use up 256 sockets, which are retired one after
    // another, and the remaining 20 fall to the socket that is in the slot when the bound is
    // reached.
    const size_t held_count = retired * query_manager_t::queries_per_udp_socket + 20;
    fake_server_t server(io, "127.0.0.1");
    std::vector<fake_server_t::request_t> held;
    server.script = [&](const auto& r) { held.push_back(r); };
    std::vector<std::shared_ptr<outcome_t>> results;
    // In batches, so that no burst overflows the server's receive buffer.
    for (size_t i = 0; i < held_count; ++i) {
        results.push_back(ask(set_of({&server}), "q" + std::to_string(i) + ".test."));
        if (results.size() % 50 == 0 || i + 1 == held_count) {
            ASSERT_TRUE(run_until(io, [&] { return held.size() == results.size(); }));
        }
    }
    const auto all_done = [&] {
        for (const auto& r : results)
            if (!r->done)
                return false;
        return true;
    };
    std::map<uint16_t, size_t> per_port;
    for (const auto& r : held)
        ++per_port[r.source.port()];
    // The 256 retired sockets plus the one in the slot. All are open at the same time, so no port
    // can be counted for two of them.
    EXPECT_EQ(per_port.size(), retired + 1);
    EXPECT_EQ(per_port[held.back().source.port()], 20u) << "the last socket carries on past five";
    for (const auto& h : held)
        answer_a(h);
    ASSERT_TRUE(run_until(io, all_done));
    for (const auto& r : results)
        EXPECT_FALSE(r->ec) << r->ec.message();
    // Drained: the next queries get fresh sockets again.
    server.script = [&](const auto& r) { answer_a(r); };
    // The slot's socket is long past its five queries, so the first of these already moves to a
    // new one, now that the retired sockets have closed.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(wait(ask(set_of({&server}), "next.test.")));
    EXPECT_NE(server.requests.back().source.port(), held.back().source.port());
}

TEST_F(DnsQueryManager, CloseAlsoFailsQueriesOfRetiredSockets)
{
    options.udp_sockets = 1;
    fake_server_t server(io, "127.0.0.1");
    std::vector<std::shared_ptr<outcome_t>> results;
    // The first five queries stay with the retired socket and the last two with its successor, so
    // close() has to reach both.
    for (int i = 0; i < 7; ++i) // the sixth query moves to a new socket
        results.push_back(ask(set_of({&server}), "q" + std::to_string(i) + ".test."));
    ASSERT_TRUE(run_until(io, [&] { return server.udp_count() == 7; }));
    manager()->close();
    ASSERT_TRUE(run_until(io, [&] {
        for (const auto& r : results)
            if (!r->done)
                return false;
        return true;
    }));
    for (const auto& r : results)
        EXPECT_EQ(r->ec, boost::asio::error::operation_aborted);
}

// Works on a udp_socket_t directly, so that a test decides itself when the socket is retired or
// closed.
class DnsUdpSocket : public DnsQueryManager {
protected:
    // The constructor reports failure through `ec` instead of throwing, so it is checked here for
    // every caller.
    std::shared_ptr<udp_socket_t> open_socket()
    {
        boost::system::error_code ec;
        auto socket = std::make_shared<udp_socket_t>(io, boost::asio::ip::udp::v4(), options, ec);
        EXPECT_FALSE(ec) << ec.message();
        return socket;
    }

    std::shared_ptr<outcome_t> ask_on(udp_socket_t& socket, const boost::asio::ip::udp::endpoint& to,
                                      const std::string& name)
    {
        auto result = std::make_shared<outcome_t>();
        // Stored before the send, so that a test can read the query's id while it is still
        // unanswered.
        result->query = query_t::make(name, rtype_t::A, rclass_t::IN, FLAG_RD);
        socket.async_query(to, result->query, record_into(result));
        return result;
    }
};

TEST_F(DnsUdpSocket, RetiredSocketClosesWhenItsLastQueryEnds)
{
    fake_server_t server(io, "127.0.0.1");
    std::vector<fake_server_t::request_t> held;
    server.script = [&](const auto& r) { held.push_back(r); };
    auto socket = open_socket();
    auto first = ask_on(*socket, server.endpoint(), "one.test.");
    auto second = ask_on(*socket, server.endpoint(), "two.test.");
    ASSERT_TRUE(run_until(io, [&] { return held.size() == 2; }));
    // Retired with two queries in flight: the socket has to stay open for both answers and close
    // with the second, without a call to close().
    socket->retire();
    EXPECT_TRUE(socket->is_open());
    answer_a(held[0]);
    ASSERT_TRUE(wait(first));
    EXPECT_TRUE(socket->is_open());
    answer_a(held[1]);
    ASSERT_TRUE(wait(second));
    EXPECT_FALSE(second->ec) << second->ec.message();
    EXPECT_FALSE(socket->is_open());
    EXPECT_EQ(socket->in_flight(), 0u);
}

TEST_F(DnsUdpSocket, EveryIdTakenFailsTheNextQueryInsteadOfSearching)
{
    // Long enough that no query expires and gives its id back while the others are being started.
    options.timeout = 60;
    // A peer that never reads: the datagrams are simply lost.
    boost::asio::ip::udp::socket sink(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto socket = open_socket();
    std::vector<std::shared_ptr<outcome_t>> results;
    // One query for each possible id, all waiting on the same socket.
    for (size_t i = 0; i < query_ids_t::range; ++i)
        results.push_back(ask_on(*socket, sink.local_endpoint(), "q.test."));
    EXPECT_EQ(socket->in_flight(), query_ids_t::range);
    // With no id free, a search for an unused one could not end, so the query has to be refused
    // with EAGAIN.
    auto refused = ask_on(*socket, sink.local_endpoint(), "one-more.test.");
    ASSERT_TRUE(wait(refused));
    EXPECT_EQ(refused->ec, sys(EAGAIN));
    std::set<uint16_t> ids;
    for (const auto& r : results)
        ids.insert(r->query->id());
    // As many distinct ids as queries: none was given out twice, even when almost all were taken.
    EXPECT_EQ(ids.size(), query_ids_t::range);
    socket->close();
    ASSERT_TRUE(run_until(io, [&] { return results.back()->done; }));
    // Lets the remaining aborted handlers run before the socket is checked for leftovers.
    run_for(io, std::chrono::milliseconds(50));
    EXPECT_EQ(socket->in_flight(), 0u);
}

} // namespace
} // namespace qz::dns::client
