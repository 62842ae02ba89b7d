// The listener shared by the floor servers (spamd_floor.cpp,
// milter_floor.cpp): one Boost.Asio event loop on 127.0.0.1:PORT that
// starts a `Session` for every accepted socket.
#pragma once

#include "testing/standin_main.h"

#include <utility>

#include <boost/asio.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>

namespace qd::bench {

template <class Session>
void accept_sessions(boost::asio::ip::tcp::acceptor& acceptor)
{
    acceptor.async_accept([&acceptor](auto error, boost::asio::ip::tcp::socket socket) {
        if (!error)
            std::make_shared<Session>(std::move(socket))->start();
        accept_sessions<Session>(acceptor);
    });
}

// `program PORT`: serves until killed; 2 for bad usage (no port, or one
// that is not a number from 1 to 65535), 0 after --help.
template <class Session>
int serve_floor(int argc, char** argv, const char* program)
{
    const std::string usage = std::string("usage: ") + program + " PORT\n";
    unsigned short port = 0;
    if (const auto status = standin::read_switches(
            argc, argv, {standin::number_switch("PORT", port, "the port on 127.0.0.1")}, usage.c_str()))
        return *status;
    if (port == 0)
        return standin::usage_error(usage.c_str());
    boost::asio::io_context io(1);
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    acceptor.listen(4096);
    accept_sessions<Session>(acceptor);
    io.run();
    return 0;
}

} // namespace qd::bench
