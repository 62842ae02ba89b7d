// The daemon-wide budget for message bytes in flight: every front end holds
// each message it receives (and the copy the rules work on) in memory, and
// the per-connection size limits alone let a few dozen unfinished maximal
// requests take gigabytes. A request takes its share before it is read into
// memory and gives it back when its connection (or message) is done; a
// request that would pass the budget is refused the way its protocol says
// "try again later", and nothing already accepted is touched.
//
// `lease_t` is a share held by one request: `resize` grows or shrinks it
// (false, leaving it as it was, when growing would pass the budget) and the
// destructor gives it back. The daemon has one budget (`daemon_budget`), used
// on the event loop's thread; tests make their own.
//
// The budget counts message bytes, but what it bounds is resident memory:
// checking a message costs a multiple of its size (the text, the parsed
// tree with its decoded bodies and converted charsets, the processed text),
// and a message admitted while it is received must not find that memory
// missing later. So each message byte stands for
// `resident_bytes_per_message_byte` resident bytes, leased up front: the
// daemon's budget admits `resident_budget` / that factor message bytes, and
// its peak resident size stays within `resident_budget` plus a fixed
// overhead however many messages arrive at once.
#pragma once

#include "net/burst_log.h"

#include <cstdint>

namespace qd::net {

// The resident memory that messages in flight may take.
inline constexpr std::uint64_t resident_budget = 512ull * 1024 * 1024;
// The peak resident bytes per message byte while a message is checked: the
// MIME model alone takes 3.1 to 5.1 times the text for the worst shapes
// (many empty parts, many header fields, long lines, a large attachment;
// bench/mime_memory.cpp), a Latin-1 text converted for the rules about 6.6
// times (bench/run-fault-load), and room is left above that.
inline constexpr std::uint64_t resident_bytes_per_message_byte = 8;
// One maximal (64 MiB) message, or hundreds of ordinary ones.
inline constexpr std::uint64_t default_message_budget = resident_budget / resident_bytes_per_message_byte;

class message_budget_t {
public:
    explicit message_budget_t(std::uint64_t limit = default_message_budget) : limit_(limit) {}
    message_budget_t(const message_budget_t&) = delete;
    message_budget_t& operator=(const message_budget_t&) = delete;

    std::uint64_t limit() const noexcept { return limit_; }
    std::uint64_t in_use() const noexcept { return in_use_; }
    void set_limit(std::uint64_t limit) noexcept { limit_ = limit; }
    // Logs a refused request of `bytes` for `who` (a front end's name),
    // once per burst.
    void log_refusal(const char* who, std::uint64_t bytes);

    class lease_t {
    public:
        lease_t() = default;
        explicit lease_t(message_budget_t& budget) : budget_(&budget) {}
        lease_t(lease_t&& other) noexcept;
        lease_t& operator=(lease_t&& other) noexcept;
        ~lease_t() { release(); }

        bool resize(std::uint64_t bytes) noexcept;
        void release() noexcept;
        std::uint64_t size() const noexcept { return size_; }

    private:
        message_budget_t* budget_ = nullptr;
        std::uint64_t size_ = 0;
    };

private:
    std::uint64_t limit_;
    std::uint64_t in_use_ = 0;
    stream::burst_log_t refusals_{cf_log_t::Warning};
};

// The one budget of the daemon's front ends.
message_budget_t& daemon_budget() noexcept;

} // namespace qd::net
