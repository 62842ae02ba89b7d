// For tests of what leases the message budget: a budget of `limit` bytes
// for cf_budget_lease_t, counting in `held` what its leases hold, and
// accounts of a share of their own within it.
#pragma once

#include "framework/budget_lease.h"

#include <cstdint>
#include <memory>

namespace qd::test_budget {

inline std::uint64_t held = 0;
inline std::uint64_t limit = 0;

// One holder's share: `cap` bytes across its leases.
struct account_t final : cf_budget_lease_t::account_t {
    explicit account_t(std::uint64_t cap) : cap(cap) {}
    std::unique_ptr<cf_budget_lease_t::share_t> make_share() override;

    const std::uint64_t cap;
    std::uint64_t held = 0;
};

struct share_t final : cf_budget_lease_t::share_t {
    explicit share_t(account_t* account = nullptr) : account(account) {}
    ~share_t() override { resize(0); }
    bool resize(std::uint64_t bytes) noexcept override
    {
        if (bytes > size) {
            const std::uint64_t more = bytes - size;
            if (more > test_budget::limit - held || (account && more > account->cap - account->held))
                return false;
        }
        held = held - size + bytes;
        if (account)
            account->held = account->held - size + bytes;
        size = bytes;
        return true;
    }
    std::uint64_t budget_limit() const noexcept override { return test_budget::limit; }
    std::uint64_t budget_in_use() const noexcept override { return held; }
    std::uint64_t share_cap() const noexcept override { return account ? account->cap : test_budget::limit; }

    account_t* account;
    std::uint64_t size = 0;
};

inline std::unique_ptr<cf_budget_lease_t::share_t> account_t::make_share() { return std::make_unique<share_t>(this); }

inline std::unique_ptr<cf_budget_lease_t::share_t> make_share() { return std::make_unique<share_t>(); }

// Installs a budget of `bytes` with nothing held.
inline void install(std::uint64_t bytes)
{
    held = 0;
    limit = bytes;
    cf_budget_lease_t::install(&make_share);
}

} // namespace qd::test_budget
