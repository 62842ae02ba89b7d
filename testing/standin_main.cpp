/*
 * Turns a table of switches into a Boost.Program_options description, lets Boost split the command
 * line, and then walks the result in order, handing each value to its table entry's `take`. The
 * parser settles names and the number of values, while the entries settle what a value may be. The
 * outcome is a status to exit with, or nothing when the program should go on. The rest covers what
 * happens around that: one-line failure reports and two ways to wait for SIGTERM or SIGINT, one on
 * an io_service and one on a signal mask.
 */
#include "testing/standin_main.h"

#include <boost/asio/signal_set.hpp>
#include <boost/program_options.hpp>

#include <exception>
#include <iostream>

#include <pthread.h>

namespace qd::standin {

standin_switch_t flag_switch(std::string name, bool& on, std::string description)
{
    // The assignment is also the result, so a flag is never refused. `on` is held by reference and
    // must outlive the table.
    return {std::move(name), false, [&on](const std::string&) { return on = true; }, false, std::move(description)};
}

standin_switch_t text_switch(std::string name, std::string& value, std::string description)
{
    return {std::move(name), true,
            [&value](const std::string& text) {
                value = text;
                return true;
            },
            false, std::move(description)};
}

namespace {

namespace po = boost::program_options;

// Searching backwards from position 0 can match only at the start: "--delay" is a switch, "PORT"
// is positional.
bool is_positional(const standin_switch_t& s) { return s.name.rfind("--", 0) != 0; }

std::string option_name(const standin_switch_t& s) { return is_positional(s) ? s.name : s.name.substr(2); }

// The parser's view of the table: every entry, and the visible part that
// `--help` lists. Values stay untyped: the table's own `take` reads them.
struct described_t {
    po::options_description all;
    po::options_description visible{"Switches"};
    po::positional_options_description positional;
};

void describe(const std::vector<standin_switch_t>& switches, described_t& d)
{
    d.visible.add_options()("help", new po::untyped_value(true), "print this help and exit");
    for (const standin_switch_t& s : switches) {
        // True means the option takes no token. A positional entry always takes one, because the
        // bare word itself becomes its value.
        auto* value = new po::untyped_value(!s.takes_value && !is_positional(s));
        if (is_positional(s)) {
            d.all.add_options()(s.name.c_str(), value, s.description.c_str());
            d.positional.add(s.name.c_str(), 1);
        } else {
            d.visible.add_options()(option_name(s).c_str(), value, s.description.c_str());
        }
    }
    // Boost copies the group as it is at this moment, so this must follow the loop that fills
    // `visible`.
    d.all.add(d.visible);
}

} // namespace

std::optional<int> read_switches(int argc, char** argv, const std::vector<standin_switch_t>& switches,
                                 const char* usage)
{
    described_t d;
    describe(switches, d);
    // Built before the try block because the loop below needs it and it has no default
    // constructor.
    po::parsed_options parsed(&d.all);
    try {
        // No guessing of abbreviated names: a switch is taken only by its
        // whole name. Unknown switches are kept, in order, and refused
        // below, so that a switch that ends the program before them wins.
        parsed = po::command_line_parser(argc, argv)
                     .options(d.all)
                     .positional(d.positional)
                     .style(po::command_line_style::unix_style ^ po::command_line_style::allow_guessing)
                     .allow_unregistered()
                     .run();
    } catch (const po::error&) {
        // A missing value or a surplus bare word lands here before any `take` has run, so even an
        // earlier `--help` does not win over it.
        return usage_error(usage);
    }
    for (const po::option& option : parsed.options) {
        if (option.unregistered || option.string_key.empty())
            return usage_error(usage);
        if (option.string_key == "help") {
            std::cout << usage << "\n" << d.visible << std::flush;
            return 0;
        }
        const standin_switch_t* known = nullptr;
        for (const standin_switch_t& s : switches)
            if (option_name(s) == option.string_key && !known)
                known = &s;
        // A flag carries no token and so hands `take` an empty string.
        const std::string value = option.value.empty() ? std::string() : option.value.front();
        // A positional entry comes from a bare word, never from "--NAME".
        if (!known || is_positional(*known) != (option.position_key >= 0) || !known->take(value))
            return usage_error(usage);
        if (known->ends)
            return 0;
    }
    return std::nullopt;
}

int usage_error(const char* usage)
{
    // No newline is added, so `usage` has to end with its own.
    std::cerr << usage;
    return 2;
}

int report_failure(const char* name, int failure, const std::function<int()>& body)
{
    try {
        return body();
    } catch (const std::exception& e) {
        std::cerr << name << ": " << e.what() << "\n";
        return failure;
    }
}

void say_listening(const char* name, const std::string& path)
{
    std::cout << name << ": listening on " << path << std::endl;
}

void serve_until_stopped(boost::asio::io_service& io, const char* name, const std::string& path)
{
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    // The wait is registered before the listening line goes out, so a test that sends SIGTERM on
    // seeing that line gets a clean return from `run`.
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    say_listening(name, path);
    io.run();
}

stop_signals_t::stop_signals_t()
{
    // Threads inherit the mask of the thread that creates them. A signal that arrives before
    // `wait` stays pending and makes `wait` return at once.
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

void stop_signals_t::wait()
{
    int received = 0;
    sigwait(&signals_, &received);
}

} // namespace qd::standin
