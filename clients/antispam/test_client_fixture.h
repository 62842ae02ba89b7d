// Test support for the anti-spam client's tests: the client against the
// ULM stand-in over a real local socket, both on the test's own I/O
// service, with a path provider the test steers.
#pragma once

#include "framework/test_log_lines.h"
#include "clients/antispam/client.h"

#include "testing/test_files.h"
#include "testing/ulm_standin.h"

#include "framework/error.h"
#include "framework/log.h"
#include "framework/log_testing.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

namespace qd::antispam {

using standin::ulm_server_t;

// Captures every log line (Debug and up).
using log_lines_t = cf_log_testing::lines_t;

// Hands out the path when the test says so (`answer`), or at once from the
// I/O service when `automatic` is set.
class provider_t : public antispam_t::ulm_provider_t {
public:
    explicit provider_t(boost::asio::io_service& io) : io_(io) {}
    std::string path;
    boost::system::error_code error;
    bool automatic = true;
    // Makes `get_ulm_path` throw into its caller instead of taking the handler.
    bool throws = false;
    int requests = 0;
    std::vector<antispam_t::path_handler_t> waiting;

    void get_ulm_path(antispam_t::path_handler_t handler) override
    {
        // Counted before the throw, so a request that fails this way is counted too.
        ++requests;
        if (throws)
            throw boost::system::system_error(qz::make_error_code(qz::EC_INVALID_STATE), "KoraD tie");
        // Posted, so the client does not get its answer inside its own request. `error` and `path`
        // are read when the handler runs, not when it was asked for.
        if (automatic)
            boost::asio::post(io_, [this, handler] { handler(error, error ? std::string() : path); });
        else
            waiting.push_back(std::move(handler));
    }
    void answer()
    {
        // Moved out first: a handler that asks again then joins the list for the next `answer` and
        // does not change the one being walked.
        auto handlers = std::move(waiting);
        for (auto& h : handlers)
            h(error, path);
    }

private:
    boost::asio::io_service& io_;
};

// What one check's callback received; `calls` tells a callback that never ran from one that ran
// twice.
struct result_t {
    int calls = 0;
    boost::system::error_code error;
    ulm::SpamReport report;
};

// `extra` goes in ahead of the blank line that closes the headers, so it must be whole header
// lines, each with its own CRLF.
inline std::string scored(int score, const std::string& extra = {})
{
    return "From: a@client.test\r\nX-Test-Score: " + std::to_string(score) + "\r\n" + extra + "\r\nbody\r\n";
}

// Builds the serialized reply without a length prefix. With both flags set it carries a report and
// an error; with neither, the link's `on_message` throws.
inline std::string reply_frame(std::uint32_t serial, bool report, bool error, std::int64_t score = 7)
{
    ulm::ServerMessage reply;
    reply.set_tag(ulm::ServerMessage::GET_SPAM_REPORT_RESPONSE);
    reply.set_serial(serial);
    if (report) {
        reply.mutable_spam_report()->mutable_score()->set_state(ulm::SPAM_STATE_LEGIT);
        reply.mutable_spam_report()->mutable_score()->set_score(score);
        reply.mutable_spam_report()->set_details("test");
    }
    if (error)
        reply.mutable_error()->set_code(qz::EC_NOT_READY);
    return reply.SerializeAsString();
}

class AntispamClient : public ::testing::Test {
protected:
    // `io` and `dir` stand before the members whose initializers use them: `provider` takes `io`,
    // and `socket_path` is built from `dir`.
    log_lines_t log;
    boost::asio::io_service io;
    standin::temp_dir_t dir;
    std::string socket_path = dir.path.string() + "/ulm.sock";
    provider_t provider{io};
    std::unique_ptr<ulm_server_t> server;
    std::shared_ptr<antispam_t> client;
    std::vector<qz::ErrorCode> states;

    void make_client(client_limits_t limits = {})
    {
        // A second call replaces the client, so a test can set its own limits before its first
        // check. `states` gets the state read at each change signal.
        client = std::make_shared<antispam_t>(io, provider, limits);
        client->state_changed.connect([this] { states.push_back(client->state()); });
    }

    void SetUp() override
    {
        server = std::make_unique<ulm_server_t>(io, standin::ulm_options_t{socket_path});
        provider.path = socket_path;
        make_client();
    }

    // Runs the I/O service until `done` holds (5 s at most).
    template <typename F>
    bool run_until(F done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // An I/O service that ran out of work stays stopped, and `run_one_for` would return at
            // once without this. The 20 ms cap lets `done` and the deadline be looked at again
            // when nothing happens.
            io.restart();
            io.run_one_for(std::chrono::milliseconds(20));
        }
        // Asked once more, so a condition met by the last handler before the deadline still
        // counts.
        return done();
    }

    // The callback keeps references to `result` and `order`, so both must be alive for as long as
    // it may run. `tag` is what `order` receives.
    void check(const std::string& message, result_t& result, std::vector<std::uint32_t>* order = nullptr,
               std::uint32_t tag = 0)
    {
        client->async_check(message,
                            [&result, order, tag](const boost::system::error_code& e, const ulm::SpamReport& r) {
                                ++result.calls;
                                result.error = e;
                                result.report = r;
                                if (order)
                                    order->push_back(tag);
                            });
    }

    // In the order the server received the requests, which the tests compare with the order of the
    // checks.
    std::vector<std::uint32_t> serials() const
    {
        std::vector<std::uint32_t> out;
        for (const auto& r : server->requests())
            out.push_back(r.serial());
        return out;
    }
};

} // namespace qd::antispam
