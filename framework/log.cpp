/*
 * Routes each line by one of three states: held in memory, passed to the installed sink, or
 * printed straight to standard error. Writers read the atomic state without the lock, copy the
 * sink pointer under the mutex and call the sink with the mutex released, because the console and
 * file sinks lock the same mutex themselves. The state changes only under that mutex, in install,
 * in the exit guard and in the test reset.
 */
#include "framework/log.h"

#include <cerrno>
#include <list>
#include <unistd.h>
#include <utility>

// Initialized at compile time, so static initializers in other files that log already find it set.
std::atomic<cf_log_t::level_t> cf_log_t::level_{cf_log_t::Debug};

namespace {

enum class state_t { held, sink, final_ };

// The logger's shared state. It is created on first use and never
// destroyed, so that lines written by static destructors that run after the
// final flush still find a mutex and a state to consult.
struct log_state_t {
    std::mutex mutex;
    std::shared_ptr<cf_log_t> sink;
    std::atomic<state_t> state{state_t::held};
    std::list<std::pair<cf_log_t::level_t, std::string>> held;
};

log_state_t& state()
{
    static log_state_t* instance = new log_state_t;
    return *instance;
}

void write_console_line(cf_log_t::level_t level, const std::string& text)
{
    std::string line;
    // The longest level name has 7 characters; with the colon, the space and the newline that
    // makes 10.
    line.reserve(text.size() + 10);
    line.append(level_name(level)).append(": ").append(text).push_back('\n');
    write_all(2, line.data(), line.size());
}

// Enters the final state at process exit, before any other static of this
// file would be destroyed.
struct log_static_guard_t {
    log_static_guard_t() { state(); }
    ~log_static_guard_t()
    {
        auto& s = state();
        std::list<std::pair<cf_log_t::level_t, std::string>> held;
        std::shared_ptr<cf_log_t> sink;
        {
            std::lock_guard lock(s.mutex);
            // Set before the flush below, so that the held lines are printed and not queued again.
            s.state = state_t::final_;
            held.swap(s.held);
            sink.swap(s.sink);
        }
        if (!held.empty()) {
            cf_log_t::write(cf_log_t::Debug, "Flushing log...");
            // Going through write applies the threshold, which held lines have not met yet.
            for (const auto& [level, text] : held)
                cf_log_t::write(level, text);
        }
    }
};

const log_static_guard_t log_static_guard;

} // namespace

std::mutex& cf_log_t::mutex() noexcept { return state().mutex; }

void cf_log_t::write(level_t level, const std::string& text)
{
    auto& s = state();
    switch (s.state.load()) {
    case state_t::sink: {
        std::shared_ptr<cf_log_t> sink;
        {
            std::lock_guard lock(s.mutex);
            // The copy keeps the sink alive if install replaces it during the write. Calling the
            // sink inside this block would deadlock, as the mutex is not recursive.
            sink = s.sink;
        }
        if (sink) {
            sink->sink_write(level, text);
            return;
        }
        // The final state was entered in between.
        [[fallthrough]];
    }
    case state_t::final_:
        if (enabled(level))
            write_console_line(level, text);
        return;
    case state_t::held: {
        std::unique_lock lock(s.mutex);
        // Checked again under the lock: install may have taken the held lines in the meantime, and
        // a line added now would miss the replay.
        if (s.state.load() == state_t::held) {
            s.held.emplace_back(level, text);
            return;
        }
        // The nested call may lock the mutex again, so it is released first.
        lock.unlock();
        write(level, text);
        return;
    }
    }
}

void cf_log_t::write(const std::string& tag, int n, const std::string& text)
{
    auto& s = state();
    if (s.state.load() == state_t::sink) {
        std::shared_ptr<cf_log_t> sink;
        {
            std::lock_guard lock(s.mutex);
            sink = s.sink;
        }
        if (sink) {
            sink->sink_write(tag, n, text);
            return;
        }
    }
    // Without a sink the tag becomes part of an ordinary Error line, "tag-n: text", which is held
    // or printed like the others.
    write(Error, tag + "-" + std::to_string(n) + ": " + text);
}

void cf_log_t::install(std::shared_ptr<cf_log_t> sink)
{
    if (!sink)
        return;
    auto& s = state();
    std::list<std::pair<level_t, std::string>> held;
    std::shared_ptr<cf_log_t> previous;
    {
        std::lock_guard lock(s.mutex);
        if (s.state.load() == state_t::final_)
            return;
        previous = std::exchange(s.sink, sink);
        // The previous sink is released here, under the lock, unless a
        // writer still holds it; then it goes when that write ends.
        previous.reset();
        // The order matters for syslog, where the old sink's destructor calls closelog and would
        // undo a new openlog. open runs under the mutex, so it must not log.
        s.sink->open();
        // Set once the sink is in place and open, since writers act on the state before they take
        // the lock.
        s.state = state_t::sink;
        held.swap(s.held);
    }
    // Replayed without the lock, which write needs. Lines from other threads may therefore get in
    // ahead of older held ones. The level is checked here because write does not filter for a
    // sink.
    for (const auto& [level, text] : held) {
        if (enabled(level))
            write(level, text);
    }
}

bool cf_log_t::has_sink()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.sink != nullptr;
}

void cf_log_t::no_memory() noexcept
{
    auto& s = state();
    std::shared_ptr<cf_log_t> sink;
    if (s.state.load() == state_t::sink) {
        // Copying a shared pointer does not allocate.
        std::lock_guard lock(s.mutex);
        sink = s.sink;
    }
    // With no sink the text goes straight to standard error, even in the held state, since holding
    // a line would allocate.
    if (sink) {
        sink->sink_no_memory();
        return;
    }
    static const char text[] = "Error: Not enough memory\n";
    write_all(2, text, sizeof text - 1);
}

const char* level_name(int level) noexcept
{
    switch (level) {
    case cf_log_t::Debug:
        return "Debug";
    case cf_log_t::Info:
        return "Info";
    case cf_log_t::Notice:
        return "Notice";
    case cf_log_t::Warning:
        return "Warning";
    case cf_log_t::Error:
        return "Error";
    default:
        return "Unknown";
    }
}

cf_log_t::level_t level_from_name(const std::string& name) noexcept
{
    for (auto level : {cf_log_t::Debug, cf_log_t::Info, cf_log_t::Notice, cf_log_t::Warning}) {
        if (name == level_name(level))
            return level;
    }
    // Names must match exactly, so "debug" ends up here too.
    return cf_log_t::Error;
}

void write_all(int fd, const char* data, std::size_t size) noexcept
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero also ends the loop, which would otherwise spin without progress.
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

namespace cf_log_testing {

void reset()
{
    auto& s = state();
    std::shared_ptr<cf_log_t> sink;
    {
        std::lock_guard lock(s.mutex);
        // Swapped out so that the sink's destructor runs after the mutex is released.
        sink.swap(s.sink);
        s.held.clear();
        s.state = state_t::held;
    }
    cf_log_t::level_ = cf_log_t::Debug;
}

} // namespace cf_log_testing
