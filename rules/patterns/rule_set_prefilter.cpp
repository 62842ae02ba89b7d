// The prefilter of a rule set's text patterns; see rule_set_prefilter.h.
#include "rules/patterns/rule_set_prefilter.h"

#include "rules/patterns/pattern_cache.h"
#include "rules/patterns/pattern_kinds.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qd::rules {

// Builds to wait for and what to do after them; the lookups (on the event
// loop) join, the builder thread counts each build's end.
struct prefilter_wait_t::state_t {
    using guard_t = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    std::mutex mutex;
    std::size_t pending = 0;
    boost::asio::io_context* io = nullptr;
    std::function<void()> ready;
    // Keeps the loop's run from returning while the message waits.
    std::optional<guard_t> work;

    // Under `mutex`, once nothing is pending and `ready` is known.
    void post_ready(const std::shared_ptr<state_t>& self)
    {
        boost::asio::post(*io, [weak = std::weak_ptr<state_t>(self)] {
            const auto state = weak.lock();
            if (!state)
                return;
            std::function<void()> ready;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                ready = std::move(state->ready);
                state->ready = nullptr;
                state->work.reset();
            }
            if (ready)
                ready();
        });
    }

    // A build joined has ended (on the builder thread).
    static void count_end(const std::shared_ptr<state_t>& self)
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        if (--self->pending == 0 && self->io && self->ready)
            self->post_ready(self);
    }
};

prefilter_wait_t::~prefilter_wait_t() { cancel(); }

std::shared_ptr<prefilter_wait_t::state_t> prefilter_wait_t::join()
{
    if (!state_)
        state_ = std::make_shared<state_t>();
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->pending;
    return state_;
}

void prefilter_wait_t::on_ready(boost::asio::io_context& io, std::function<void()> ready)
{
    if (!state_)
        return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->io = &io;
    state_->ready = std::move(ready);
    state_->work.emplace(io.get_executor());
    if (state_->pending == 0)
        state_->post_ready(state_);
}

void prefilter_wait_t::cancel()
{
    if (!state_)
        return;
    std::function<void()> dropped;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        dropped = std::move(state_->ready);
        state_->ready = nullptr;
        state_->io = nullptr;
        state_->work.reset();
    }
    state_.reset();
}

namespace {

constexpr std::size_t kept_rule_sets = 16; // of either kind
constexpr std::size_t seen_once_kept = 64;
// Up to this many patterns of one kind run exactly in about a millisecond
// over 5 KB (some 10 microseconds a pattern; their database takes 45 to
// 65 ms to build): a message of such a rule set goes on exactly while its
// database is built; one of more waits for the database, as running 1,000
// patterns exactly takes about 10 ms and 10,000 some 100 to 200 ms.
constexpr std::size_t exact_run_limit = 100;

std::atomic<bool> enabled{true};

// The two kinds of database follow the patterns' syntax: text patterns
// match code points, envelope (address) patterns bytes.
using kind_t = pattern_syntax_t;

template <class F>
void for_each_pattern(const qz::RuleSet& rules, kind_t kind, F&& f)
{
    for (const auto& rule : rules.rule())
        for (const auto& condition : rule.condition())
            if (const pattern_kind_t* row = find_pattern_kind(condition.condition_case()); row && row->syntax == kind)
                for (const auto& item : row->patterns(condition).item())
                    f(item);
}

// A rule set's text patterns in rule-set order, repeats included: what
// tells one rule set's prefilter from another's.
struct kept_t {
    kind_t kind;
    // The shared rule set this was last found for: the same object again
    // is found without hashing its patterns.
    std::weak_ptr<const qz::RuleSet> owner;
    std::size_t hash = 0;
    std::vector<std::string> order;
    std::shared_ptr<const pattern_prefilter_t> prefilter;

