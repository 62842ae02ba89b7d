// rspamd client; see client.h. The shared client is compiled here once.
#include "frontends/rspamd/client.h"

#include "framework/log.h"

#include <utility>

namespace qd::request_head {
// Turns the endpoint's envelope callbacks into fields of the rules task; a repeated address, HELO
// or sender replaces the earlier value, while recipients accumulate.
template class rules_client_t<rspamd::client_t, rspamd::client_traits_t>;
}

namespace qd::rspamd {

// qd::rspamd::ipc_t::delegate_t

void client_t::on_address(const std::string& address)
{
    request().log(cf_log_t::Debug, "address: ", address);
    qz::IPSocket socket;
    socket.set_address(address);
    socket.set_port(0);
    request().task().client_address = std::move(socket);
}

void client_t::on_helo(const std::string& helo)
{
    request().log(cf_log_t::Debug, "helo: ", helo);
    request().task().helo = helo;
}

void client_t::on_from(const std::string& from)
{
    request().log(cf_log_t::Debug, "from: ", from);
    request().task().mail_from = from;
}

void client_t::on_rcpt(const std::string& rcpt)
{
    request().log(cf_log_t::Debug, "rcpt: ", rcpt);
    auto& task = request().task();
    // The list stays unset until the first recipient, so it must be created before the dereference
    // below; a second call finds it set and appends, leaving two entries.
    if (!task.rcpt_to)
        task.rcpt_to.emplace();
    task.rcpt_to->Add()->assign(rcpt);
}

} // namespace qd::rspamd
