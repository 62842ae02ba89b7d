/*
 * Collects ended child processes and logs how each one ended. The constructor registers SIGCHLD
 * and arms a single wait; the handler empties the queue of ended children and then arms the next
 * wait.
 */
#include "core/cemetry.h"

#include "framework/error.h"
#include "framework/log.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

namespace qd {

cemetry_t::cemetry_t(boost::asio::io_service& io_service) : signals_(io_service)
{
    boost::system::error_code error;
    signals_.add(SIGCHLD, error);
    if (error)
        throw boost::system::system_error(error, "add");
    wait();
}

void cemetry_t::wait()
{
    signals_.async_wait([this](const boost::system::error_code& e, int s) { on_sigchld(e, s); });
}

void cemetry_t::on_sigchld(const boost::system::error_code& error, int)
{
    // Cancelling or destroying the signal set completes the wait with operation_aborted; returning
    // here arms no new one.
    if (error) {
        if (error == boost::asio::error::operation_aborted)
            return;
        throw boost::system::system_error(error, "SIGCHLD");
    }
    // Pending signals of one kind merge, so one SIGCHLD can stand for several ended children.
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ECHILD)
                break;
            cf_throw_errno("waitpid()");
        }
        // Children exist, but none of them has ended yet.
        if (pid == 0)
            break;
        if (cf_log_t::enabled(cf_log_t::Info)) {
            // The low seven bits hold the ending signal, 0 for a normal exit, whose code is in the
            // next byte: `_exit(3)` gives 0x300, logged as code 3.
            if ((status & 0x7f) == 0)
                cf_log_t::log(cf_log_t::Info, "Child with pid ", pid, " terminated with code ", status >> 8);
            else
                cf_log_t::log(cf_log_t::Info, "Child with pid ", pid, " terminated by signal ", status & 0x7f);
        }
    }
    wait();
}

} // namespace qd
