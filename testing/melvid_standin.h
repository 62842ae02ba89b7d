// A stand-in for the suite's lookup daemon MelviD, for tests and for
// running the daemon by hand.
//
// It listens on a local stream socket, speaks `mq` frames over the
// project's framed link (64 MiB limit) and answers every LOOKUP_REQUEST
// from tagged lists: the lines of the list named by the request's type and
// tag, or an `error` (EC_NO_SUCH_ENTRY) for a tag it does not hold. The
// `mode` switch plays every failure a client must survive: delayed
// answers, no answer, a closed link, malformed frames, a frame length
// above the link's limit, answers for a serial nobody asked for, answers
// without serial, CHECK_RESPONSE, and an `error` whose code is 0.
// It runs its own I/O service on a thread of its own; `requests()` lists
// what it received ("AD <serial> <tag>"), for tests to check.
//
// Lists file: a header line "AD <tag>" or "LDAP <tag>" starts a list;
// each following line that begins with blanks is one entry (the blanks
// are stripped); lines that are empty or begin with "#" are skipped.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qd::standin {

enum class melvid_mode_t {
    answer,         // answer from the lists
    no_answer,      // read requests, answer nothing
    close,          // close the connection on a request
    malformed,      // answer with a frame that does not parse
    unknown_serial, // answer a serial that was never asked
    no_serial,      // answer without serial
    check_response, // answer CHECK_RESPONSE without error
    oversized,      // announce a frame above the 64 MiB limit
    error_zero,     // answer with an `error` whose code is EC_OK
};

// (type "AD" or "LDAP", tag) -> lines.
using melvid_lists_t = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

// Throws std::runtime_error with the line number on a line it cannot use.
melvid_lists_t parse_melvid_lists(const std::string& text);
melvid_lists_t load_melvid_lists(const std::string& path);
// "answer", "no-answer", ...; throws std::invalid_argument otherwise.
melvid_mode_t parse_melvid_mode(const std::string& name);

class melvid_t {
public:
    // Binds `socket_path` (a stale file is removed first) and starts
    // serving; throws on failure.
    melvid_t(std::string socket_path, melvid_lists_t lists);
    // Stops serving, removes the socket file.
    ~melvid_t();
    melvid_t(const melvid_t&) = delete;
    melvid_t& operator=(const melvid_t&) = delete;

    void set_mode(melvid_mode_t mode) { mode_ = mode; }
    void set_delay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }
    void set_lists(melvid_lists_t lists);

    std::vector<std::string> requests() const;
    std::size_t connections() const noexcept { return connections_; }
    const std::string& socket_path() const noexcept { return socket_path_; }

    class Impl;

private:
    std::string socket_path_;
    std::atomic<melvid_mode_t> mode_{melvid_mode_t::answer};
    std::atomic<long long> delay_ms_{0};
    std::atomic<std::size_t> connections_{0};
    mutable std::mutex mutex_;
    melvid_lists_t lists_;
    std::vector<std::string> requests_;
    std::shared_ptr<Impl> impl_;
    std::thread thread_;

    friend class melvid_link_t;
    friend class melvid_t::Impl;
};

} // namespace qd::standin
