// melvid-standin: a stand-in for the suite's lookup daemon MelviD.
//
//   melvid-standin --socket PATH [--lists FILE] [--mode MODE] [--delay MS]
//
// Serves LOOKUP_REQUESTs on the local socket PATH from the tagged lists of
// FILE (see testing/melvid_standin.h for the format) until SIGTERM or
// SIGINT. MODE is one of answer (default), no-answer, close, malformed,
// unknown-serial, no-serial, check-response, oversized, error-zero; --delay holds every answer
// back for MS milliseconds. Give PATH to korad-standin with --melvid.
#include "testing/melvid_standin.h"
#include "testing/standin_main.h"

#include <csignal>
#include <string>

namespace {

const char usage[] = "usage: melvid-standin --socket PATH [--lists FILE] [--mode MODE] [--delay MS]\n"
                     "MODE: answer (default), no-answer, close, malformed, unknown-serial, no-serial,\n"
                     "      check-response, oversized\n";

} // namespace

int main(int argc, char** argv)
{
    using namespace qd::standin;
    std::string socket_path;
    std::string lists_path;
    std::string mode = "answer";
    long delay = 0;
    if (const auto status = read_switches(argc, argv,
                                          {text_switch("--socket", socket_path), text_switch("--lists", lists_path),
                                           text_switch("--mode", mode), number_switch("--delay", delay)},
                                          usage))
        return *status;
    if (socket_path.empty())
        return usage_error(usage);

    stop_signals_t stop;
    std::signal(SIGPIPE, SIG_IGN);
    return report_failure("melvid-standin", 1, [&] {
        melvid_t melvid(socket_path, lists_path.empty() ? melvid_lists_t{} : load_melvid_lists(lists_path));
        melvid.set_mode(parse_melvid_mode(mode));
        melvid.set_delay(std::chrono::milliseconds(delay));
        say_listening("melvid-standin", socket_path);
        stop.wait();
        return 0;
    });
}
