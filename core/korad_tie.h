// The daemon's only channel to its supervisor KoraD.
//
// `start` takes over the inherited, connected socket, starts reading and
// asks for the configuration; every GET_CONFIG_RESPONSE goes to
// `qd::config_t::on_config`. The socket paths of Ostrel, MelviD and ULM are
// asked for with one pending request per kind: a second request of a kind
// while one waits throws EC_INVALID_STATE "KoraD tie: <kind>" (callers share
// one request among their waiters), and an answer nobody waits for throws
// EC_INVALID_STATE "KoraD tie: get <kind>". Every operation needs the link:
// without it, EC_INVALID_STATE "KoraD tie". Losing the link logs and throws
// EC_MONITOR_IPC_ERROR "KoraD tie" (exit status 1); there is no reconnection.
#pragma once

#include "core/korad_ipc.h"

#include "quild_appinfo.pb.h"
#include "quild_appstat.pb.h"
#include "incident.pb.h"

#include <boost/asio/io_service.hpp>

#include <functional>
#include <memory>
#include <string>

namespace qd {
class config_t;
}

namespace qd::korad {

class tie_t final : private ipc_t::delegate_t {
public:
    // Called once with success and the path, or an error code of the
    // "qz.Error" category and an empty path.
    using socket_path_handler_t = std::function<void(const boost::system::error_code&, const std::string&)>;

    // `config` receives the configurations; it may be null for a tie that
    // is only used to send.
    explicit tie_t(config_t* config);
    ~tie_t();
    tie_t(const tie_t&) = delete;
    tie_t& operator=(const tie_t&) = delete;

    // Assigns `fd` to a local stream socket (failure: system error
    // "assign"), starts reading and sends GET_CONFIG_REQUEST.
    void start(boost::asio::io_service& io_service, int fd);

    void request_config();
    void send_info(std::uint32_t revision, const qz::QuilDAppInfo& info);
    void send_stat(std::unique_ptr<qz::QuilDAppStat> stat);
    void send_incident(std::unique_ptr<qz::NetIncident> incident);

    void get_antispam_socket(socket_path_handler_t handler);
    void get_ostk_socket(socket_path_handler_t handler);
    void get_melvid_socket(socket_path_handler_t handler);

    bool has_link() const noexcept { return link_ != nullptr; }

private:
    // ipc_t::delegate_t
    void on_ipc_error(const boost::system::error_code& error) override;
    void on_config(std::uint32_t revision, const qz::QuilDConfig& config) override;
    void on_antispam_socket(const boost::system::error_code& error, const std::string& path) override;
    void on_ostk_socket(const boost::system::error_code& error, const std::string& path) override;
    void on_melvid_socket(const boost::system::error_code& error, const std::string& path) override;

    ipc_t& require_link();
    void reset_link() noexcept;
    void send_tag(qz::QuilD2KoradMessage::MessageTag tag);
    void request_socket(socket_path_handler_t& slot, socket_path_handler_t handler,
                        qz::QuilD2KoradMessage::MessageTag tag, const char* busy_text);
    static void answer_socket(socket_path_handler_t& slot, const char* unasked_text,
                              const boost::system::error_code& error, const std::string& path);

    config_t* config_;
    std::shared_ptr<ipc_t> link_;
    socket_path_handler_t antispam_request_;
    socket_path_handler_t ostk_request_;
    socket_path_handler_t melvid_request_;
};

} // namespace qd::korad
