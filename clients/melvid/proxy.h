// The lookups of the rules engine reach MelviD through the proxy: it keeps
// one current client, makes a new one (with a new link) when there is none
// or the current one has failed, and holds a node for every live request
// handle. A failed client lives on while a lookup of it is still held.
//
// `request_t` is the handle a lookup condition holds: destroying it
// withdraws its lookup, whose callback then never runs. A lookup not
// answered within its time-out is withdrawn at its client (a late answer
// is dropped) and fails with ETIMEDOUT, with one Warning line; one still
// queued there because its link never came up takes every lookup queued
// with it along (the link is given up, as when it is not up within its
// link-up time: clients/sibling_link.h). After `stop`
// (daemon shutdown) every lookup is withdrawn without callback and links
// still waiting for MelviD's path are never answered.
//
// Making a client asks KoraD for MelviD's path; a refusal by the KoraD tie
// (no link) is thrown to the caller of `lookup_ad` / `lookup_ldap`.
#pragma once

#include "clients/melvid/client.h"
#include "clients/sibling_request.h"

#include <boost/asio/steady_timer.hpp>

#include <boost/optional.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <string>

namespace qd::melvid {

class proxy_t {
public:
    struct entry_t {
        entry_t(std::shared_ptr<client_t> c, boost::asio::io_service& io_service)
            : client(std::move(c)), deadline(io_service)
        {
        }
        // Cancels the record at its client before it goes.
        ~entry_t() { client->cancel(record); }
        entry_t(const entry_t&) = delete;
        entry_t& operator=(const entry_t&) = delete;

        std::shared_ptr<client_t> client;
        client_t::lookup_t record;
        boost::asio::steady_timer deadline;
        // Lives as long as this entry: what the deadline's handler checks.
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    };
    using node_t = boost::optional<entry_t>;
    using pending_t = std::list<node_t>;

    explicit proxy_t(std::shared_ptr<ipc_factory_t> factory);
    ~proxy_t();
    proxy_t(const proxy_t&) = delete;
    proxy_t& operator=(const proxy_t&) = delete;

    std::shared_ptr<client_t> get_client();
    void lookup_ad(pending_t::iterator node, const std::string& tag, client_t::callback_t callback,
                   std::chrono::milliseconds timeout = clients::default_request_timeout);
    void lookup_ldap(pending_t::iterator node, const std::string& tag, client_t::callback_t callback,
                     std::chrono::milliseconds timeout = clients::default_request_timeout);
    void forget(pending_t::iterator node);
    void stop();

    pending_t::iterator add_node();
    // Where the links run and answers arrive.
    boost::asio::io_service& io_service() { return factory_->io_service(); }
    std::size_t pending_count() const noexcept { return pending_.size(); }
    bool stopped() const noexcept { return stopped_; }

private:
    void lookup(pending_t::iterator node, bool ad, const std::string& tag, client_t::callback_t callback,
                std::chrono::milliseconds timeout);
    static void on_deadline(entry_t& entry, std::chrono::milliseconds timeout);

    pending_t pending_;
    std::shared_ptr<ipc_factory_t> factory_;
    std::shared_ptr<client_t> client_;
    bool stopped_ = false;
};

class request_t {
public:
    explicit request_t(std::shared_ptr<proxy_t> proxy);
    ~request_t();
    request_t(const request_t&) = delete;
    request_t& operator=(const request_t&) = delete;

    // A new lookup on this handle replaces (withdraws) the previous one.
    void lookup_ad(const std::string& tag, client_t::callback_t callback,
                   std::chrono::milliseconds timeout = clients::default_request_timeout);
    void lookup_ldap(const std::string& tag, client_t::callback_t callback,
                     std::chrono::milliseconds timeout = clients::default_request_timeout);

private:
    std::shared_ptr<proxy_t> proxy_;
    proxy_t::pending_t::iterator node_;
};

} // namespace qd::melvid
