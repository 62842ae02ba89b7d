// Test support: a scripted MelviD link and factory. The link records what
// the client sends ("ad 1 tag", "ldap 2 tag", "start", "stop") and lets
// the test play MelviD through the delegate it was given.
#pragma once

#include "clients/melvid/ipc.h"

#include <boost/system/system_error.hpp>

#include <memory>
#include <string>
#include <vector>

namespace qd::melvid::testing {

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
    // Deadlines fire only when a test runs it.
    boost::asio::io_service io;
    boost::asio::io_service& io_service() override { return io; }
};

} // namespace qd::melvid::testing
