#include "framework/budget_lease.h"

#include <atomic>
#include <utility>

namespace {

std::atomic<cf_budget_lease_t::make_share_t> installed{nullptr};
thread_local std::shared_ptr<cf_budget_lease_t::account_t> scoped;

} // namespace

void cf_budget_lease_t::install(make_share_t make) noexcept { installed.store(make, std::memory_order_release); }

template <typename Make>
void cf_budget_lease_t::take_share(Make make) noexcept
{
    try {
        share_ = make();
    } catch (...) {
        // No memory for the share itself: nothing is granted.
        broken_ = true;
    }
}

cf_budget_lease_t::cf_budget_lease_t() : cf_budget_lease_t(std::shared_ptr<account_t>()) {}

cf_budget_lease_t::cf_budget_lease_t(const std::shared_ptr<account_t>& account)
{
    const std::shared_ptr<account_t>& from = account ? account : scoped;
    if (from)
        take_share([&from] { return from->make_share(); });
    else if (const make_share_t make = installed.load(std::memory_order_acquire))
        take_share(make);
}

cf_budget_lease_t::account_scope_t::account_scope_t(std::shared_ptr<account_t> account) noexcept
    : previous_(std::exchange(scoped, std::move(account)))
{
}

cf_budget_lease_t::account_scope_t::~account_scope_t() { scoped = std::move(previous_); }

cf_budget_lease_t& cf_budget_lease_t::operator=(cf_budget_lease_t&& other) noexcept
{
    if (this != &other) {
        release();
        share_ = std::move(other.share_);
        size_ = std::exchange(other.size_, 0);
        broken_ = other.broken_;
    }
    return *this;
}

bool cf_budget_lease_t::resize(std::uint64_t bytes) noexcept
{
    if ((broken_ && bytes > 0) || (share_ && !share_->resize(bytes)))
        return false;
    size_ = bytes;
    return true;
}
