#include "testing/standin_main.h"

#include <boost/asio/signal_set.hpp>

#include <exception>
#include <iostream>

#include <pthread.h>

namespace qd::standin {

standin_switch_t flag_switch(std::string name, bool& on)
{
    return {std::move(name), false, [&on](const std::string&) { return on = true; }};
}

standin_switch_t text_switch(std::string name, std::string& value)
{
    return {std::move(name), true, [&value](const std::string& text) {
                value = text;
                return true;
            }};
}

std::optional<int> read_switches(int argc, char** argv, const std::vector<standin_switch_t>& switches,
                                 const char* usage)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const standin_switch_t* known = nullptr;
        for (const standin_switch_t& s : switches)
            if (s.name == arg && !known)
                known = &s;
        if (!known || (known->takes_value && i + 1 >= argc))
            return usage_error(usage);
        const std::string value = known->takes_value ? argv[++i] : "";
        if (!known->take(value))
            return usage_error(usage);
        if (known->ends)
            return 0;
    }
    return std::nullopt;
}

int usage_error(const char* usage)
{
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
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    say_listening(name, path);
    io.run();
}

stop_signals_t::stop_signals_t()
{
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
