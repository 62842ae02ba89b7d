/*
 * Launches a daemon as a child process and plays the supervisor's side of its socket link. start
 * builds the child's environment and arguments, forks, and leaves the child in pid_ and the near
 * end of the link in link_, which the other methods share. Incoming bytes pass through read_exact
 * into receive, which yields one parsed message; answer turns a request into a response, and send
 * and send_frame put it back on the link. The daemon can be started again only after wait_exit has
 * reaped the previous one, since that resets pid_.
 */
#include "testing/korad_standin.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qd::standin {

namespace {

[[noreturn]] void cf_throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Loops because a stream socket may accept only part of the buffer. A daemon that has closed its
// end shows up as an EPIPE exception only when the process ignores SIGPIPE; by default that signal
// would end it.
void write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            cf_throw_errno("write to daemon");
        data += n;
        size -= std::size_t(n);
    }
}

// Folds both ways of ending into one number, as a shell does: a daemon ended by SIGKILL (9) gives
// 137, one that exits by itself gives its own status.
int exit_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

korad_t::korad_t(korad_options_t options) : options_(std::move(options)) {}

korad_t::~korad_t()
{
    // pid_ is positive only while the child has not been reaped, so the number cannot have passed
    // to another process.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (link_ >= 0)
        ::close(link_);
}

