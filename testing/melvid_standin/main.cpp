// melvid-standin: a stand-in for the suite's lookup daemon MelviD.
//
//   melvid-standin --socket PATH [--lists FILE] [--mode MODE] [--delay MS]
//
// Serves LOOKUP_REQUESTs on the local socket PATH from the tagged lists of
// FILE (see testing/melvid_standin.h for the format) until SIGTERM or
// SIGINT. MODE is one of answer (default), no-answer, close, malformed,
// unknown-serial, no-serial, check-response, oversized; --delay holds every answer
// back for MS milliseconds. Give PATH to korad-standin with --melvid.
#include "testing/melvid_standin.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include <unistd.h>

namespace {

int usage()
{
    std::cerr << "usage: melvid-standin --socket PATH [--lists FILE] [--mode MODE] [--delay MS]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string socket_path;
    std::string lists_path;
    std::string mode = "answer";
    long delay = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (arg == "--socket")
            socket_path = value;
        else if (arg == "--lists")
            lists_path = value;
        else if (arg == "--mode")
            mode = value;
        else if (arg == "--delay")
            delay = std::strtol(value.c_str(), nullptr, 10);
        else
            return usage();
    }
    if (socket_path.empty())
        return usage();

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Blocked before the serving thread starts, so only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        qd::standin::melvid_t melvid(socket_path,
                                     lists_path.empty() ? qd::standin::melvid_lists_t{}
                                                        : qd::standin::load_melvid_lists(lists_path));
        melvid.set_mode(qd::standin::parse_melvid_mode(mode));
        melvid.set_delay(std::chrono::milliseconds(delay));
        std::cout << "melvid-standin: listening on " << socket_path << std::endl;
        int received = 0;
        sigwait(&signals, &received);
    } catch (const std::exception& e) {
        std::cerr << "melvid-standin: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
