// For tests of what leases the message budget: a budget of `limit` bytes
// for cf_budget_lease_t, counting in `held` what its leases hold.
#pragma once

#include "framework/budget_lease.h"

#include <cstdint>
#include <memory>

namespace qd::test_budget {

inline std::uint64_t held = 0;
inline std::uint64_t limit = 0;

struct share_t final : cf_budget_lease_t::share_t {
    std::uint64_t size = 0;
    ~share_t() override { held -= size; }
    bool resize(std::uint64_t bytes) noexcept override
    {
        if (bytes > size && bytes - size > limit - held)
            return false;
        held = held - size + bytes;
        size = bytes;
        return true;
    }
};

inline std::unique_ptr<cf_budget_lease_t::share_t> make_share() { return std::make_unique<share_t>(); }

// Installs a budget of `bytes` with nothing held.
inline void install(std::uint64_t bytes)
{
    held = 0;
    limit = bytes;
    cf_budget_lease_t::install(&make_share);
}

} // namespace qd::test_budget
