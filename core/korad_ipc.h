// The framed protobuf link to KoraD over the inherited local socket.
//
// Incoming frames are parsed as `qz::Korad2QuilDMessage` and handed to the
// delegate by tag; a frame that does not parse, or lacks what its tag needs,
// throws EC_BAD_MESSAGE_FORMAT out of the read completion (a protocol
// violation by the supervisor ends the process). A read or write error is
// logged, closes the socket, and goes to the delegate's `on_ipc_error`.
#pragma once

#include "framework/ipc_link.h"

#include "korad_quild_ipc.pb.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace qd::korad {

class ipc_t final : public cf_ipc_link_t, public std::enable_shared_from_this<ipc_t> {
public:
    class delegate_t {
    public:
        virtual void on_ipc_error(const boost::system::error_code& error) = 0;
        virtual void on_config(std::uint32_t revision, const qz::QuilDConfig& config) = 0;
        virtual void on_antispam_socket(const boost::system::error_code& error, const std::string& path) = 0;
        virtual void on_ostk_socket(const boost::system::error_code& error, const std::string& path) = 0;
        virtual void on_melvid_socket(const boost::system::error_code& error, const std::string& path) = 0;

    protected:
        ~delegate_t() = default;
    };

    // `socket` is connected; nothing is read before `start`.
    ipc_t(std::shared_ptr<socket_type> socket, delegate_t& delegate);

    void start() { start_read(); }
    void send(const qz::QuilD2KoradMessage& message) { async_send_message(message); }
    // Forgets the delegate: nothing is handed on from now on.
    void detach() noexcept { delegate_ = nullptr; }

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(const boost::system::error_code& error) override;
    std::shared_ptr<cf_ipc_link_t> keep_alive() override { return shared_from_this(); }

private:
    delegate_t* delegate_;
};

} // namespace qd::korad
