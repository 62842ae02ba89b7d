// The rspamd front end end to end: a scripted client of the line-based
// protocol ("CMD RSPAMC/1.x", envelope lines, the message) talks to the real
// daemon under the supervisor stand-in, over TCP and over a local socket.
// Verdicts come from the configuration's rspamd rule set, whose envelope
// conditions see the From and Rcpt lines; replies are checked byte for byte.
#include "testing/daemon_under_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace qd::standin {
namespace {

// The envelope rules come first: a request without the envelope they ask
// for leaves them undecided.
std::string config_text(unsigned short port, const std::string& local_path)
{
    return R"(log_level: LOG_LEVEL_DEBUG
rspamd_socket {
  socket { ip { address: "127.0.0.1" port: )" +
           std::to_string(port) + R"( } }
  socket { local: ")" + local_path + R"(" }
}
rspamd_rule_set {
  rule {
    condition { smtp_mail_from_match { item: "^blocked@client\\.test$" } }
    action { reject { description: "Sender blocked" } }
  }
  rule {
    condition { smtp_rcpt_to_match { item: "^trap@example\\.test$" } }
    action { tempfail { description: "Recipient trap" } }
  }
  rule {
    condition { header_match { item: "^subject:.*\\[spam\\]" } }
    action { reject { description: "Spam from the test" } }
  }
  rule {
    condition { header_match { item: "^subject:.*\\[drop\\]" } }
    action { discard {} }
  }
  rule {
    condition { header_match { item: "^subject:.*\\[tag\\]" } }
    action { add_header { name: "X-QuilD" value: "tagged" } }
  }
  rule {
    condition { header_match { item: "^subject:.*\\[undecided\\]" } }
    condition { threat_category_in_list {} }
    action { reject { description: "Threat" } }
  }
  rule {
    condition { header_match { item: "^subject:.*\\[broken\\]" } }
    condition { header_match { item: "([" } }
    action { reject { description: "Broken" } }
  }
  rule { action { pass {} } }
}
)";
}

std::string message(const std::string& subject)
{
    return "Received: from mx.client.test\r\nFrom: a@client.test\r\nSubject: " + subject +
           "\r\n\r\nbody line\r\n";
}

const std::string envelope = "IP: 192.0.2.7\r\nHelo: mx.client.test\r\nFrom: <a@client.test>\r\n"
                             "Recipient-Number: 1\r\nRcpt: <b@example.test>\r\n";

std::string request(const std::string& command, const std::string& body, const std::string& head = envelope)
{
    return command + " RSPAMC/1.3\r\n" + head + "Content-length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string head(const char* spam, const char* score, const char* threshold, const char* action,
                 const std::string& text = {})
{
    std::string out = std::string("RSPAMD/1.1 0 EX_OK\r\nMetric: default; ") + spam + "; " + score + " / " +
                      threshold + " / " + threshold + "\r\nAction: " + action + "\r\n";
    if (!text.empty())
        out += "Message: " + text + "\r\n";
    return out;
}

const std::string clean = head("false", "0.000000", "1.000000", "no action");
const std::string rejected = head("true", "1.000000", "0.000000", "reject", "Spam from the test");

std::string with_content(const std::string& reply_head, const std::string& body)
{
    return reply_head + "Content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct transport_t {
    const char* name;
    bool local;
};

void PrintTo(const transport_t& t, std::ostream* os)
{
    *os << t.name;
}

struct exchange_t {
    // The request goes out in these many pieces, 5 ms apart.
    int pieces = 1;
    // Close the sending side after the request.
    bool half_close = false;
};

class RspamdDaemon : public ::testing::TestWithParam<transport_t> {
protected:
    void SetUp() override
    {
        port_ = daemon_under_test_t::free_tcp_port();
        local_path_ = "/tmp/quild-rspamd-" + std::to_string(::getpid()) + "-" + GetParam().name + ".sock";
        daemon_ = std::make_unique<daemon_under_test_t>(config_text(port_, local_path_));
        ASSERT_TRUE(daemon_->wait_tcp(port_)) << daemon_->log();
        ASSERT_TRUE(daemon_->wait_local(local_path_)) << daemon_->log();
    }

    void TearDown() override
    {
        if (!daemon_)
            return;
        EXPECT_EQ(daemon_->stop(), 107) << daemon_->log();
        EXPECT_NE(::access(local_path_.c_str(), F_OK), 0);
    }

    int connect_daemon() const
    {
        if (GetParam().local) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, local_path_.c_str(), sizeof address.sun_path - 1);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                return fd;
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }

