// One MelviD client: numbers the lookups of one link, queues them by kind
// until the link is ready and pairs answers with them by serial.
//
// Serials count from 1; after 4294967295 comes 0, and a client whose
// `next_serial` is 0 counts as failed (the proxy replaces it). On ready,
// every waiting AD lookup goes out before every waiting LDAP lookup, each
// in its order of arrival. A link failure fails every lookup once, in the
// order AD queue, LDAP queue, sent ones. An answer for a serial that is not
// waiting is ignored; a cancelled lookup's callback never runs.
//
// A record (`lookup_t`) belongs to its caller and must stay in place while
// it is linked; it is destroyed only in the Stopped state (cancel first).
#pragma once

#include "clients/melvid/ipc.h"

#include <boost/intrusive/list.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qd::melvid {

class client_t {
public:
    using callback_t = std::function<void(const boost::system::error_code&, const lines_t&)>;

    enum state_t : int { Stopped = -1, AdRequest = 0, LdapRequest = 1, WaitResponse = 2 };

    struct lookup_t {
        lookup_t() = default;
        lookup_t(const lookup_t&) = delete;
        lookup_t& operator=(const lookup_t&) = delete;

        boost::intrusive::list_member_hook<> hook;
        int state = Stopped;
        std::uint32_t serial = 0;
        std::string tag;
        callback_t callback;
    };

    class Impl;

    // Starts the link with this client as its delegate.
    explicit client_t(std::shared_ptr<ipc_t> ipc);
    // Stops the link; lookups still queued are dropped without callback.
    ~client_t();
    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;

    void lookup_ad(lookup_t& record, const std::string& tag, callback_t callback);
    void lookup_ldap(lookup_t& record, const std::string& tag, callback_t callback);
    void cancel(lookup_t& record);

    // False once the link failed, the serials ran out or it was retired.
    bool usable() const noexcept;
    // Takes no more lookups (its link never became ready in time); those
    // it holds stay until they end.
    void retire() noexcept;
    // Its link is given up on: stopped, and every lookup it holds fails
    // with `error` now, as on a link failure.
    void give_up(const boost::system::error_code& error);
    const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

class client_t::Impl final : public ipc_t::delegate_t, public std::enable_shared_from_this<Impl> {
public:
    explicit Impl(std::shared_ptr<ipc_t> ipc);
    ~Impl() override;

    void lookup(lookup_t& record, bool ad, const std::string& tag, callback_t callback);
    void cancel(lookup_t& record);

    std::uint32_t next_serial() const noexcept { return next_serial_; }
    std::size_t queued(state_t state) const noexcept { return queues_[state].size(); }
    const std::shared_ptr<ipc_t>& ipc() const noexcept { return ipc_; }

    // ipc_t::delegate_t
    void on_lookup_response(std::uint32_t serial, const lines_t& data) override;
    void on_lookup_error(std::uint32_t serial, const boost::system::error_code& error) override;
    void on_lookup_refused(std::uint32_t serial, const boost::system::error_code& error) override;
    void on_ipc_error(const boost::system::error_code& error) override;
    void on_ready() override;

    // The next serial to hand out; 0 retires the client.
    void set_next_serial(std::uint32_t serial) noexcept { next_serial_ = serial; }

private:
    using queue_t = boost::intrusive::list<
        lookup_t, boost::intrusive::member_hook<lookup_t, boost::intrusive::list_member_hook<>, &lookup_t::hook>,
        boost::intrusive::constant_time_size<true>>;

    void set_state(lookup_t& record, int state);
    void send(lookup_t& record, bool ad);
    lookup_t* find_waiting(std::uint32_t serial);
    // The lookup waiting for `serial`, if any, fails with `error`.
    void fail_waiting(std::uint32_t serial, const boost::system::error_code& error);

    std::shared_ptr<ipc_t> ipc_;
    bool ready_ = false;
    queue_t queues_[3];
    std::uint32_t next_serial_ = 1;
};

} // namespace qd::melvid
