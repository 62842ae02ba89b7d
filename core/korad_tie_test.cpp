/*
 * Drives the tie against a peer that plays the supervisor's end of the socket. Each test begins
 * with the tie started and its configuration request already consumed; the test then sends
 * requests, and lets the peer answer, break the protocol or hang up. Handlers run while the I/O
 * service runs, which happens inside the peer's `receive` or in `run_until_throw`. Results are
 * judged by the messages received, the codes and texts thrown, and the captured log.
 */
#include "core/korad_tie.h"
#include "core/test_support.h"

#include "framework/error.h"

#include <gtest/gtest.h>

#include <functional>

namespace qd::korad {
namespace {

using qd::test::korad_peer_t;
using Tag = qz::QuilD2KoradMessage;
using Answer = qz::Korad2QuilDMessage;

class KoradTie : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Capturing begins before the tie starts, so lines logged from then on can be compared.
        log_ = qd::test::capture_log();
        tie_.start(io_, peer_.daemon_fd);
        // Taken off the peer here, so the next `receive` in a test returns what that test caused.
        auto first = peer_.receive(io_);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->tag(), Tag::GET_CONFIG_REQUEST);
        EXPECT_FALSE(first->has_config_revision());
    }

    // Runs the I/O service until it throws; the thrown error.
    boost::system::system_error run_until_throw()
    {
        try {
            // An earlier run may have left the service stopped, and a stopped service returns from
            // `run_for` at once without calling handlers.
            io_.restart();
            // An exception thrown in a completion handler passes out through `run_for`. The
            // two-second bound turns a missing one into a failure instead of a hang.
            io_.run_for(std::chrono::seconds(2));
        } catch (const boost::system::system_error& e) {
            return e;
        }
        ADD_FAILURE() << "nothing thrown";
        // Carries the success code, so the caller's comparison with an expected error fails too.
        return boost::system::system_error(boost::system::error_code());
    }

    // Order matters: `tie_` is declared after `io_` and therefore destroyed before it, so its
    // socket goes while the service still exists.
    boost::asio::io_service io_;
    korad_peer_t peer_;
    // The null config is allowed here because no test in this fixture delivers a valid
    // configuration.
    tie_t tie_{nullptr};
    std::shared_ptr<qd::test::memory_log_t> log_;
};

// One row describes the round trip of one kind: the method to call, the tag the peer must see, the
// tag it answers with, and the texts of the errors. The test loop thus needs no branch by kind.
struct socket_kind_t {
    const char* name;
    void (tie_t::*request)(tie_t::socket_path_handler_t);
    Tag::MessageTag request_tag;
    Answer::MessageTag answer_tag;
    const char* busy_text;
    const char* unasked_text;
};

const socket_kind_t socket_kinds[] = {
    {"antispam", &tie_t::get_antispam_socket, Tag::GET_ANTISPAM_REQUEST, Answer::GET_ANTISPAM_RESPONSE,
     "KoraD tie: antispam", "KoraD tie: get antispam"},
    {"ostk", &tie_t::get_ostk_socket, Tag::GET_OSTK_REQUEST, Answer::GET_OSTK_RESPONSE, "KoraD tie: ostk",
     "KoraD tie: get ostk"},
    {"melvid", &tie_t::get_melvid_socket, Tag::GET_MELVID_REQUEST, Answer::GET_MELVID_RESPONSE, "KoraD tie: melvid",
     "KoraD tie: get melvid"},
};

// For each kind: ask, ask again and be refused, then answer. The same tie serves the three kinds
// in turn, and each answer must reach the handler of the first request.
TEST_F(KoradTie, SocketPathRequestsArePendingOnePerKind)
{
    for (const socket_kind_t& kind : socket_kinds) {
        SCOPED_TRACE(kind.name);
        std::vector<std::string> paths;
        (tie_.*kind.request)([&](const boost::system::error_code& e, const std::string& path) {
            EXPECT_FALSE(e);
            paths.push_back(path);
        });
        auto request = peer_.receive(io_);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->tag(), kind.request_tag);

        // A second request while one waits is refused; the first stays.
        try {
            (tie_.*kind.request)([](const boost::system::error_code&, const std::string&) { FAIL(); });
            ADD_FAILURE() << "second request accepted";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), qz::make_error_code(qz::EC_INVALID_STATE));
            // `rfind` with position 0 is a prefix test. The text of a `system_error` is the
            // context followed by the message of its code, so the beginning alone is compared.
            EXPECT_EQ(std::string(e.what()).rfind(kind.busy_text, 0), 0u) << e.what();
        }

        Answer answer;
        answer.set_tag(kind.answer_tag);
        answer.set_socket_path(std::string("/run/") + kind.name + ".sock");
        peer_.send(answer);
        // Runs the service for 50 ms, which is when the answer reaches the handler. Receiving
        // nothing also shows that the refused second request put no message on the wire.
        EXPECT_FALSE(peer_.receive(io_, std::chrono::milliseconds(50)));
        // Comparing with a one-element vector checks the path and that the handler ran exactly
        // once.
        EXPECT_EQ(paths, std::vector<std::string>{std::string("/run/") + kind.name + ".sock"});
    }
}

