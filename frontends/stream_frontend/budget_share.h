// The message budget of the front ends is the one the parts below them
// (the rules engine, the sibling clients) lease from for what they hold
// of a message (framework/budget_lease.h). Every front-end server installs
// it when it is made; installing again changes nothing.
#pragma once

namespace qd::stream_frontend {

void lease_below_from_daemon_budget() noexcept;

} // namespace qd::stream_frontend
