/*
 * Ties a lease at construction to a source for its share, or to none, and swaps that source for
 * the share itself in share(). resize() hands the share the new total, not the difference. The
 * installed function is an atomic seen by all threads, while the scoped account belongs to one
 * thread.
 */
#include "framework/budget_lease.h"

#include <atomic>
#include <utility>

namespace {

std::atomic<cf_budget_lease_t::make_share_t> installed{nullptr};
thread_local std::shared_ptr<cf_budget_lease_t::account_t> scoped;

} // namespace

void cf_budget_lease_t::install(make_share_t make) noexcept { installed.store(make, std::memory_order_release); }

cf_budget_lease_t::cf_budget_lease_t() : cf_budget_lease_t(std::shared_ptr<account_t>()) {}

cf_budget_lease_t::cf_budget_lease_t(const std::shared_ptr<account_t>& account) : account_(account ? account : scoped)
{
    if (!account_)
        make_ = installed.load(std::memory_order_acquire);
}

cf_budget_lease_t::cf_budget_lease_t(cf_budget_lease_t&& other) noexcept
    : share_(std::move(other.share_)), account_(std::move(other.account_)), make_(std::exchange(other.make_, nullptr)),
      size_(std::exchange(other.size_, 0)), broken_(other.broken_)
{
}

cf_budget_lease_t::share_t* cf_budget_lease_t::share() const noexcept
{
    if (!share_ && (account_ || make_)) {
        try {
            share_ = account_ ? account_->make_share() : make_();
        } catch (...) {
            // No memory for the share itself: nothing is granted.
            broken_ = true;
        }
        // The source is dropped after a failure too, so making the share is tried once; broken_
        // then tells this lease from one without a budget, which is granted everything.
        account_.reset();
        make_ = nullptr;
    }
    return share_.get();
}

cf_budget_lease_t::account_scope_t::account_scope_t(std::shared_ptr<account_t> account) noexcept
    : previous_(std::exchange(scoped, std::move(account)))
{
}

// Scopes on one thread must end in the reverse order of their making, or an outdated account is
// put back.
cf_budget_lease_t::account_scope_t::~account_scope_t() { scoped = std::move(previous_); }

cf_budget_lease_t& cf_budget_lease_t::operator=(cf_budget_lease_t&& other) noexcept
{
    if (this != &other) {
        // Gives back the bytes while the old share is still in place.
        release();
        share_ = std::move(other.share_);
        account_ = std::move(other.account_);
        make_ = std::exchange(other.make_, nullptr);
        size_ = std::exchange(other.size_, 0);
        broken_ = other.broken_;
    }
    return *this;
}

bool cf_budget_lease_t::resize(std::uint64_t bytes) noexcept
{
    // Giving back needs no share where none was made.
    share_t* const share = bytes > 0 ? this->share() : share_.get();
    // A broken lease still accepts 0, and a refusal leaves size_ untouched.
    if ((broken_ && bytes > 0) || (share && !share->resize(bytes)))
        return false;
    size_ = bytes;
    return true;
}
