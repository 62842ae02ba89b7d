/*
 * Owns one link to the supervisor and moves traffic both ways over it. Outgoing calls obtain the
 * link through `require_link` and send one message; what comes back arrives through the delegate
 * methods. For socket paths a filled handler slot means that a request of that kind is waiting,
 * and its answer empties the slot before the handler runs. `start` has to come first, and a link
 * error drops the link, after which sends throw.
 */
#include "core/korad_tie.h"

#include "core/config.h"

#include "framework/error.h"
#include "framework/log.h"

#include <boost/asio/local/stream_protocol.hpp>

namespace qd::korad {

tie_t::tie_t(config_t* config) : config_(config) {}

tie_t::~tie_t() { reset_link(); }

void tie_t::start(boost::asio::io_service& io_service, int fd)
{
    auto socket = std::make_shared<ipc_t::socket_type>(io_service);
    boost::system::error_code error;
    socket->assign(boost::asio::local::stream_protocol(), fd, error);
    // Thrown before `link_` is assigned, so a failed start does not install a link on a bad
    // descriptor.
    if (error)
        throw boost::system::system_error(error, "assign");
    // The delegate base is private, so the conversion has to be written here, inside the class;
    // `make_shared` has no access to it.
    link_ = std::make_shared<ipc_t>(std::move(socket), static_cast<ipc_t::delegate_t&>(*this));
    link_->start();
    send_tag(qz::QuilD2KoradMessage::GET_CONFIG_REQUEST);
}

ipc_t& tie_t::require_link()
{
    if (!link_)
        cf_throw_error(qz::EC_INVALID_STATE, "KoraD tie");
    return *link_;
}

void tie_t::reset_link() noexcept
{
    if (!link_)
        return;
    // The link is shared and can outlive this object while holding a raw pointer to it. Detaching
    // before the close means that events still to come find no delegate.
    link_->detach();
    try {
        link_->close();
    } catch (const std::exception&) {
        // The descriptor is released either way.
    }
    link_.reset();
}

void tie_t::send_tag(qz::QuilD2KoradMessage::MessageTag tag)
{
    ipc_t& link = require_link();
    qz::QuilD2KoradMessage message;
    message.set_tag(tag);
    link.send(message);
}

void tie_t::request_config() { send_tag(qz::QuilD2KoradMessage::GET_CONFIG_REQUEST); }

void tie_t::send_info(std::uint32_t revision, const qz::QuilDAppInfo& info)
{
    ipc_t& link = require_link();
    qz::QuilD2KoradMessage message;
    message.set_tag(qz::QuilD2KoradMessage::MY_INFO_NOTIFICATION);
    message.set_config_revision(revision);
    message.mutable_info()->CopyFrom(info);
    link.send(message);
}

void tie_t::send_stat(std::unique_ptr<qz::QuilDAppStat> stat)
{
    // Obtained before `release`: if this throws, `stat` still owns the object and frees it. After
    // `release` the message owns it.
    ipc_t& link = require_link();
    qz::QuilD2KoradMessage message;
    message.set_tag(qz::QuilD2KoradMessage::MY_STAT_NOTIFICATION);
    message.set_allocated_stat(stat.release());
    link.send(message);
}

void tie_t::send_incident(std::unique_ptr<qz::NetIncident> incident)
{
    ipc_t& link = require_link();
    qz::QuilD2KoradMessage message;
    message.set_tag(qz::QuilD2KoradMessage::MY_INCIDENTS_NOTIFICATION);
    // `AddAllocated` takes over the released object and the field is repeated, so one notification
    // carries a list of one incident.
    message.mutable_incident()->AddAllocated(incident.release());
    link.send(message);
}

void tie_t::request_socket(socket_path_handler_t& slot, socket_path_handler_t handler,
                           qz::QuilD2KoradMessage::MessageTag tag, const char* busy_text)
{
    // Comes before the slot test, so a missing link is reported as such even while an old request
    // still fills the slot.
    require_link();
    if (slot)
        cf_throw_error(qz::EC_INVALID_STATE, busy_text);
    // Stored before the send, so the handler is in place by the time an answer can arrive. If the
    // send throws, the slot is emptied again; otherwise later requests of this kind would be
    // refused as busy.
    slot = std::move(handler);
    try {
        send_tag(tag);
    } catch (...) {
        slot = nullptr;
        throw;
    }
}

void tie_t::answer_socket(socket_path_handler_t& slot, const char* unasked_text, const boost::system::error_code& error,
                          const std::string& path)
{
    if (!slot)
        cf_throw_error(qz::EC_INVALID_STATE, unasked_text);
    // Moved out first, so that the handler may ask again.
    socket_path_handler_t handler = std::move(slot);
    // A moved-from `std::function` is left in an unspecified state, so it is cleared explicitly; a
    // leftover value would look like a waiting request.
    slot = nullptr;
    handler(error, error ? std::string() : path);
}

void tie_t::get_antispam_socket(socket_path_handler_t handler)
{
    request_socket(antispam_request_, std::move(handler), qz::QuilD2KoradMessage::GET_ANTISPAM_REQUEST,
                   "KoraD tie: antispam");
}

void tie_t::get_ostk_socket(socket_path_handler_t handler)
{
    request_socket(ostk_request_, std::move(handler), qz::QuilD2KoradMessage::GET_OSTK_REQUEST, "KoraD tie: ostk");
}

void tie_t::get_melvid_socket(socket_path_handler_t handler)
{
    request_socket(melvid_request_, std::move(handler), qz::QuilD2KoradMessage::GET_MELVID_REQUEST,
                   "KoraD tie: melvid");
}

void tie_t::on_antispam_socket(const boost::system::error_code& error, const std::string& path)
{
    answer_socket(antispam_request_, "KoraD tie: get antispam", error, path);
}

void tie_t::on_ostk_socket(const boost::system::error_code& error, const std::string& path)
{
    answer_socket(ostk_request_, "KoraD tie: get ostk", error, path);
}

void tie_t::on_melvid_socket(const boost::system::error_code& error, const std::string& path)
{
    answer_socket(melvid_request_, "KoraD tie: get melvid", error, path);
}

void tie_t::on_config(std::uint32_t revision, const qz::QuilDConfig& config)
{
    if (config_ != nullptr)
        config_->on_config(revision, config);
}

void tie_t::on_ipc_error(const boost::system::error_code& error)
{
    cf_log_t::log(cf_log_t::Error, "KoraD tie: ", error.message());
    // Done before the throw, so whoever catches the error already sees `has_link` return false.
    reset_link();
    cf_throw_error(qz::EC_MONITOR_IPC_ERROR, "KoraD tie");
}

} // namespace qd::korad
