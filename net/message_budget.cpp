#include "net/message_budget.h"

#include <string>
#include <utility>

namespace qd::net {

message_budget_t::lease_t::lease_t(lease_t&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), size_(std::exchange(other.size_, 0))
{
}

message_budget_t::lease_t& message_budget_t::lease_t::operator=(lease_t&& other) noexcept
{
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

bool message_budget_t::lease_t::resize(std::uint64_t bytes) noexcept
{
    if (!budget_)
        return true;
    if (bytes > size_) {
        const std::uint64_t more = bytes - size_;
        if (more > budget_->limit_ || budget_->in_use_ > budget_->limit_ - more)
            return false;
        budget_->in_use_ += more;
    } else {
        budget_->in_use_ -= size_ - bytes;
    }
    size_ = bytes;
    return true;
}

void message_budget_t::lease_t::release() noexcept
{
    if (budget_)
        budget_->in_use_ -= size_;
    size_ = 0;
}

void message_budget_t::log_refusal(const char* who, std::uint64_t bytes)
{
    refusals_.note(std::string(who) + ": message budget of " + std::to_string(limit_) + " bytes reached (" +
                   std::to_string(in_use_) + " in flight), refusing a message of " + std::to_string(bytes) + " bytes");
}

message_budget_t& daemon_budget() noexcept
{
    static message_budget_t budget;
    return budget;
}

} // namespace qd::net
