/*
 * Runs one daemon process for a test and keeps its supervisor link served. The constructor fills
 * in the configuration, starts the process and waits on the calling thread for the applied
 * notification; only then does a second thread take over reading and answering. That thread and
 * the test share `korad_`, and the atomic `pumping_` ends the loop. The first exit status seen by
 * `stop` or `wait_exit` is kept in `status_` and answers later calls to both.
 */
#include "testing/daemon_under_test.h"

#include "testing/default_config.h"
#include "testing/socket_tables.h"

#include <boost/filesystem.hpp>

#include <csignal>
#include <stdexcept>
#include <unistd.h>

namespace qd::standin {

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// Fills gaps only: a text that sets `run_as_user` or `actual_log` itself keeps its own.
qz::QuilDConfig make_config(const std::string& text)
{
    qz::QuilDConfig config = parse_config_text(text);
    if (!config.has_run_as_user())
        config.mutable_run_as_user()->set_uid(::getuid());
    if (!config.has_actual_log())
        config.mutable_actual_log()->set_type(qz::Log::STDERR);
    return config;
}

// A caller may choose the binary, but `stderr_path` is overwritten in every case, since `log()`
// reads exactly that file.
korad_options_t complete(korad_options_t options, const std::string& directory)
{
    if (options.daemon_path.empty())
        options.daemon_path = QD_BINARY_DIR "/core/tavri-quild";
    options.stderr_path = directory + "/daemon.log";
    return options;
}

// Polls `probe` every 5 ms until it holds, the deadline passes or the
// daemon is gone.
template <typename Probe>
bool poll_until(const korad_t& korad, std::chrono::milliseconds timeout, Probe probe)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Probing before the checks gives even a zero time-out one look.
        if (probe())
            return true;
        // Signal 0 delivers nothing; the call only tells whether the pid still exists.
        if (!korad.running() || ::kill(korad.pid(), 0) != 0 || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
}

} // namespace

daemon_under_test_t::daemon_under_test_t(const std::string& config_text, korad_options_t options)
    // Peers that run as other users (Postfix's) reach files below the
    // directory.
    : directory_("quild-daemon-", fs::perms(0755)), directory_name_(directory_.path.string()),
      config_(make_config(config_text)), korad_(complete(std::move(options), directory_name_))
{
    // An answer written to a daemon that just ended must fail, not kill the
    // test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    korad_.start();
    const std::optional<qz::QuilD2KoradMessage> applied =
        korad_.receive_tag(qz::QuilD2KoradMessage::MY_INFO_NOTIFICATION, config_, default_wait);
    if (!applied)
        throw std::runtime_error("the daemon did not apply its configuration:\n" + log());
    // Must be set before the thread starts, or `pump` could read false and end at once.
    pumping_ = true;
    pump_ = std::thread([this] { pump(); });
}

// Joins the thread first: destroying a joinable `std::thread` would terminate the test process.
daemon_under_test_t::~daemon_under_test_t()
{
    stop_pump();
    if (korad_.running()) {
        korad_.signal(SIGKILL);
        korad_.wait_exit(default_wait);
    }
}

// An empty result means either that 50 ms passed or that the link is closed, and the elapsed time
// tells which: after 50 ms the loop goes straight on, after 0 ms it sleeps.
void daemon_under_test_t::pump()
{
    while (pumping_) {
        try {
            const auto began = std::chrono::steady_clock::now();
            if (std::optional<qz::QuilD2KoradMessage> message = korad_.receive(50ms))
                korad_.answer(*message, config_);
            else if (std::chrono::steady_clock::now() - began < 10ms)
                std::this_thread::sleep_for(10ms); // the link is at its end: do not spin
        } catch (const std::exception&) {
            // A daemon that ends mid-frame or writes garbage: the test sees
            // it through the exit status and the log.
            return;
        }
    }
}

void daemon_under_test_t::stop_pump()
{
    pumping_ = false;
    if (pump_.joinable())
        pump_.join();
}

bool daemon_under_test_t::wait_tcp(unsigned short port, std::chrono::milliseconds timeout)
{
    return poll_until(korad_, timeout, [port] { return tcp_listening(port); });
}

bool daemon_under_test_t::wait_local(const std::string& path, std::chrono::milliseconds timeout)
{
    return poll_until(korad_, timeout, [&path] { return local_listening(path); });
}

// The pump keeps answering while the daemon shuts down and is joined only after the wait. With a
// kill, the call can take twice `timeout`.
int daemon_under_test_t::stop(std::chrono::milliseconds timeout)
{
    if (status_)
        return *status_;
    korad_.signal(SIGTERM);
    std::optional<int> status = korad_.wait_exit(timeout);
    if (!status) {
        korad_.signal(SIGKILL);
        korad_.wait_exit(timeout);
        status = -1;
    }
    stop_pump();
    status_ = status;
    return *status_;
}

// At the deadline nothing is recorded and the pump goes on, so a caller can wait again or call
// `stop`.
std::optional<int> daemon_under_test_t::wait_exit(std::chrono::milliseconds timeout)
{
    if (status_)
        return status_;
    std::optional<int> status = korad_.wait_exit(timeout);
    if (status) {
        stop_pump();
        status_ = status;
    }
    return status;
}

std::string daemon_under_test_t::log() const { return read_file(directory_name_ + "/daemon.log"); }

// The path is pasted in unescaped, so it must hold no quote or backslash.
std::string daemon_under_test_t::listener_text(const std::string& field, unsigned short port,
                                               const std::string& local_path)
{
    std::string text = field + " {\n  socket { ip { address: \"127.0.0.1\" port: " + std::to_string(port) + " } }\n";
    if (!local_path.empty())
        text += "  socket { local: \"" + local_path + "\" }\n";
    return text + "}\n";
}

} // namespace qd::standin
