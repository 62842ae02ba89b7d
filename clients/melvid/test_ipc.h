// Test support: a scripted MelviD link and factory. The link records what
// the client sends ("ad 1 tag", "ldap 2 tag", "start", "stop") and lets
// the test play MelviD through the delegate it was given. `held_answer`
// makes answer lines held as a link holds a large frame's; `pool_gate_t`
// holds a worker pool's threads, so that a job posted meanwhile waits and
// a test sees what the loop does while it is out.
#pragma once

#include "clients/melvid/ipc.h"
#include "workers/pool.h"

#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qd::melvid::testing {

// Lines that view a frame of their own and are held with it (keep()).
inline std::shared_ptr<const lines_t> held_answer(const std::vector<std::string>& lines)
{
    struct answer_t {
        std::string frame;
        lines_t lines;
    };
    auto answer = std::make_shared<answer_t>();
    for (const auto& line : lines)
        answer->frame += line;
    std::size_t at = 0;
    for (const auto& line : lines) {
        answer->lines.emplace_back(answer->frame.data() + at, line.size());
        at += line.size();
    }
    answer->lines.held_by(answer);
    return std::shared_ptr<const lines_t>(answer, &answer->lines);
}

// Every thread of the pool waits in a job of the gate until `open` (also
// the destructor, which must run before the pool stops).
class pool_gate_t {
public:
    explicit pool_gate_t(workers::pool_t& pool)
    {
        for (std::size_t i = 0; i < pool.size(); ++i)
            pool.post(
                [state = state_] {
                    std::unique_lock lock(state->mutex);
                    state->wake.wait(lock, [&] { return state->open; });
                },
                [](const std::exception_ptr&) {});
    }
    ~pool_gate_t() { open(); }
    pool_gate_t(const pool_gate_t&) = delete;
    pool_gate_t& operator=(const pool_gate_t&) = delete;

    void open()
    {
        {
            const std::lock_guard lock(state_->mutex);
            state_->open = true;
        }
        state_->wake.notify_all();
    }
    bool is_open() const
    {
        const std::lock_guard lock(state_->mutex);
        return state_->open;
    }

private:
    struct state_t {
        std::mutex mutex;
        std::condition_variable wake;
        bool open = false;
    };
    std::shared_ptr<state_t> state_ = std::make_shared<state_t>();
};

class fake_ipc_t final : public ipc_t {
public:
    std::vector<std::string> sent;
    std::weak_ptr<delegate_t> delegate;
    // Tags that the link refuses, as a link refuses a frame past its limit.
    std::string refused_tag = "\x01refuse";

    void start(std::weak_ptr<delegate_t> d) override
    {
        delegate = std::move(d);
        sent.push_back("start");
    }
    void stop() override
    {
        delegate.reset();
        sent.push_back("stop");
    }
    void lookup_ad(std::uint32_t serial, const std::string& tag) override
    {
        if (tag == refused_tag)
            throw boost::system::system_error(boost::system::errc::make_error_code(boost::system::errc::message_size),
                                              "async_send_message");
        sent.push_back("ad " + std::to_string(serial) + " " + tag);
    }
    void lookup_ldap(std::uint32_t serial, const std::string& tag) override
    {
        sent.push_back("ldap " + std::to_string(serial) + " " + tag);
    }

    std::shared_ptr<delegate_t> peer() { return delegate.lock(); }
    void ready()
    {
        if (auto d = peer())
            d->on_ready();
    }
    void answer(std::uint32_t serial, const std::vector<std::string>& lines)
    {
        const lines_t data(lines.begin(), lines.end());
        if (auto d = peer())
            d->on_lookup_response(serial, data);
    }
    void fail(const boost::system::error_code& error)
    {
        if (auto d = peer())
            d->on_ipc_error(error);
    }
};

class fake_factory_t final : public ipc_factory_t {
public:
    std::vector<std::shared_ptr<fake_ipc_t>> made;
    int cancels = 0;

    std::shared_ptr<ipc_t> create_ipc() override
    {
        made.push_back(std::make_shared<fake_ipc_t>());
        return made.back();
    }
    void cancel() override { ++cancels; }
    // Deadlines fire only when a test runs it; a test that runs the
    // processing's I/O service may point `answers_on` at it.
    boost::asio::io_service io;
    boost::asio::io_service* answers_on = nullptr;
    boost::asio::io_service& io_service() override { return answers_on ? *answers_on : io; }
};

} // namespace qd::melvid::testing