void korad_t::start()
{
    if (pid_ > 0)
        throw std::logic_error("the daemon is already running");
    // After a restart the previous daemon's link may still be open; it is dropped here so its
    // descriptor does not leak.
    close_link();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        cf_throw_errno("socketpair");
    const int daemon_end = ends[1];

    // Everything the child needs is prepared before fork.
    std::vector<std::string> env_text;
    // An inherited entry is left out, so the daemon finds just the one added below. The 18
    // characters compared include the equals sign, so longer names with the same beginning are
    // kept.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "COM_TAVRI_MONITOR=", 18) != 0)
            env_text.emplace_back(*e);
    env_text.push_back("COM_TAVRI_MONITOR=" + std::to_string(daemon_end));
    for (const std::string& e : options_.environment)
        env_text.push_back(e);
    // The pointers refer into env_text, so they are taken only once it is complete; another
    // push_back could move the strings and leave them dangling. argv depends on arg_text in the
    // same way.
    std::vector<char*> envp;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_text{options_.daemon_path};
    arg_text.insert(arg_text.end(), options_.arguments.begin(), options_.arguments.end());
    std::vector<char*> argv;
    for (std::string& a : arg_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        cf_throw_errno("fork");
    }
    if (child == 0) {
        if (options_.own_process_group)
            ::setpgid(0, 0);
        // The daemon's end is inherited, the stand-in's is not.
        ::fcntl(daemon_end, F_SETFD, 0);
        if (!options_.stderr_path.empty()) {
            const int fd = ::open(options_.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0)
                ::dup2(fd, 2);
        }
        // Signals the stand-in ignores or catches start with their defaults.
        ::signal(SIGPIPE, SIG_DFL);
        // A blocked signal mask survives execve, so without this the daemon could start deaf to
        // SIGTERM.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(daemon_end);
    // With the parent's copy of the daemon's end closed, the daemon's exit shows as end of file on
    // link_.
    link_ = ends[0];
    pid_ = child;
}

bool korad_t::read_exact(char* data, std::size_t size, std::chrono::steady_clock::time_point deadline)
{
    while (size > 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Time left is cut to whole milliseconds, so under one millisecond counts as expired, and
        // a zero timeout returns false without looking at the socket.
        if (left.count() <= 0)
            return false;
        pollfd p{link_, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            cf_throw_errno("poll");
        if (ready == 0)
            return false;
        const ssize_t n = ::read(link_, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A peer that closes with unread data waiting can cause a reset instead of a plain end of
        // file; both mean the daemon has gone.
        if (n < 0 && errno == ECONNRESET)
            return false;
        if (n < 0)
            cf_throw_errno("read from daemon");
        if (n == 0)
            return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

std::optional<qz::QuilD2KoradMessage> korad_t::receive(std::chrono::milliseconds timeout)
{
    if (link_ < 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    unsigned char header[4];
    if (!read_exact(reinterpret_cast<char*>(header), sizeof header, deadline))
        return std::nullopt;
    // The length prefix is little-endian whatever the host's byte order: bytes 44, 1, 0, 0 give 44
    // + 256 = 300.
    const std::uint32_t size = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 |
                               std::uint32_t(header[2]) << 16 | std::uint32_t(header[3]) << 24;
    // Checked before the payload is allocated, so a corrupt length cannot demand gigabytes.
    if (size == 0 || size > max_frame_size)
        throw std::runtime_error("frame of " + std::to_string(size) + " bytes from the daemon");
    std::string payload(size, '\0');
    // Once its length is read the frame must be read whole, even past the
    // caller's deadline: giving up in between would lose the frame and
    // read the next one out of step.
    const auto payload_deadline = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!read_exact(payload.data(), size, payload_deadline))
        return std::nullopt;
    qz::QuilD2KoradMessage message;
    if (!message.ParseFromString(payload))
        throw std::runtime_error("malformed message from the daemon");
    return message;
}

std::optional<qz::QuilD2KoradMessage> korad_t::receive_tag(qz::QuilD2KoradMessage::MessageTag tag,
                                                           const qz::QuilDConfig& config,
                                                           std::chrono::milliseconds timeout)
{
    // One deadline covers the whole search, so a stream of other messages cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        std::optional<qz::QuilD2KoradMessage> message = receive(left);
        if (!message || message->tag() == tag)
            return message;
        // The result is ignored: a notification gets no reply and is dropped here.
        answer(*message, config);
    }
}

void korad_t::send(const qz::Korad2QuilDMessage& message) { send_frame(message.SerializeAsString()); }

void korad_t::send_frame(const std::string& payload)
{
    if (link_ < 0)
        throw std::logic_error("no link to the daemon");
    std::string frame(4, '\0');
    const std::uint32_t size = std::uint32_t(payload.size());
    for (int i = 0; i < 4; ++i)
        frame[i] = char(size >> (8 * i));
    frame += payload;
    write_all(link_, frame.data(), frame.size());
}

void korad_t::send_config(const qz::QuilDConfig& config)
{
    qz::Korad2QuilDMessage response;
    response.set_tag(qz::Korad2QuilDMessage::GET_CONFIG_RESPONSE);
    // Counts up with every configuration sent, requested or not, and carries on across restarts of
    // the daemon.
    response.set_config_revision(++revision_);
    response.mutable_config()->CopyFrom(config);
    send(response);
}

bool korad_t::answer(const qz::QuilD2KoradMessage& message, const qz::QuilDConfig& config)
{
    qz::Korad2QuilDMessage response;
    const std::string* path = nullptr;
    switch (message.tag()) {
    case qz::QuilD2KoradMessage::GET_CONFIG_REQUEST:
        // send_config sends a complete response itself, so this case returns before the shared
        // send below.
        send_config(config);
        return true;
    case qz::QuilD2KoradMessage::GET_OSTK_REQUEST:
        response.set_tag(qz::Korad2QuilDMessage::GET_OSTK_RESPONSE);
        path = &options_.ostk_socket;
        break;
    case qz::QuilD2KoradMessage::GET_MELVID_REQUEST:
        response.set_tag(qz::Korad2QuilDMessage::GET_MELVID_RESPONSE);
        path = &options_.melvid_socket;
        break;
    case qz::QuilD2KoradMessage::GET_ANTISPAM_REQUEST:
        response.set_tag(qz::Korad2QuilDMessage::GET_ANTISPAM_RESPONSE);
        path = &options_.antispam_socket;
        break;
    default:
        return false;
    }
    if (path->empty()) {
        response.mutable_error()->set_code(qz::EC_NOT_INSTALLED);
        response.mutable_error()->set_what("not installed");
    } else {
        response.set_socket_path(*path);
    }
    send(response);
    return true;
}

void korad_t::close_link()
{
    if (link_ >= 0)
        ::close(link_);
    // The reset value makes a second close do nothing, receive return nullopt and send_frame
    // throw.
    link_ = -1;
}

void korad_t::signal(int signal)
{
    if (pid_ > 0)
        ::kill(pid_, signal);
}

// Polls without blocking, and at least once even with a zero timeout. The status is handed out
// once: reaping clears pid_, so later calls return nullopt until the next start.
std::optional<int> korad_t::wait_exit(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            return exit_status(status);
        }
        if (done < 0 && errno != EINTR)
            cf_throw_errno("waitpid");
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string korad_t::describe(const qz::QuilD2KoradMessage& message)
{
    const std::string name = qz::QuilD2KoradMessage::MessageTag_Name(message.tag());
    switch (message.tag()) {
    case qz::QuilD2KoradMessage::MY_STAT_NOTIFICATION:
        return "stat " + message.stat().ShortDebugString();
    case qz::QuilD2KoradMessage::MY_INFO_NOTIFICATION:
        return "info revision " + std::to_string(message.config_revision()) + " " + message.info().ShortDebugString();
    case qz::QuilD2KoradMessage::MY_INCIDENTS_NOTIFICATION: {
        std::string text = "incident";
        for (const qz::NetIncident& incident : message.incident())
            text += " " + incident.ShortDebugString();
        return text;
    }
    default:
        return name;
    }
}

} // namespace qd::standin
