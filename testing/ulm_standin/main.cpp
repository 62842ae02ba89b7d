// ulm-standin: a stand-in for the anti-spam daemon ULM.
//
//   ulm-standin --socket PATH [--mode MODE] [--error-code N] [--verbose]
//
// Listens on the local socket PATH, then prints "ulm-standin: listening on
// PATH" on standard output, and answers GET_SPAM_REPORT_REQUEST with the
// score of the message's "X-Test-Score:" header field (default 0). MODE
// (answer, error, silent, close, malformed, no-serial, no-report,
// unknown-tag; default answer) and a message's "X-Test-Ulm:" field choose
// another behaviour (testing/ulm_standin.h). Runs until SIGTERM or SIGINT
// and removes the socket file then.
#include "testing/ulm_standin.h"

#include "proto/lex_text.h"

#include <boost/asio/signal_set.hpp>

#include <cstdlib>
#include <iostream>

namespace {

int usage()
{
    std::cerr << "usage: ulm-standin --socket PATH [--mode answer|error|silent|close|malformed|no-serial|\n"
                 "                   no-report|unknown-tag] [--error-code N] [--verbose]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    qd::standin::ulm_options_t options;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                std::exit(usage());
            return argv[++i];
        };
        if (arg == "--socket") {
            options.socket_path = value();
        } else if (arg == "--mode") {
            const auto mode = qd::standin::parse_ulm_mode(value());
            if (!mode)
                return usage();
            options.mode = *mode;
        } else if (arg == "--error-code") {
            const int code = std::atoi(value().c_str());
            if (!qz::ErrorCode_IsValid(code))
                return usage();
            options.error_code = static_cast<qz::ErrorCode>(code);
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            return usage();
        }
    }
    if (options.socket_path.empty())
        return usage();

    try {
        boost::asio::io_service io_service;
        qd::standin::ulm_server_t server(io_service, options);
        if (verbose) {
            server.set_responder([options](const ulm::ClientMessage& request) {
                std::cout << "ulm-standin: " << qd::standin::ulm_server_t::describe(request) << std::endl;
                return qd::standin::react(request, options);
            });
        }
        boost::asio::signal_set signals(io_service, SIGTERM, SIGINT);
        signals.async_wait([&](const boost::system::error_code&, int) { io_service.stop(); });
        std::cout << "ulm-standin: listening on " << server.path() << std::endl;
        io_service.run();
    } catch (const std::exception& e) {
        std::cerr << "ulm-standin: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