    // Sends `request` and returns every byte until the daemon closes the
    // connection (5 s at most; a reset counts as a close).
    std::string exchange(const std::string& request, exchange_t how = {}) const
    {
        const int fd = connect_daemon();
        if (fd < 0)
            return "<no connection>";
        const std::size_t piece = (request.size() + how.pieces - 1) / std::size_t(how.pieces);
        for (std::size_t at = 0; at < request.size(); at += piece) {
            const std::size_t n = std::min(piece, request.size() - at);
            if (::send(fd, request.data() + at, n, MSG_NOSIGNAL) != ssize_t(n))
                break;
            if (how.pieces > 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (how.half_close)
            ::shutdown(fd, SHUT_WR);
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string reply;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            reply.append(buffer, std::size_t(n));
        if (n < 0 && errno != ECONNRESET)
            reply += "<no end of file>";
        ::close(fd);
        return reply;
    }

    unsigned short port_ = 0;
    std::string local_path_;
    std::unique_ptr<daemon_under_test_t> daemon_;
};

TEST_P(RspamdDaemon, VerdictsAndEnvelopeByteForByte)
{
    const std::string ham = message("hello");
    const std::string tagged = message("[tag] hello");
    const std::string tagged_result = "Received: from mx.client.test\r\nFrom: a@client.test\r\nSubject: [tag] hello\r\n"
                                      "X-QuilD: tagged\r\n\r\nbody line\r\n";
    const std::string blocked_from = "From: blocked@client.test\r\nRecipient-Number: 1\r\nRcpt: b@example.test\r\n";
    const struct {
        const char* name;
        std::string request;
        std::string reply;
        exchange_t how = {};
    } cases[] = {
        {"check clean", request("CHECK", ham), clean},
        {"symbols clean", request("SYMBOLS", ham), clean + "Symbol: TAVRI\r\n"},
        {"check spam", request("CHECK", message("[spam] hello")), rejected},
        {"symbols spam", request("SYMBOLS", message("[spam] hello")), rejected + "Symbol: TAVRI\r\n"},
        {"check discard", request("CHECK", message("[drop] hello")),
         head("true", "1.000000", "0.000000", "reject")},
        {"sender blocked", request("CHECK", ham, blocked_from),
         head("true", "1.000000", "0.000000", "reject", "Sender blocked")},
        // A later From line replaces the earlier one.
        {"sender with brackets blocked", request("CHECK", ham, envelope + "From: <blocked@client.test>\r\n"),
         head("true", "1.000000", "0.000000", "reject", "Sender blocked")},
        // A second Recipient-Number gives a new budget.
        {"recipient trap",
         request("CHECK", ham,
                 envelope + "Recipient-Number: 2\r\nRcpt: c@example.test\r\nRcpt: <trap@example.test>\r\n"),
         head("true", "1.000000", "0.000000", "soft reject", "Recipient trap")},
        // Rcpt lines beyond the announced number do not reach the rules.
        {"recipient beyond the budget", request("CHECK", ham, envelope + "Rcpt: <trap@example.test>\r\n"), clean},
        // Without the envelope the envelope rules stay undecided.
        {"no envelope", request("CHECK", ham, ""), "RSPAMD/1.1 78 EX_CONFIG\r\n"},
        {"process changed", request("PROCESS", tagged), with_content(clean, tagged_result)},
        // An unchanged message comes back as it was sent.
        {"process unchanged", request("PROCESS", ham), with_content(clean, ham)},
        {"process spam", request("PROCESS", message("[spam] hello")),
         with_content(rejected, message("[spam] hello"))},
        {"check changed", request("CHECK", tagged), "RSPAMD/1.1 78 EX_CONFIG\r\n"},
        {"symbols changed", request("SYMBOLS", tagged), "RSPAMD/1.1 78 EX_CONFIG\r\n"},
        {"undecided", request("CHECK", message("[undecided] hello")), "RSPAMD/1.1 78 EX_CONFIG\r\n"},
        {"processing error", request("CHECK", message("[broken] hello")), "RSPAMD/1.1 69 EX_UNAVAILABLE\r\n"},
        {"ping", "PING RSPAMC/1.3\r\n\r\n", "RSPAMD/1.1 0 PONG\r\n"},
        {"in pieces", request("CHECK", message("[spam] hello")), rejected, {7, false}},
        {"half-closed after the request", request("SYMBOLS", ham), clean + "Symbol: TAVRI\r\n", {1, true}},
        // Malformed: no reply, the connection is closed.
        {"unknown command", "REPORT RSPAMC/1.3\r\n\r\n", "", {1, true}},
        {"spamc version", "CHECK SPAMC/1.3\r\n\r\n", "", {1, true}},
        {"empty header value", "CHECK RSPAMC/1.3\r\nX-Foo:\r\n\r\n", "", {1, true}},
        {"bare line feed", "CHECK RSPAMC/1.3\nContent-length: 0\n\n", "", {1, true}},
        {"byte after the request", "PING RSPAMC/1.3\r\n\r\nx", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exchange(c.request, c.how), c.reply) << c.name;

    // Still serving after the malformed requests.
    EXPECT_EQ(exchange("PING RSPAMC/1.3\r\n\r\n"), "RSPAMD/1.1 0 PONG\r\n");
    const std::string log = daemon_->log();
    for (const char* line : {"): address: 192.0.2.7\n", "): helo: mx.client.test\n", "): from: a@client.test\n",
                             "): rcpt: b@example.test\n", "): rcpt: trap@example.test\n",
                             "Unexpected repack action in rule set for CHECK",
                             "Unexpected repack action in rule set for SYMBOLS",
                             "Rule set contains unprocessed conditions",
                             "Rule processing: header_match: Invalid argument", "): Protocol violation\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Transports, RspamdDaemon,
                         ::testing::Values(transport_t{"tcp", false}, transport_t{"local", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qd::standin
