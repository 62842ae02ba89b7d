// ostrel-standin: a stand-in for the scanning agent Ostrel (see
// testing/ostrel_standin.h for what it finds and answers).
//
//   ostrel-standin --socket PATH [--delay-ms N] [--alarm CODE]
//                  [--close-on-scan] [--malformed] [--cure] [--stray-answers]
//                  [--quiet]
//
// Hand PATH to the supervisor stand-in (`korad-standin --ostk PATH`).
// Every request and answer is written to standard output unless --quiet.
// SIGTERM and SIGINT end it and remove the socket file.
#include "testing/ostrel_standin.h"
#include "testing/standin_main.h"

#include <csignal>
#include <iostream>

namespace {

const char usage[] = "usage: ostrel-standin --socket PATH [--delay-ms N] [--alarm CODE] [--close-on-scan]\n"
                     "                      [--malformed] [--cure] [--stray-answers] [--quiet]\n";

} // namespace

int main(int argc, char** argv)
{
    using namespace qd::standin;
    ostrel_options_t options;
    bool quiet = false;
    if (const auto status = read_switches(
            argc, argv,
            {text_switch("--socket", options.socket_path), number_switch("--delay-ms", options.delay_ms),
             number_switch("--alarm", options.alarm_code), flag_switch("--close-on-scan", options.close_on_scan),
             flag_switch("--malformed", options.malformed), flag_switch("--cure", options.cure),
             flag_switch("--stray-answers", options.stray_answers), flag_switch("--quiet", quiet)},
            usage))
        return *status;
    if (options.socket_path.empty())
        return usage_error(usage);
    if (!quiet)
        options.trace = [](const std::string& line) { std::cout << "ostrel-standin: " << line << std::endl; };
    ::signal(SIGPIPE, SIG_IGN);
    return report_failure("ostrel-standin", 1, [&] {
        boost::asio::io_service io;
        ostrel_server_t server(io, options);
        serve_until_stopped(io, "ostrel-standin", options.socket_path);
        return 0;
    });
}
