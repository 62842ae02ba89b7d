// Test support: one milter client over a connection that records what the
// endpoint writes, run by a scripted rules engine, and the frames and
// replies of a short session.
#pragma once

#include "frontends/milter/client.h"
#include "frontends/milter/codes.h"
#include "frontends/milter/test_frames.h"
#include "net/test_log_capture.h"
#include "rules/task.h"
#include "rules/test_host.h"
#include "rules/test_scripted_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

namespace qd::milter::testing {

// What the client tests name unqualified, with `using namespace
// milter::testing`.
using namespace std::string_literals;
using namespace std::chrono_literals;
using net::testing::log_capture_t;
using rules::processing_task_data_t;
using rules::testing::parse_rules;

// Records what the endpoint writes; never touches a socket.
class fake_connection_t final : public net::stream::basic_connection_t {
public:
    std::string wire;
    std::size_t closes = 0;
    std::weak_ptr<delegate_t> delegate;

    void start(const std::weak_ptr<delegate_t>& d) override { delegate = d; }
    void close() override { ++closes; }
    std::string endpoint() const override { return "fake:25"; }
    void write(const char* data, std::size_t size) override { wire.append(data, size); }
    void write_packet(char command, const char* data, std::size_t size) override
    {
        wire += frame(command, std::string(data, size));
    }
    std::string take() { return std::exchange(wire, std::string()); }
};

using rules::testing::scripted_engine_t;

constexpr auto test_period = 5ms;

struct fixture_t {
    scripted_engine_t engine;
    std::shared_ptr<fake_connection_t> connection = std::make_shared<fake_connection_t>();
    std::shared_ptr<ipc_t> ipc = std::make_shared<ipc_t>(connection);
    std::shared_ptr<client_t> client;
    std::size_t stopped = 0;

    explicit fixture_t(const qz::RuleSet& rules = {})
    {
        ot::ScanOptions options;
        options.set_scan_timeout_ms(1234);
        client = std::make_shared<client_t>(engine.host.io_service, ipc, engine.processor(), rules, options);
        client->set_progress_period(test_period);
        client->start([this](std::shared_ptr<client_t> c) {
            EXPECT_EQ(c, client);
            ++stopped;
        });
    }
    void feed(const std::string& bytes)
    {
        // As the connection does: the endpoint is held for the call.
        if (auto delegate = connection->delegate.lock())
            delegate->on_data(bytes.data(), bytes.size());
    }
    // Runs the I/O service until `count` progress replies have been
    // written in all (or a generous deadline passes).
    void run_until_progress(std::size_t count)
    {
        auto& io = engine.host.io_service;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (progress_count() < count && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_one_for(50ms);
        }
    }
    void run_for(std::chrono::milliseconds d)
    {
        engine.host.io_service.restart();
        engine.host.io_service.run_for(d);
    }
    std::size_t progress_count() const
    {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = connection->wire.find(progress, at)) != std::string::npos; at += progress.size())
            ++n;
        return n;
    }

    static inline const std::string progress = frame(reply::progress, "");
};

const std::string continue_reply = frame(reply::continue_, "");
const std::string accept_reply = frame(reply::accept, "");

inline std::string optneg_frame()
{
    return frame(command::optneg, "\0\0\0\x06"
                                  "\0\0\x01\xff"
                                  "\0\x1f\xff\xff"s);
}

inline std::string reply_code(const std::string& text) { return frame(reply::reply_code, text + '\0'); }

inline std::string repeat(const std::string& s, std::size_t n)
{
    std::string out;
    while (n--)
        out += s;
    return out;
}

const std::string connect_v4 = frame(command::connect, "mx\0"
                                                       "4\x00\x19"
                                                       "192.0.2.7\0"s);
const std::string connect_unknown = frame(command::connect, "unknown\0U"s);
const std::string session_start = optneg_frame() + connect_v4 + frame(command::helo, "client.test\0"s);

inline std::string message(const std::string& from, const std::string& to, const std::string& subject,
                           const std::string& body)
{
    return frame(command::mail, from + '\0') + frame(command::rcpt, to + '\0') + frame(command::data, "") +
           frame(command::header, "Subject\0"s + subject + '\0') + frame(command::eoh, "") +
           frame(command::body, body) + frame(command::body_eob, "");
}

const std::string one_message = message("<a@client.test>", "<b@example.test>", "Hi", "body\r\n");
const std::string one_message_text = "Subject: Hi\r\n\r\nbody\r\n";
// Replies to MAIL, RCPT, DATA, the header, the end of headers and the body.
const std::string message_continues = repeat(continue_reply, 6);

// Starts a session and sends one message; returns what the MTA received
// before the verdict.
inline std::string send_message(fixture_t& f)
{
    f.feed(session_start + one_message);
    return f.connection->take();
}

} // namespace qd::milter::testing
