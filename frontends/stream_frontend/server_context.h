// What a front end's server reads of the daemon: the I/O service, the
// configuration in force (read at every use, never copied), the signal
// emitted after each applied configuration, and the rules processors.
//
// The daemon builds it from `qd::config_t` and the rules engine; tests
// build it from a configuration of their own and a scripted processor.
#pragma once

#include "rules/engine.h"

#include "quild_config.pb.h"

#include <boost/asio/io_service.hpp>
#include <boost/signals2/signal.hpp>

#include <functional>

namespace qd {
class config_t;
}

namespace qd::stream_frontend {

struct server_context_t {
    using processor_t = rules::engine_t::processor_t;

    boost::asio::io_service& io_service;
    const qz::QuilDConfig& config;
    boost::signals2::signal<void()>& config_updated;
    // A processor for the given interface (0 native, 1 milter, 2 spamd,
    // 3 rspamd).
    std::function<processor_t(int interface)> create_processor;
};

// Over the daemon's configuration holder and rules engine, both of which
// outlive every server.
server_context_t make_server_context(boost::asio::io_service& io_service, config_t& config,
                                     rules::engine_t& rules_engine);

} // namespace qd::stream_frontend
