// The process-wide logger.
//
// `cf_log_t` is both the set of static entry points every component writes
// through and the abstract base of the sinks (log_sinks.h). Until a sink is
// installed, lines are held in memory, whatever their level; `install`
// replays those at or above `level_` to the new sink. At process exit
// (`exit`, not `_exit`) the logger enters its final state: held lines are
// flushed to standard error and every later line goes there directly.
//
// Callers compare the line's level with `level_` before building the line:
// `write` itself does not filter while a sink is installed. `log` does both.
// Writes are safe from any thread; a writer racing `install` reaches either
// the old or the new sink, which stays alive for the duration of its write.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

class cf_log_t {
public:
    // A fixed underlying type: any int is a value (names print "Unknown").
    enum level_t : int { Debug = 0, Info = 1, Notice = 2, Warning = 3, Error = 4 };

    // The threshold; Debug at start. Set by the configuration step and the
    // process entry.
    static std::atomic<level_t> level_;

    virtual ~cf_log_t() = default;

    // Process-wide entry points.
    static void write(level_t level, const std::string& text);
    static void write(const std::string& tag, int n, const std::string& text);
    // Makes `sink` current (the previous one is released), opens it and
    // replays the held lines. A null sink is ignored.
    static void install(std::shared_ptr<cf_log_t> sink);
    static bool has_sink();
    // Reports exhausted memory without allocating.
    static void no_memory() noexcept;

    // Sink operations, called by the entry points above.
    virtual void open() = 0;
    virtual void sink_write(level_t level, const std::string& text) = 0;
    virtual void sink_write(const std::string& tag, int n, const std::string& text) = 0;
    virtual void sink_no_memory() noexcept = 0;

    // Held while a sink is replaced and around each console or file write.
    static std::mutex& mutex() noexcept;

    static bool enabled(level_t level) noexcept { return level >= level_.load(std::memory_order_relaxed); }

    // Checks the level, builds the line from `parts` and writes it.
    template <typename... Parts>
    static void log(level_t level, const Parts&... parts)
    {
        if (!enabled(level))
            return;
        std::ostringstream line;
        line.exceptions(std::ios::failbit | std::ios::badbit);
        (line << ... << parts);
        write(level, line.str());
    }
};

// "Debug" ... "Error"; "Unknown" for any other value.
const char* level_name(int level) noexcept;
// Exactly "Debug", "Info", "Notice" or "Warning" give those levels; any other
// text gives Error.
cf_log_t::level_t level_from_name(const std::string& name) noexcept;

// Writes the whole buffer to `fd`, retrying on EINTR; any other failure
// abandons the rest silently.
void write_all(int fd, const char* data, std::size_t size) noexcept;
