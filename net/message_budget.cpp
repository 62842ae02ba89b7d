/*
 * Sizes a memory budget from the host and counts what is held against it with atomics. A growing
 * lease asks its account, which reserves the bytes under its own cap first and then in the whole
 * budget; shrinking and release return them to both. Shares made for the code below wrap a lease
 * on the same account, so their bytes count towards the same cap.
 */
#include "net/message_budget.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>

namespace qd::net {

namespace {

// The number in a cgroup limit file; 0 for "max", a missing file or
// anything else.
std::uint64_t limit_in(const char* path) noexcept
{
    try {
        std::ifstream file(path);
        std::string text;
        // UINT64_MAX has 20 digits, so longer text cannot fit; a 20-digit number above it makes
        // `stoull` throw and ends as 0 too. The digit check also stops a minus sign, which
        // `stoull` would accept and wrap.
        if (!(file >> text) || text.empty() || text.size() > 20 ||
            text.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        return std::stoull(text);
    } catch (...) {
        return 0;
    }
}

} // namespace

std::uint64_t host_memory_bytes() noexcept
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    std::uint64_t memory = pages > 0 && page_size > 0 ? std::uint64_t(pages) * std::uint64_t(page_size) : 0;
    for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
        const std::uint64_t limit = limit_in(path);
        // A limit wins only when it is lower: 8 GiB of physical memory under a 2 GiB limit gives 2
        // GiB. When the physical size is unknown, the first limit found is taken.
        if (limit > 0 && (memory == 0 || limit < memory))
            memory = limit;
    }
    return memory;
}

std::uint64_t message_budget_for(std::uint64_t memory) noexcept
{
    // 64 GiB gives 8 GiB; 4 GiB would give 512 MiB and is raised to the 768 MiB minimum, as is an
    // unknown size of 0.
    return std::max(memory / budget_fraction_denominator, min_message_budget);
}

namespace {

// A lease below the front ends on a connection's account.
class account_share_t final : public cf_budget_lease_t::share_t {
public:
    explicit account_share_t(std::shared_ptr<message_budget_t::account_t> account) : lease_(std::move(account)) {}
    bool resize(std::uint64_t bytes) noexcept override { return lease_.resize(bytes); }
    std::uint64_t budget_limit() const noexcept override { return lease_.account()->budget().limit(); }
    std::uint64_t budget_in_use() const noexcept override { return lease_.account()->budget().in_use(); }
    std::uint64_t share_cap() const noexcept override { return lease_.account()->budget().lease_cap(); }

private:
    message_budget_t::lease_t lease_;
};

} // namespace

std::unique_ptr<cf_budget_lease_t::share_t> message_budget_t::account_t::make_share()
{
    // Needs the account to be owned by a `shared_ptr`; otherwise `shared_from_this` throws.
    return std::make_unique<account_share_t>(shared_from_this());
}

bool message_budget_t::account_t::take(std::uint64_t more) noexcept
{
    const std::uint64_t cap = budget_.lease_cap();
    std::uint64_t held = held_.load(std::memory_order_relaxed);
    do {
        // Compared by subtraction so that no sum can overflow: with a cap of 100 and 90 held, 10
        // more passes (90 > 90 is false) and 11 is refused (90 > 89). A failed exchange reloads
        // `held`, and the check runs again on the new value.
        if (more > cap || held > cap - more)
            return false;
    } while (!held_.compare_exchange_weak(held, held + more, std::memory_order_relaxed));
    if (budget_.take(more))
        return true;
    // The budget refused, so the account's reservation is undone; otherwise it would stay charged
    // for bytes that no lease holds.
    held_.fetch_sub(more, std::memory_order_relaxed);
    return false;
}

void message_budget_t::account_t::give_back(std::uint64_t less) noexcept
{
    held_.fetch_sub(less, std::memory_order_relaxed);
    budget_.give_back(less);
}

// The source is left with size 0 and no account, so its destructor gives nothing back a second
// time.
message_budget_t::lease_t::lease_t(lease_t&& other) noexcept
    : account_(std::move(other.account_)), size_(std::exchange(other.size_, 0))
{
}

message_budget_t::lease_t& message_budget_t::lease_t::operator=(lease_t&& other) noexcept
{
    if (this != &other) {
        // The bytes held so far must go back to the old account before its pointer is overwritten.
        release();
        account_ = std::move(other.account_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

bool message_budget_t::lease_t::resize(std::uint64_t bytes) noexcept
{
    // A default-made or moved-from lease grants any size, and `size_` stays 0 because nothing is
    // counted.
    if (!account_)
        return true;
    if (bytes > size_) {
        if (!account_->take(bytes - size_))
            return false;
    } else if (bytes < size_) {
        account_->give_back(size_ - bytes);
    }
    size_ = bytes;
    return true;
}

bool message_budget_t::lease_t::grow(std::uint64_t bytes) noexcept
{
    // A wrapped sum would look like a small size, so `resize` would shrink the lease and report
    // success.
    return bytes <= UINT64_MAX - size_ && resize(size_ + bytes);
}

void message_budget_t::lease_t::release() noexcept
{
    // The account is kept, so the lease can be resized again afterwards.
    if (account_)
        account_->give_back(size_);
    size_ = 0;
}

bool message_budget_t::take(std::uint64_t more) noexcept
{
    // Read once, so that the whole loop works with one limit. After `set_limit` goes below what is
    // in use, growth is refused until enough has been given back.
    const std::uint64_t limit = this->limit();
    std::uint64_t used = in_use_.load(std::memory_order_relaxed);
    do {
        if (more > limit || used > limit - more)
            return false;
    } while (!in_use_.compare_exchange_weak(used, used + more, std::memory_order_relaxed));
    return true;
}

void message_budget_t::give_back(std::uint64_t less) noexcept { in_use_.fetch_sub(less, std::memory_order_relaxed); }

void message_budget_t::log_refusal(std::string_view who, std::uint64_t bytes)
{
    const std::lock_guard lock(log_mutex_);
    refusals_.note(std::string(who) + ": message budget of " + std::to_string(limit()) + " bytes reached (" +
                   std::to_string(in_use()) + " in flight, at most " + std::to_string(lease_cap()) +
                   " per connection), refusing a message of " + std::to_string(bytes) + " bytes");
}

message_budget_t& daemon_budget() noexcept
{
    // Host memory is read once, at the first call; a cgroup limit changed later does not alter
    // this budget.
    static message_budget_t budget(message_budget_for(host_memory_bytes()), lease_share_denominator, min_lease_share);
    return budget;
}

} // namespace qd::net
