/*
 * Works out how many connections a front end may hold and picks the one to give way when it is
 * full. Each list runs from longest idle to most recent because `join` and `touch` append at the
 * back, so `evict_longest_idle` need only look at the fronts, lowest class first. That holds only
 * while the times passed in never go backwards.
 */
#include "net/connection_limits.h"

#include <algorithm>
#include <sys/resource.h>

namespace qd::net::stream {

std::size_t connection_cap(std::size_t descriptors) noexcept
{
    // Guards the unsigned subtraction, which would wrap round. With 1024 descriptors, 768 are
    // shared and each front end gets 192; with 256 or fewer the floor of 8 applies.
    const std::size_t shared = descriptors > reserved_descriptors ? descriptors - reserved_descriptors : 0;
    return std::clamp(shared / front_end_count, min_connections_floor, max_connections_ceiling);
}

std::size_t default_connection_cap() noexcept
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return max_connections_ceiling;
    return connection_cap(static_cast<std::size_t>(limit.rlim_cur));
}

void idle_order_t::member_t::touch(clock_t::time_point now) noexcept { touch(now, progress_); }

void idle_order_t::member_t::touch(clock_t::time_point now, progress_t progress) noexcept
{
    // The linked test comes before `back()`, which needs a list that is not empty.
    if (now == idle_since_ && progress == progress_ && order_ && is_linked() &&
        &order_->list_of(progress).back() == this)
        return; // touched at this time already: last in its class
    idle_since_ = now;
    progress_ = progress;
    // `order_` stays set after the member leaves or the order is destroyed, so it is followed only
    // while the member is linked.
    if (order_ && is_linked()) {
        unlink();
        order_->list_of(progress).push_back(*this);
    }
}

void idle_order_t::join(member_t& member, clock_t::time_point now) noexcept
{
    // A member that is still linked must come out first, as a hook can be in one list only.
    member.unlink();
    member.order_ = this;
    member.idle_since_ = now;
    member.progress_ = progress_t::opening;
    list_of(progress_t::opening).push_back(member);
}

bool idle_order_t::empty() const noexcept
{
    for (const auto& list : classes_) {
        if (!list.empty())
            return false;
    }
    return true;
}

std::optional<idle_order_t::evicted_t>
idle_order_t::evict_longest_idle(clock_t::time_point now, std::chrono::milliseconds min_idle,
                                 std::optional<std::chrono::milliseconds> opening_min)
{
    // Carried over from class to class, so the bound covers the whole call.
    int skipped = 0;
    for (auto& members : classes_) {
        const auto minimum = &members == &list_of(progress_t::opening) ? opening_min.value_or(min_idle) : min_idle;
        bool passed_over = false;
        for (; skipped <= max_busy_skipped && !members.empty(); ++skipped) {
            member_t& oldest = members.front();
            const auto idle = now - oldest.idle_since_;
            // Members passed over were stamped `now` and moved last; meeting that stamp at the
            // front means the rest have been seen.
            if (passed_over && oldest.idle_since_ == now)
                break; // the class is busy all round: it shields nothing
            if (idle < minimum)
                return std::nullopt; // every later one is younger still, and later classes are shielded
            if (!oldest.awaits_peer()) {
                oldest.touch(now);
                passed_over = true;
                continue;
            }
            // Text and idle time are taken before `evict()`, which may close the member.
            evicted_t evicted{oldest.peer_text(), std::chrono::duration_cast<std::chrono::milliseconds>(idle)};
            oldest.unlink();
            oldest.evict();
            return evicted;
        }
        if (skipped > max_busy_skipped)
            break;
    }
    return std::nullopt;
}

} // namespace qd::net::stream
