// The daemon-wide budget for what peers make the front ends hold: every
// front end holds each message it receives (and the copy the rules work on)
// in memory, and the per-connection size limits alone let a few dozen
// unfinished maximal requests take gigabytes. A request takes its share as
// it holds the bytes and gives it back when its connection (or message) is
// done; a request that would pass the budget is refused the way its
// protocol says "try again later", and nothing already accepted is touched.
//
// `lease_t` is what one connection holds: `resize` grows or shrinks it
// (false, leaving it as it was, when growing would pass the budget or the
// connection's share) and the destructor gives it back. The daemon has one
// budget (`daemon_budget`); tests make their own.
//
// What is counted: the text as it arrives, once (spamd and rspamd take the
// announced length at once, as they reserve it); the envelope (milter
// macros and recipients, rspamd head lines); and, once the text is complete,
// an admission check for what checking it takes beside the text
// (`check_room`): the front end asks for that room at the end of the body
// and refuses the message when the budget cannot give it, and gives it back
// as soon as the rules engine has parsed the text, since the engine leases
// what it holds itself at its measured size (the parsed model, the converted
// text; framework/budget_lease.h), from the same connection's account.
//
// Size: `budget_fraction_denominator`-th of the host's memory (physical
// memory, or the cgroup's limit when that is lower), never less than
// `min_message_budget`. One connection's account (`account_t`: the front
// end's lease and every lease below it for that connection's message)
// holds at most `lease_share_denominator`-th of it (but always room for one
// maximal message, `min_lease_share`), so that no single connection can
// refuse everybody else's mail. A lease made of the budget alone is an
// account of its own.
//
// Threads: the counters are atomic; a lease may be released on another
// thread than the one that took it (a job on a worker that drops what it
// held), never used on two at once.
#pragma once

#include "net/burst_log.h"

#include "framework/budget_lease.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace qd::net {

// The peak bytes, beside the text itself, that checking a message takes per
// text byte, asked for once at the end of the body (see above): the MIME
// model alone takes 3.1 to 5.1 times the text for the worst shapes (many
// empty parts, many header fields, long lines, a large attachment;
// bench/mime_memory.cpp), a Latin-1 text converted for the rules about 6.6
// times in all (bench/run-fault-load).
inline constexpr std::uint64_t check_bytes_per_text_byte = 6;
constexpr std::uint64_t check_room(std::uint64_t text) noexcept { return text * check_bytes_per_text_byte; }

// An eighth of the host's memory; at least what one maximal (64 MiB)
// message takes while checked, with room for others beside it.
inline constexpr std::uint64_t budget_fraction_denominator = 8;
inline constexpr std::uint64_t min_message_budget = 768ull * 1024 * 1024;
// A quarter of the budget per connection, and at least what one maximal
// message with its envelope takes while checked.
inline constexpr std::uint64_t lease_share_denominator = 4;
inline constexpr std::uint64_t max_checked_message = 64ull * 1024 * 1024;
inline constexpr std::uint64_t min_lease_share = max_checked_message + check_room(max_checked_message) + (1u << 20);

// The host's memory as this process may use it: the lower of the physical
// memory and the cgroup's limit (cgroup v2 memory.max, v1
// memory.limit_in_bytes); 0 when neither can be read.
std::uint64_t host_memory_bytes() noexcept;
// The budget for a host of `memory` bytes (0: unknown).
std::uint64_t message_budget_for(std::uint64_t memory) noexcept;

class message_budget_t {
public:
    // One lease holds at most limit / `share_denominator`, or `min_share`
    // when that is more (never more than the limit).
    explicit message_budget_t(std::uint64_t limit, std::uint64_t share_denominator = 1, std::uint64_t min_share = 0)
        : limit_(limit), share_denominator_(share_denominator < 1 ? 1 : share_denominator), min_share_(min_share)
    {
    }
    message_budget_t(const message_budget_t&) = delete;
    message_budget_t& operator=(const message_budget_t&) = delete;

    std::uint64_t limit() const noexcept { return limit_.load(std::memory_order_relaxed); }
    std::uint64_t in_use() const noexcept { return in_use_.load(std::memory_order_relaxed); }
    // The most one account may hold.
    std::uint64_t lease_cap() const noexcept
    {
        const std::uint64_t limit = this->limit();
        const std::uint64_t share = limit / share_denominator_;
        return share > min_share_ ? share : (min_share_ < limit ? min_share_ : limit);
    }
    void set_limit(std::uint64_t limit) noexcept { limit_.store(limit, std::memory_order_relaxed); }
    // Logs a refused request of `bytes` for `who` (a front end's name, and
    // the peer when known), once per burst.
    void log_refusal(std::string_view who, std::uint64_t bytes);

    // One connection's share: its leases together hold at most
    // `lease_cap()`. Leases below the front end (framework/budget_lease.h)
    // are made from it with `make_share`; it lives as long as any lease.
    class account_t final : public cf_budget_lease_t::account_t, public std::enable_shared_from_this<account_t> {
    public:
        explicit account_t(message_budget_t& budget) : budget_(budget) {}
        message_budget_t& budget() const noexcept { return budget_; }
        std::uint64_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
        std::unique_ptr<cf_budget_lease_t::share_t> make_share() override;

        bool take(std::uint64_t more) noexcept;
        void give_back(std::uint64_t less) noexcept;

    private:
        message_budget_t& budget_;
        std::atomic<std::uint64_t> held_{0};
    };

    class lease_t {
    public:
        lease_t() = default;
        // A lease that is an account of its own.
        explicit lease_t(message_budget_t& budget) : account_(std::make_shared<account_t>(budget)) {}
        explicit lease_t(std::shared_ptr<account_t> account) : account_(std::move(account)) {}
        lease_t(lease_t&& other) noexcept;
        lease_t& operator=(lease_t&& other) noexcept;
        ~lease_t() { release(); }

        bool resize(std::uint64_t bytes) noexcept;
        // resize(size() + bytes).
        bool grow(std::uint64_t bytes) noexcept;
        void release() noexcept;
        std::uint64_t size() const noexcept { return size_; }
        // What this lease counts against (nullptr for a default one).
        const std::shared_ptr<account_t>& account() const noexcept { return account_; }

    private:
        std::shared_ptr<account_t> account_;
        std::uint64_t size_ = 0;
    };

private:
    bool take(std::uint64_t more) noexcept;
    void give_back(std::uint64_t less) noexcept;

    std::atomic<std::uint64_t> limit_;
    const std::uint64_t share_denominator_;
    const std::uint64_t min_share_;
    std::atomic<std::uint64_t> in_use_{0};
    std::mutex log_mutex_;
    stream::burst_log_t refusals_{cf_log_t::Warning};
};

// The one budget of the daemon's front ends, sized for the host at its
// first use.
message_budget_t& daemon_budget() noexcept;

} // namespace qd::net