// The handler asks again from inside its first call, which works because `answer_socket` has
// emptied the slot by then. The second request gets no answer, so the handler runs once.
TEST_F(KoradTie, ErrorAnswerAndAskingAgainFromTheHandler)
{
    boost::system::error_code got;
    // A value other than the expected one, so the empty path checked below must have come from the
    // handler.
    std::string got_path = "unset";
    int calls = 0;
    // Needs a named `std::function`, since the lambda refers to itself. It is passed by value, so
    // the tie holds a copy and the original can be passed again.
    std::function<void(const boost::system::error_code&, const std::string&)> handler =
        [&](const boost::system::error_code& e, const std::string& path) {
            got = e;
            got_path = path;
            if (++calls == 1)
                tie_.get_melvid_socket(handler);
        };
    tie_.get_melvid_socket(handler);
    ASSERT_TRUE(peer_.receive(io_));
    Answer answer;
    answer.set_tag(Answer::GET_MELVID_RESPONSE);
    answer.mutable_error()->set_code(qz::EC_NOT_INSTALLED);
    peer_.send(answer);
    // This one wait covers both steps: the error answer is delivered, and the request sent by the
    // handler comes back to the peer.
    auto again = peer_.receive(io_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tag(), Tag::GET_MELVID_REQUEST);
    EXPECT_EQ(got, qz::make_error_code(qz::EC_NOT_INSTALLED));
    EXPECT_EQ(&got.category(), &qz::proto_error_category());
    EXPECT_EQ(got_path, "");
}

// The three notifications are sent before the first `receive`, so they must also arrive whole and
// in the order of the calls.
TEST_F(KoradTie, NotificationsCarryTheirFields)
{
    qz::QuilDAppInfo info;
    info.set_scan_state(qz::EC_OK);
    info.set_kuv_state(qz::EC_UNKNOWN_STATE);
    info.set_antispam_state(qz::EC_OK);
    info.set_dnsxl_state(qz::EC_OK);
    tie_.send_info(7, info);
    auto stat = std::make_unique<qz::QuilDAppStat>();
    stat->mutable_milter()->set_in(3);
    tie_.send_stat(std::move(stat));
    auto incident = std::make_unique<qz::NetIncident>();
    incident->set_origin(qz::APP_QUILD);
    incident->set_origin_pid(42);
    tie_.send_incident(std::move(incident));

    auto m1 = peer_.receive(io_);
    auto m2 = peer_.receive(io_);
    auto m3 = peer_.receive(io_);
    ASSERT_TRUE(m1 && m2 && m3);
    EXPECT_EQ(m1->tag(), Tag::MY_INFO_NOTIFICATION);
    EXPECT_EQ(m1->config_revision(), 7u);
    EXPECT_EQ(m1->info().kuv_state(), qz::EC_UNKNOWN_STATE);
    EXPECT_EQ(m2->tag(), Tag::MY_STAT_NOTIFICATION);
    // `send_stat` sets no revision, unlike `send_info`, and the field must stay absent rather than
    // zero.
    EXPECT_FALSE(m2->has_config_revision());
    EXPECT_EQ(m2->stat().milter().in(), 3u);
    EXPECT_EQ(m3->tag(), Tag::MY_INCIDENTS_NOTIFICATION);
    ASSERT_EQ(m3->incident_size(), 1);
    EXPECT_EQ(m3->incident(0).origin_pid(), 42);
}

// A frame that must be refused. `frame` is a function, so the bytes are built when the test runs,
// and `context` is the prefix expected in the thrown text.
struct violation_t {
    const char* name;
    std::function<std::string()> frame;
    qz::ErrorCode code;
    const char* context;
};

