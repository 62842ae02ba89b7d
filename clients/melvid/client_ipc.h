// The link to MelviD: one framed `mq` protobuf link over a local stream
// socket whose path is asked of KoraD when the link starts (links waiting
// at the same time share one request), and the factory that makes links.
//
// Replies are parsed as `mq::ServerMessage`. A reply with `error` fails
// its lookup with the error's code (category "qz.Error"; code 0, which
// would read as success, as EC_PROTOCOL_VIOLATION); a
// LOOKUP_RESPONSE hands its lines on. Protocol violations end the daemon:
// a frame that does not parse throws EC_BAD_MESSAGE_FORMAT "MelviD IPC", a
// reply without `serial` EC_BAD_MESSAGE_FORMAT, any other reply kind
// EC_MONITOR_IPC_ERROR "MelviD IPC", out of the I/O service. Frames are
// bounded by the link's limit (64 MiB). After `stop` the delegate hears
// nothing more.
#pragma once

#include "clients/melvid/ipc.h"
#include "clients/sibling_link.h"

#include <memory>
#include <string>

namespace qd::melvid {

using clients::ask_path_t;
using clients::get_path_t;
using clients::path_handler_t;

// Where the MelviD link differs from the Ostrel one (clients/sibling_link.h).
struct link_traits_t {
    static constexpr bool fails_once = false;
    static constexpr bool held_while_connecting = true;
    static constexpr bool no_sigpipe = true;
    static constexpr const char* ask_failure = nullptr;
};

class client_ipc_t final : public clients::sibling_link_t<ipc_t, link_traits_t> {
public:
    using sibling_link_t::sibling_link_t;

    // ipc_t
    void lookup_ad(std::uint32_t serial, const std::string& tag) override;
    void lookup_ldap(std::uint32_t serial, const std::string& tag) override;

private:
    // cf_ipc_link_t
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;

    void send_lookup(std::uint32_t serial, bool ad, const std::string& tag);
};

using client_ipc_factory_t = clients::sibling_link_factory_t<client_ipc_t, ipc_factory_t, link_traits_t>;

} // namespace qd::melvid
