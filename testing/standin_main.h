// The skeleton the stand-ins' and bench tools' main programs share: their
// switches read in order against a table (with Boost.Program_options), the
// usage reply (status 2), `--help`, an exception reported as one line, and
// serving until SIGTERM or SIGINT. Each program keeps its own switches and
// usage text; this file only walks them.
#pragma once

#include <boost/asio/io_service.hpp>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qd::standin {

// One command-line switch. `take` gets the value that follows the switch (an
// empty one for a flag) and returns false for a value it refuses. A switch
// that `ends` the program (one that prints something and is done) ends it
// with status 0 once taken. A name without the leading "--" (such as
// "PORT") is a positional argument: the words that are no switch fill the
// positional entries in table order, one each. `description` is what
// `--help` says of the switch.
struct standin_switch_t {
    std::string name;
    bool takes_value = false;
    std::function<bool(const std::string& value)> take;
    bool ends = false;
    std::string description = {};
};

// A flag that sets `on`.
standin_switch_t flag_switch(std::string name, bool& on, std::string description = {});

// A switch whose value is kept as it is in `value`.
standin_switch_t text_switch(std::string name, std::string& value, std::string description = {});

// Reads `text` whole as a decimal number of type `Number`: digits only (a
// "-" first for a signed type), within the type's range.
template <class Number>
bool read_number(const std::string& text, Number& value)
{
    Number parsed{};
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, parsed);
    if (text.empty() || error != std::errc() || at != end)
        return false;
    value = parsed;
    return true;
}

// A switch whose value is read whole as a decimal number into `value`
// (`read_number`); anything else is refused.
template <class Number>
standin_switch_t number_switch(std::string name, Number& value, std::string description = {})
{
    return {std::move(name), true, [&value](const std::string& text) { return read_number(text, value); }, false,
            std::move(description)};
}

// Reads argv[1..] in order. An unknown switch, a missing value, a refused
// one or a word where no positional argument is left writes `usage` on
// standard error and comes to status 2; a switch that `ends` comes to status
// 0, and so does `--help`, which every table has: it writes `usage` and the
// switches with their descriptions on standard output. Nothing (the program
// goes on) once every argument is taken.
std::optional<int> read_switches(int argc, char** argv, const std::vector<standin_switch_t>& switches,
                                 const char* usage);

// Writes `usage` on standard error and returns 2, the status of a usage error.
int usage_error(const char* usage);

// Runs `body` and returns its status; an exception it throws is written as
// "NAME: what" on standard error and comes to status `failure`.
int report_failure(const char* name, int failure, const std::function<int()>& body);

// "NAME: listening on PATH" on standard output, which tests wait for.
void say_listening(const char* name, const std::string& path);

// Says that the stand-in listens on `path`, then runs `io` until SIGTERM or
// SIGINT stops it.
void serve_until_stopped(boost::asio::io_service& io, const char* name, const std::string& path);

// For a stand-in that serves on threads of its own: blocks SIGTERM and SIGINT
// once made, before those threads start, so that only `wait` sees them.
class stop_signals_t {
public:
    stop_signals_t();
    // Returns once SIGTERM or SIGINT arrives.
    void wait();

private:
    sigset_t signals_;
};

} // namespace qd::standin