// Builds an answer with a chosen combination of path and error. Both or neither break the format;
// exactly one passes the format check and gets as far as the waiting-request test.
std::string answer_frame(Answer::MessageTag tag, bool path, bool error)
{
    Answer answer;
    answer.set_tag(tag);
    if (path)
        answer.set_socket_path("/run/x.sock");
    if (error)
        answer.mutable_error()->set_code(qz::EC_NOT_INSTALLED);
    return answer.SerializeAsString();
}

// googletest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const violation_t& v, std::ostream* os) { *os << v.name; }

class KoradTieViolation : public KoradTie, public ::testing::WithParamInterface<violation_t> {};

TEST_P(KoradTieViolation, Throws)
{
    const violation_t& v = GetParam();
    peer_.send_frame(v.frame());
    const boost::system::system_error e = run_until_throw();
    EXPECT_EQ(e.code(), qz::make_error_code(v.code));
    EXPECT_EQ(std::string(e.what()).rfind(v.context, 0), 0u) << e.what();
}

// The expected context shows which check fired: `KoraD IPC` for the parse, `KoraD tie IPC message`
// for the fields of a parsed frame, and `KoraD tie: get` for a valid answer that no request is
// waiting for.
INSTANTIATE_TEST_SUITE_P(
    Frames, KoradTieViolation,
    ::testing::Values(
        violation_t{"garbage", [] { return std::string("\xff\xff\xff", 3); }, qz::EC_BAD_MESSAGE_FORMAT, "KoraD IPC"},
        violation_t{"unknown_tag", [] { return std::string("\x08\x63", 2); }, qz::EC_BAD_MESSAGE_FORMAT, "KoraD IPC"},
        violation_t{"config_without_revision",
                    [] {
                        Answer a;
                        a.set_tag(Answer::GET_CONFIG_RESPONSE);
                        // Marks the field present although nothing is set in it, which leaves the
                        // revision as the missing part.
                        a.mutable_config();
                        return a.SerializeAsString();
                    },
                    qz::EC_BAD_MESSAGE_FORMAT, "KoraD tie IPC message: config_revision"},
        violation_t{"config_missing",
                    [] {
                        Answer a;
                        a.set_tag(Answer::GET_CONFIG_RESPONSE);
                        // The revision is checked first, so it has to be set for the config check
                        // to be reached.
                        a.set_config_revision(1);
                        return a.SerializeAsString();
                    },
                    qz::EC_BAD_MESSAGE_FORMAT, "KoraD tie IPC message: config"},
        violation_t{"path_and_error", [] { return answer_frame(Answer::GET_OSTK_RESPONSE, true, true); },
                    qz::EC_BAD_MESSAGE_FORMAT, "KoraD tie IPC message: socket_path ^ error"},
        violation_t{"neither", [] { return answer_frame(Answer::GET_MELVID_RESPONSE, false, false); },
                    qz::EC_BAD_MESSAGE_FORMAT, "KoraD tie IPC message: socket_path ^ error"},
        violation_t{"unasked_antispam", [] { return answer_frame(Answer::GET_ANTISPAM_RESPONSE, true, false); },
                    qz::EC_INVALID_STATE, "KoraD tie: get antispam"},
        violation_t{"unasked_ostk", [] { return answer_frame(Answer::GET_OSTK_RESPONSE, false, true); },
                    qz::EC_INVALID_STATE, "KoraD tie: get ostk"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KoradTie, LostLinkLogsTwiceAndThrowsMonitorError)
{
    peer_.close();
    const boost::system::system_error e = run_until_throw();
    EXPECT_EQ(e.code(), qz::make_error_code(qz::EC_MONITOR_IPC_ERROR));
    EXPECT_EQ(std::string(e.what()).rfind("KoraD tie", 0), 0u);
    EXPECT_FALSE(tie_.has_link());
    const auto lines = log_->lines();
    ASSERT_GE(lines.size(), 2u);
    // Taken from the error code itself, so the comparison does not depend on the library's
    // wording.
    const std::string text = boost::asio::error::make_error_code(boost::asio::error::eof).message();
    // Counted from the end, since earlier lines may be in the log. The link logs before it calls
    // the tie, hence this order.
    EXPECT_EQ(lines[lines.size() - 2], "Error: KoraD tie IPC: " + text);
    EXPECT_EQ(lines[lines.size() - 1], "Error: KoraD tie: " + text);
    // Without a link every operation is refused.
    try {
        tie_.request_config();
        ADD_FAILURE();
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), qz::make_error_code(qz::EC_INVALID_STATE));
    }
}

} // namespace
} // namespace qd::korad
