#include "frontends/stream_frontend/budget_share.h"

#include "framework/budget_lease.h"
#include "net/message_budget.h"

#include <memory>

namespace qd::stream_frontend {

namespace {

// A lease of the budget alone, an account of its own (a part below the
// front ends that leases for no connection in particular).
std::unique_ptr<cf_budget_lease_t::share_t> make_daemon_share()
{
    return std::make_shared<net::message_budget_t::account_t>(net::daemon_budget())->make_share();
}

} // namespace

void lease_below_from_daemon_budget() noexcept { cf_budget_lease_t::install(&make_daemon_share); }

} // namespace qd::stream_frontend
