#include "frontends/stream_frontend/budget_share.h"

#include "framework/budget_lease.h"
#include "net/message_budget.h"

#include <memory>

namespace qd::stream_frontend {

namespace {

class daemon_share_t final : public cf_budget_lease_t::share_t {
public:
    bool resize(std::uint64_t bytes) noexcept override { return lease_.resize(bytes); }

private:
    net::message_budget_t::lease_t lease_{net::daemon_budget()};
};

std::unique_ptr<cf_budget_lease_t::share_t> make_daemon_share() { return std::make_unique<daemon_share_t>(); }

} // namespace

void lease_below_from_daemon_budget() noexcept { cf_budget_lease_t::install(&make_daemon_share); }

} // namespace qd::stream_frontend
