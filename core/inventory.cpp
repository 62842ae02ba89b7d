#include "core/inventory.h"

#include "framework/error.h"
#include "framework/ipc_link.h"
#include "framework/log.h"

#include "korad_quild_ipc.pb.h"

#include <csignal>

namespace qd {

// Stand-in for the KoraD tie: owns the inherited socket, asks for the
// configuration, and treats the loss of the link as fatal.
class monitor_link_t final : public cf_ipc_link_t, public std::enable_shared_from_this<monitor_link_t> {
public:
    monitor_link_t(boost::asio::io_service& io_service, int fd)
    {
        socket_ = std::make_shared<socket_type>(io_service);
        boost::system::error_code error;
        socket_->assign(boost::asio::local::stream_protocol(), fd, error);
        if (error)
            throw boost::system::system_error(error, "assign");
    }

    void start()
    {
        start_read();
        qz::QuilD2KoradMessage request;
        request.set_tag(qz::QuilD2KoradMessage::GET_CONFIG_REQUEST);
        async_send_message(request);
    }

    void request_config()
    {
        qz::QuilD2KoradMessage request;
        request.set_tag(qz::QuilD2KoradMessage::GET_CONFIG_REQUEST);
        async_send_message(request);
    }

    void stop()
    {
        boost::system::error_code ignored;
        if (socket_)
            socket_->close(ignored);
    }

protected:
    // cf_ipc_link_t
    void on_message(google::protobuf::io::ZeroCopyInputStream&) override {}
    void on_error(const boost::system::error_code& error) override
    {
        cf_throw_error(qz::EC_MONITOR_IPC_ERROR, "KoraD tie");
    }
    std::shared_ptr<cf_ipc_link_t> keep_alive() override { return shared_from_this(); }
};

inventory_t::inventory_t(int fd) : sighup_(io_service_, SIGHUP), sigterm_(io_service_, SIGTERM)
{
    std::signal(SIGPIPE, SIG_IGN);
    tie_ = std::make_shared<monitor_link_t>(io_service_, fd);
    tie_->start();
    sighup_.async_wait([this](const boost::system::error_code& e, int s) { on_sighup(e, s); });
    sigterm_.async_wait([this](const boost::system::error_code& e, int s) { on_sigterm(e, s); });
}

inventory_t::~inventory_t()
{
    shutdown_signal();
    tie_->stop();
}

void inventory_t::run()
{
    boost::system::error_code error;
    io_service_.run(error);
    if (error)
        throw boost::system::system_error(error, "run");
}

void inventory_t::on_sighup(const boost::system::error_code& error, int)
{
    if (error)
        return;
    cf_log_t::log(cf_log_t::Notice, "SIGHUP received, config will be ordered from KoraD");
    tie_->request_config();
    sighup_.async_wait([this](const boost::system::error_code& e, int s) { on_sighup(e, s); });
}

void inventory_t::on_sigterm(const boost::system::error_code& error, int)
{
    if (error)
        return;
    cf_log_t::log(cf_log_t::Notice, "Termination signal received, exiting...");
    throw qz::EC_APP_TERMINATED;
}

} // namespace qd
