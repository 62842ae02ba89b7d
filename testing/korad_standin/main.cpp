// korad-standin: runs tavri-quild under a stand-in for its supervisor.
//
//   korad-standin [--config FILE] [--daemon PATH] [--ostk PATH]
//                 [--melvid PATH] [--antispam PATH] [--verbose]
//                 [--max-restarts N] [--stable-seconds N]
//                 [--print-default-config]
//
// Without --config the embedded default configuration is served. A config
// file is read again for every GET_CONFIG_REQUEST, so editing it and
// sending SIGHUP to the stand-in reconfigures the daemon. SIGHUP and
// SIGTERM are passed on to the daemon (SIGINT as SIGTERM); the daemon's
// log goes to standard error, what it reports to the stand-in to standard
// output (idle statistics only with --verbose). A daemon that ends with
// status 0 asks to be started again and is, up to --max-restarts times in a
// row (a run of --stable-seconds or longer, 60 by default, starts the count
// anew); the stand-in ends with the daemon's last status. Like the supervisor, it makes the directory of the
// configured native socket (`actual_socket`) before serving a configuration.
#include "testing/default_config.h"
#include "testing/korad_standin.h"
#include "testing/standin_main.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <limits.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int signal)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

void say(const std::string& text) { std::cout << "korad-standin: " << text << std::endl; }

// The daemon beside the stand-in: core/tavri-quild in the build tree, or
// sbin/tavri-quild where both are installed.
std::string default_daemon_path()
{
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "tavri-quild";
    std::string dir(self, std::size_t(n));
    dir.erase(dir.rfind('/'));
    for (const char* beside : {"/../core/tavri-quild", "/../sbin/tavri-quild"})
        if (::access((dir + beside).c_str(), X_OK) == 0)
            return dir + beside;
    return dir + "/../core/tavri-quild";
}

bool is_idle_stat(const qz::QuilD2KoradMessage& message)
{
    if (message.tag() != qz::QuilD2KoradMessage::MY_STAT_NOTIFICATION)
        return false;
    const qz::QuilDAppStat& s = message.stat();
    for (const qz::RequestStat* r : {&s.native(), &s.milter(), &s.spamd(), &s.rspamd()})
        if (r->has_in() || r->has_out())
            return false;
    return true;
}

// The supervisor makes the run-time directory of the native socket; so
// does the stand-in, for the configuration it serves.
void make_socket_directory(const qz::QuilDConfig& config)
{
    const std::string& path = config.actual_socket();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return;
    for (std::size_t at = path.find('/', 1); at != std::string::npos && at <= slash; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0755);
}

const char usage[] = "usage: korad-standin [--config FILE] [--daemon PATH] [--ostk PATH] [--melvid PATH]\n"
                     "                     [--antispam PATH] [--verbose] [--max-restarts N]\n"
                     "                     [--print-default-config]\n";

} // namespace

int main(int argc, char** argv)
{
    qd::standin::korad_options_t options;
    options.daemon_path = default_daemon_path();
    options.own_process_group = true;
    std::string config_path;
    bool verbose = false;
    int max_restarts = 5;
    int stable_seconds = 60;
    const qd::standin::standin_switch_t print_default_config{"--print-default-config", false,
                                                             [](const std::string&) {
                                                                 std::cout
                                                                     << qd::standin::default_config().DebugString();
                                                                 return true;
                                                             },
                                                             true, "print the embedded configuration and exit"};
    using qd::standin::flag_switch, qd::standin::number_switch, qd::standin::text_switch;
    if (const auto status = qd::standin::read_switches(
            argc, argv,
            {text_switch("--config", config_path, "serve this configuration (protobuf text format)"),
             text_switch("--daemon", options.daemon_path, "the daemon to run (default: the build's own)"),
             text_switch("--ostk", options.ostk_socket, "Ostrel's socket, given to the daemon"),
             text_switch("--melvid", options.melvid_socket, "MelviD's socket, given to the daemon"),
             text_switch("--antispam", options.antispam_socket, "ULM's socket, given to the daemon"),
             flag_switch("--verbose", verbose, "also show idle statistics"),
             number_switch("--max-restarts", max_restarts, "restarts in a row after status 0 (default 5)"),
             number_switch("--stable-seconds", stable_seconds,
                           "a run this long forgives the earlier restarts (default 60)"),
             print_default_config},
            usage))
        return *status;

    qz::QuilDConfig config;
    if (const int status = qd::standin::report_failure("korad-standin", 2, [&] {
            config = config_path.empty() ? qd::standin::default_config() : qd::standin::load_config_file(config_path);
            return 0;
        }))
        return status;

    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("korad-standin: pipe");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : {SIGHUP, SIGTERM, SIGINT, SIGCHLD})
        ::sigaction(s, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    make_socket_directory(config);
    qd::standin::korad_t korad(options);
    bool terminating = false;
    qd::standin::restart_budget_t restarts(max_restarts, std::chrono::seconds(stable_seconds));
    auto started = std::chrono::steady_clock::now();
    return qd::standin::report_failure("korad-standin", 2, [&] {
        korad.start();
        say("started " + options.daemon_path + " as pid " + std::to_string(korad.pid()));
        for (;;) {
            pollfd fds[2] = {{signal_pipe[0], POLLIN, 0}, {korad.link_fd(), POLLIN, 0}};
            const int count = korad.link_fd() >= 0 ? 2 : 1;
            if (::poll(fds, count, 200) < 0 && errno != EINTR)
                throw std::system_error(errno, std::generic_category(), "poll");

            unsigned char signal;
            while (::read(signal_pipe[0], &signal, 1) == 1) {
                if (signal == SIGHUP) {
                    say("passing SIGHUP on");
                    korad.signal(SIGHUP);
                } else if (signal == SIGTERM || signal == SIGINT) {
                    say("passing SIGTERM on");
                    terminating = true;
                    korad.signal(SIGTERM);
                }
            }

            if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                std::optional<qz::QuilD2KoradMessage> message = korad.receive(std::chrono::seconds(5));
                if (!message) {
                    say("link closed by the daemon");
                    korad.close_link();
                } else {
                    if (verbose || !is_idle_stat(*message))
                        say("<- " + qd::standin::korad_t::describe(*message));
                    if (message->tag() == qz::QuilD2KoradMessage::GET_CONFIG_REQUEST && !config_path.empty()) {
                        try {
                            config = qd::standin::load_config_file(config_path);
                            make_socket_directory(config);
                        } catch (const std::exception& e) {
                            say(std::string(e.what()) + "; serving the previous configuration");
                        }
                    }
                    if (korad.answer(*message, config)) {
                        if (message->tag() == qz::QuilD2KoradMessage::GET_CONFIG_REQUEST)
                            say("-> GET_CONFIG_RESPONSE revision " + std::to_string(korad.revision()));
                        else
                            say("-> answered " + qz::QuilD2KoradMessage::MessageTag_Name(message->tag()));
                    }
                }
            }

            if (std::optional<int> status = korad.wait_exit(std::chrono::milliseconds(0))) {
                say("tavri-quild exited with status " + std::to_string(*status));
                if (*status != 0 || terminating || !restarts.allow(std::chrono::steady_clock::now() - started))
                    return *status;
                korad.start();
                started = std::chrono::steady_clock::now();
                say("restarted " + options.daemon_path + " as pid " + std::to_string(korad.pid()));
            }
        }
    });
}