    bool fits(const qz::RuleSet& rules, kind_t other_kind, std::size_t other_hash, std::size_t count) const
    {
        if (kind != other_kind || hash != other_hash || order.size() != count)
            return false;
        std::size_t i = 0;
        bool same = true;
        for_each_pattern(rules, kind, [&](const std::string& item) { same = same && item == order[i++]; });
        return same;
    }
};

std::mutex mutex;
std::list<kept_t> kept;
// A rule set's patterns of one kind, by their hash and count.
struct key_t {
    kind_t kind;
    std::size_t hash;
    std::size_t count;
    bool operator==(const key_t&) const = default;
};

// Databases being built, with the messages that wait for them.
struct build_t {
    key_t key;
    std::vector<std::weak_ptr<prefilter_wait_t::state_t>> waiters;
};
std::list<build_t> building;

std::list<build_t>::iterator find_build(const key_t& key)
{
    return std::find_if(building.begin(), building.end(), [&](const build_t& b) { return b.key == key; });
}

// Databases are built on a thread of their own: one of thousands of
// patterns takes a second or more, which on the event loop would stall
// every connection at once. Messages judged meanwhile run every pattern
// exactly, with the same answers. Jobs still queued at exit are dropped;
// the one under way is finished first.
class builder_t {
public:
    // The statics a build uses (the case table, the pattern cache, the
    // regular-expression library's own) are made here first: made before
    // the builder, they are destroyed after it has joined its thread, so
    // a build still running at exit never reads one that is gone.
    builder_t()
    {
        prefilter_expression("a", pattern_alphabet_t::code_points);
        prefilter_expression("a", pattern_alphabet_t::bytes);
        text_pattern_compiles("a");
        address_pattern_compiles("a");
    }

    ~builder_t()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            jobs_.clear();
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    void post(std::function<void()> job)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        if (!thread_.joinable())
            thread_ = std::thread([this] { run(); });
        changed_.notify_all();
    }

    void wait_idle()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return jobs_.empty() && !busy_; });
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            busy_ = true;
            lock.unlock();
            job();
            lock.lock();
            busy_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// Made at the first build, after every static the jobs touch (see the
// constructor), so that it is gone, its thread joined, before them.
builder_t& builder()
{
    static builder_t instance;
    return instance;
}

// Builds the database of `order` (a rule set's patterns) and keeps it.
void build(std::weak_ptr<const qz::RuleSet> owner, key_t key, std::vector<std::string> order)
{
    std::shared_ptr<const pattern_prefilter_t> prefilter;
    try {
        std::vector<std::string> distinct;
        std::unordered_set<std::string_view> seen;
        for (const std::string& p : order)
            if (seen.insert(p).second)
                distinct.push_back(p);
        if (key.kind == kind_t::text)
            prefilter = std::make_shared<const pattern_prefilter_t>(
                std::move(distinct), pattern_alphabet_t::code_points, text_pattern_compiles);
        else
            prefilter = std::make_shared<const pattern_prefilter_t>(std::move(distinct), pattern_alphabet_t::bytes,
                                                                    address_pattern_compiles);
    } catch (...) {
        // Out of memory and the like: this rule set runs exactly.
    }
    std::vector<std::weak_ptr<prefilter_wait_t::state_t>> waiters;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (const auto it = find_build(key); it != building.end()) {
            waiters = std::move(it->waiters);
            building.erase(it);
        }
        if (prefilter) {
            kept.push_front({key.kind, std::move(owner), key.hash, std::move(order), std::move(prefilter)});
            if (kept.size() > kept_rule_sets)
                kept.pop_back();
        }
    }
    for (const auto& waiter : waiters)
        if (const auto state = waiter.lock())
            prefilter_wait_t::state_t::count_end(state);
    // A compile takes many times its database's size for a moment (tens
    // of megabytes for thousands of patterns), mostly in this thread's own
    // heap, which would otherwise keep it for the life of the process.
    malloc_trim(0);
}

