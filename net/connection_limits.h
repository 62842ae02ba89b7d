// Bounds on the connections of one front end, so that peers that connect
// and then send nothing (or send slowly) cannot take every descriptor of the
// daemon: a cap on concurrent connections per front end, and an idle
// time-out after which a connection that the daemon waits on is closed.
//
// The cap comes from the descriptor limit (raised to its hard limit at
// start, see framework/process.h): `reserved_descriptors` are kept for the
// links to the supervisor and the siblings, the log, DNS and files, the rest
// is shared by the four front ends, and no front end takes more than
// `max_connections_ceiling` (far above what an MTA opens: Postfix runs 100
// smtpd processes by default, each with one milter connection).
//
// At the cap, a new connection takes the place of one already held
// (`idle_order_t`), so that a flood of silent connections cannot shut out an
// MTA for the whole idle time-out. Connections give way by their progress
// first (`progress_t`): one that never negotiated before one that did, and
// one inside a transaction last; within the lowest class held, the one idle
// longest, if it has been idle for at least `eviction_min_idle`. So a flood
// that reconnects faster than its connections age pushes out only its own
// kind, never an MTA between MAIL and RCPT. One that has not negotiated
// yet gives way after a twentieth of that minimum (`opening_min_idle`): an MTA
// speaks at once, so a flood of silent connections churns through its own
// places instead of shutting new MTA sessions out. A connection that has sent
// nothing at all since its connect is closed after `first_command_timeout`
// (MTAs and the daemon's clients speak first, at once).
//
// A request protocol (spamd, rspamd) whose peer has begun a request counts
// as `opening` until the request is complete, and a request head that is
// not complete `head_timeout` after the connect is closed: a peer that
// trickles its head a byte at a time holds its place no longer than one
// that sends nothing, and gives way to a new connection like one.
#pragma once

#include <boost/intrusive/list.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace qd::net::stream {

inline constexpr std::size_t reserved_descriptors = 256;
inline constexpr std::size_t front_end_count = 4;
inline constexpr std::size_t max_connections_ceiling = 1024;
inline constexpr std::size_t min_connections_floor = 8;

// Milter: Postfix may keep its milter connection silent for an SMTP
// command's whole time-out (smtpd_timeout, 300 s) and the content phase
// after it; twice that is still well-behaved.
inline constexpr std::chrono::seconds milter_idle_timeout{600};
// spamd, rspamd and native: the request follows the connect at once, and
// the time spent processing it does not count (see connection.h).
inline constexpr std::chrono::seconds request_idle_timeout{120};

// One second: a burst of new connections cannot churn through connections
// that have just spoken, and once silent connections hold the cap a new one
// finds a place within that time. A live MTA's connection, quiet while its
// SMTP client types, gives way only when every other one has spoken more
// recently; a flood that opens more than cap / 1 s connections a second
// keeps them all younger and is refused as before.
inline constexpr std::chrono::milliseconds eviction_min_idle{1000};

constexpr std::chrono::milliseconds opening_min_idle(std::chrono::milliseconds min_idle) { return min_idle / 20; }

// Ten seconds: far more than an MTA takes for its first command, far less
// than the idle time-outs a silent flood would otherwise hold its places for.
inline constexpr std::chrono::seconds first_command_timeout{10};

// Five seconds: spamc and rspamd clients send the whole head in one write.
inline constexpr std::chrono::seconds head_timeout{5};

// Ten seconds: output that the peer takes nothing of for that long (a reply
// it never reads, a window full) is given up with its connection, so that
// a peer that stopped reading holds its reply, and what the reply came
// from, no longer than that.
inline constexpr std::chrono::seconds write_stall_timeout{10};

struct connection_limits_t {
    std::size_t max_connections;
    std::chrono::milliseconds idle_timeout;
    std::chrono::milliseconds min_idle_to_evict = eviction_min_idle;
    std::chrono::milliseconds first_command_timeout = stream::first_command_timeout;
    std::chrono::milliseconds head_timeout = stream::head_timeout;
    std::chrono::milliseconds write_stall_timeout = stream::write_stall_timeout;
};

// How far a connection has got in its protocol, the order in which
// connections give way at the cap (lowest first).
enum class progress_t : unsigned {
    opening,        // nothing negotiated yet (nothing sent, or a partial first command)
    negotiated,     // between transactions
    in_transaction, // inside a message (milter: MAIL to the end of the message)
};
inline constexpr std::size_t progress_class_count = 3;

// The connections of one front end, one list per progress class, each in
// the order of last activity (longest idle first), so that the one to give
// way is found in constant time. A connection joins once (as `opening`),
// moves to the end of its class's list at every activity (`touch`, with the
// current time and its progress then: each list stays sorted), and leaves
// when it closes or is destroyed (the hook unlinks itself); an order
// destroyed first unlinks its members. Used on the event loop's thread only.
class idle_order_t {
public:
    using clock_t = std::chrono::steady_clock;

    class member_t
        : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
    public:
        member_t() = default;
        member_t(const member_t&) = delete;
        member_t& operator=(const member_t&) = delete;

        clock_t::time_point idle_since() const noexcept { return idle_since_; }
        progress_t progress() const noexcept { return progress_; }
        // Records activity at `now`: last in its class.
        void touch(clock_t::time_point now) noexcept;
        // The same, in the class of `progress` from now on.
        void touch(clock_t::time_point now, progress_t progress) noexcept;
        void leave() noexcept { unlink(); }

        // Whether the connection waits on its peer (only then may it give
        // way), its peer's text for the log, and closing it for a new one.
        virtual bool awaits_peer() const = 0;
        virtual std::string peer_text() const = 0;
        virtual void evict() = 0;

    protected:
        ~member_t() = default;

    private:
        friend class idle_order_t;
        idle_order_t* order_ = nullptr;
        clock_t::time_point idle_since_{};
        progress_t progress_ = progress_t::opening;
    };

    struct evicted_t {
        std::string peer;
        std::chrono::milliseconds idle;
    };

    // Members found waiting on us are looked at no further than this per
    // call (they go last, as if active now): a full list of busy
    // connections costs a bounded step, not a walk.
    static constexpr int max_busy_skipped = 16;

    idle_order_t() = default;
    idle_order_t(const idle_order_t&) = delete;
    idle_order_t& operator=(const idle_order_t&) = delete;

    void join(member_t& member, clock_t::time_point now) noexcept;
    // Closes the member idle longest of the lowest class held if it waits
    // on its peer and has been idle for at least `min_idle` (`opening_min`
    // in the `opening` class); nothing when none qualifies. A class whose
    // longest idle member is too young shields every higher class: a
    // connection that has made more progress never gives way for one that
    // has made less.
    std::optional<evicted_t> evict_longest_idle(clock_t::time_point now, std::chrono::milliseconds min_idle,
                                                std::optional<std::chrono::milliseconds> opening_min = {});
    bool empty() const noexcept;

private:
    using list_t = boost::intrusive::list<member_t, boost::intrusive::constant_time_size<false>>;
    list_t& list_of(progress_t progress) noexcept { return classes_[static_cast<std::size_t>(progress)]; }

    std::array<list_t, progress_class_count> classes_;
};

// The per-front-end cap for a soft descriptor limit of `descriptors`.
std::size_t connection_cap(std::size_t descriptors) noexcept;
// The cap for the process's current soft descriptor limit.
std::size_t default_connection_cap() noexcept;

} // namespace qd::net::stream
