// The seams of the MelviD client: a link that carries lookups to MelviD
// and reports answers, failures and readiness to its delegate, and the
// factory that makes links. The real link is client_ipc.h; tests put
// scripted links behind the same interfaces.
#pragma once

#include "clients/sibling_link.h"

#include <boost/asio/io_service.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qd::melvid {

// The lines of one answer, as views into the frame that carried them:
// valid during the call that hands them over, and past it for as long as
// `keep` is held when the frame is held by its own owner (a large answer,
// read off the loop), so that what reads them can go on off the loop too.
class lines_t : public std::vector<std::string_view> {
public:
    using std::vector<std::string_view>::vector;
    lines_t() = default;
    // A copy views the same bytes, but nothing keeps them for it.
    lines_t(const lines_t& other) : std::vector<std::string_view>(other) {}
    lines_t(lines_t&& other) noexcept : std::vector<std::string_view>(std::move(other)) {}
    lines_t& operator=(const lines_t& other)
    {
        std::vector<std::string_view>::operator=(other);
        return *this;
    }
    lines_t& operator=(lines_t&& other) noexcept
    {
        std::vector<std::string_view>::operator=(std::move(other));
        return *this;
    }

    // These lines with their frame, alive while the pointer is held; null
    // when they are valid only during the call that handed them over.
    std::shared_ptr<const lines_t> keep() const
    {
        std::shared_ptr<const void> owner = owner_.lock();
        return owner ? std::shared_ptr<const lines_t>(owner, this) : nullptr;
    }
    // `owner` holds this object and the frame it views, in place.
    void held_by(const std::shared_ptr<const void>& owner) noexcept { owner_ = owner; }

private:
    std::weak_ptr<const void> owner_;
};

class ipc_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // `data` is valid only during the call.
        virtual void on_lookup_response(std::uint32_t serial, const lines_t& data) = 0;
        virtual void on_lookup_error(std::uint32_t serial, const boost::system::error_code& error) = 0;
        // An answer the link would not hold (the message budget could not
        // take it); the link has logged it.
        virtual void on_lookup_refused(std::uint32_t serial, const boost::system::error_code& error) = 0;
        // The link failed (no path, no connection, a read or write error).
        virtual void on_ipc_error(const boost::system::error_code& error) = 0;
        // Lookups may be sent from now on.
        virtual void on_ready() = 0;
    };

    virtual ~ipc_t() = default;
    // Starts making the connection; the delegate is called from the I/O
    // service from then on, never after `stop`.
    virtual void start(std::weak_ptr<delegate_t> delegate) = 0;
    virtual void stop() = 0;
    virtual void lookup_ad(std::uint32_t serial, const std::string& tag) = 0;
    virtual void lookup_ldap(std::uint32_t serial, const std::string& tag) = 0;
};

// What makes the links (clients/sibling_link.h); the lookups' deadlines run
// on its io_service too.
using ipc_factory_t = clients::sibling_link_source_t<ipc_t>;

} // namespace qd::melvid