bool same_owner(const std::weak_ptr<const qz::RuleSet>& a, const std::shared_ptr<const qz::RuleSet>& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

// Who asks for a rule set's database: a message (which may wait for it)
// or a front end's configuration.
struct asker_t {
    bool configured = false;
    prefilter_wait_t* wait = nullptr;
};

std::shared_ptr<const pattern_prefilter_t> find_or_build(const qz::RuleSet& rules,
                                                         const std::shared_ptr<const qz::RuleSet>* owner, kind_t kind,
                                                         asker_t asker = {})
{
    if (!enabled)
        return nullptr;
    if (owner) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if (it->kind == kind && same_owner(it->owner, *owner)) {
                kept.splice(kept.begin(), kept, it);
                return it->prefilter;
            }
    }
    // Looked up without copying a pattern: a hash over all of them, then
    // the candidate compared pattern by pattern.
    std::size_t hash = 0;
    std::size_t count = 0;
    for_each_pattern(rules, kind, [&](const std::string& item) {
        hash = hash * 1000003u ^ std::hash<std::string_view>()(item);
        ++count;
    });
    if (count == 0)
        return nullptr;
    const key_t key{kind, hash, count};
    const auto join = [&](build_t& build) {
        if (!asker.wait || count <= exact_run_limit)
            return;
        // Messages that stopped waiting go before the list would grow.
        auto& waiters = build.waiters;
        if (waiters.size() == waiters.capacity())
            std::erase_if(waiters, [](const auto& waiter) { return waiter.expired(); });
        waiters.push_back(asker.wait->join());
    };

    // Rule sets seen once, by hash and pattern count: a database is built
    // from the second message of a rule set on, so clients that send a rule
    // set of their own with each message never pay for one. A configured
    // rule set is built at once.
    static std::list<key_t> seen_once;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if (it->fits(rules, kind, hash, count)) {
                if (owner)
                    it->owner = *owner;
                kept.splice(kept.begin(), kept, it);
                return it->prefilter;
            }
        if (const auto it = find_build(key); it != building.end()) {
            join(*it);
            return nullptr;
        }
        const auto once = std::find(seen_once.begin(), seen_once.end(), key);
        if (once != seen_once.end())
            seen_once.erase(once);
        else if (!asker.configured) {
            seen_once.push_front(key);
            if (seen_once.size() > seen_once_kept)
                seen_once.pop_back();
            return nullptr;
        }
        building.push_back({key, {}});
        join(building.back());
    }
    std::vector<std::string> order;
    order.reserve(count);
    for_each_pattern(rules, kind, [&](const std::string& item) { order.push_back(item); });
    std::weak_ptr<const qz::RuleSet> weak_owner;
    if (owner)
        weak_owner = *owner;
    builder().post([weak_owner, key, order = std::move(order)]() mutable { build(weak_owner, key, std::move(order)); });
    return nullptr;
}

} // namespace

void set_text_prefilter_enabled(bool on) { enabled = on; }

void wait_for_text_prefilter_builds() { builder().wait_idle(); }

std::shared_ptr<const pattern_prefilter_t> text_prefilter(const qz::RuleSet& rules)
{
    return find_or_build(rules, nullptr, kind_t::text);
}

std::shared_ptr<const pattern_prefilter_t> text_prefilter(const std::shared_ptr<const qz::RuleSet>& rules,
                                                          prefilter_wait_t* wait)
{
    return rules ? find_or_build(*rules, &rules, kind_t::text, {false, wait}) : nullptr;
}

std::shared_ptr<const pattern_prefilter_t> envelope_prefilter(const qz::RuleSet& rules)
{
    return find_or_build(rules, nullptr, kind_t::address);
}

std::shared_ptr<const pattern_prefilter_t> envelope_prefilter(const std::shared_ptr<const qz::RuleSet>& rules,
                                                              prefilter_wait_t* wait)
{
    return rules ? find_or_build(*rules, &rules, kind_t::address, {false, wait}) : nullptr;
}

void prepare_prefilters(const std::shared_ptr<const qz::RuleSet>& rules)
{
    if (!rules)
        return;
    find_or_build(*rules, &rules, kind_t::text, {true, nullptr});
    find_or_build(*rules, &rules, kind_t::address, {true, nullptr});
}

} // namespace qd::rules
