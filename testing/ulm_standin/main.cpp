// ulm-standin: a stand-in for the anti-spam daemon ULM.
//
//   ulm-standin --socket PATH [--mode MODE] [--error-code N] [--no-accept] [--verbose]
//
// Listens on the local socket PATH, then prints "ulm-standin: listening on
// PATH" on standard output, and answers GET_SPAM_REPORT_REQUEST with the
// score of the message's "X-Test-Score:" header field (default 0). MODE
// (answer, error, silent, close, malformed, no-serial, no-report,
// unknown-tag; default answer) and a message's "X-Test-Ulm:" field choose
// another behaviour (testing/ulm_standin.h). --no-accept listens without
// ever accepting (its backlog fills). Runs until SIGTERM or SIGINT
// and removes the socket file then.
#include "testing/standin_main.h"
#include "testing/ulm_standin.h"

#include <cstdlib>
#include <iostream>

namespace {

const char usage[] = "usage: ulm-standin --socket PATH [--mode answer|error|silent|close|malformed|no-serial|\n"
                     "                   no-report|unknown-tag] [--error-code N] [--no-accept] [--verbose]\n";

} // namespace

int main(int argc, char** argv)
{
    using namespace qd::standin;
    ulm_options_t options;
    bool verbose = false;
    bool no_accept = false;
    const standin_switch_t mode{"--mode", true, [&](const std::string& value) {
                                    const auto mode = parse_ulm_mode(value);
                                    if (mode)
                                        options.mode = *mode;
                                    return mode.has_value();
                                }};
    const standin_switch_t error_code{"--error-code", true, [&](const std::string& value) {
                                          const int code = std::atoi(value.c_str());
                                          if (!qz::ErrorCode_IsValid(code))
                                              return false;
                                          options.error_code = static_cast<qz::ErrorCode>(code);
                                          return true;
                                      }};
    if (const auto status = read_switches(argc, argv,
                                          {text_switch("--socket", options.socket_path), mode, error_code,
                                           flag_switch("--no-accept", no_accept), flag_switch("--verbose", verbose)},
                                          usage))
        return *status;
    options.accept = !no_accept;
    if (options.socket_path.empty())
        return usage_error(usage);

    return report_failure("ulm-standin", 1, [&] {
        boost::asio::io_service io_service;
        ulm_server_t server(io_service, options);
        if (verbose) {
            server.set_responder([options](const ulm::ClientMessage& request) {
                std::cout << "ulm-standin: " << ulm_server_t::describe(request) << std::endl;
                return react(request, options);
            });
        }
        serve_until_stopped(io_service, "ulm-standin", server.path());
        return 0;
    });
}
