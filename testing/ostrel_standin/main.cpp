// ostrel-standin: a stand-in for the scanning agent Ostrel (see
// testing/ostrel_standin.h for what it finds and answers).
//
//   ostrel-standin --socket PATH [--delay-ms N] [--alarm CODE]
//                  [--close-on-scan] [--malformed] [--cure] [--quiet]
//
// Hand PATH to the supervisor stand-in (`korad-standin --ostk PATH`).
// Every request and answer is written to standard output unless --quiet.
// SIGTERM and SIGINT end it and remove the socket file.
#include "testing/ostrel_standin.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>

namespace {

int usage()
{
    std::cerr << "usage: ostrel-standin --socket PATH [--delay-ms N] [--alarm CODE] [--close-on-scan]\n"
                 "                      [--malformed] [--cure] [--quiet]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    qd::standin::ostrel_options_t options;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                std::exit(usage());
            return argv[++i];
        };
        if (arg == "--socket")
            options.socket_path = value();
        else if (arg == "--delay-ms")
            options.delay_ms = static_cast<unsigned>(std::atoi(value().c_str()));
        else if (arg == "--alarm")
            options.alarm_code = std::atoi(value().c_str());
        else if (arg == "--close-on-scan")
            options.close_on_scan = true;
        else if (arg == "--malformed")
            options.malformed = true;
        else if (arg == "--cure")
            options.cure = true;
        else if (arg == "--quiet")
            quiet = true;
        else
            return usage();
    }
    if (options.socket_path.empty())
        return usage();
    if (!quiet)
        options.trace = [](const std::string& line) { std::cout << "ostrel-standin: " << line << std::endl; };
    ::signal(SIGPIPE, SIG_IGN);
    try {
        boost::asio::io_service io;
        qd::standin::ostrel_server_t server(io, options);
        boost::asio::signal_set signals(io, SIGTERM, SIGINT);
        signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
        std::cout << "ostrel-standin: listening on " << options.socket_path << std::endl;
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "ostrel-standin: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
