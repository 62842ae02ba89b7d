// What a front end's server reads of the daemon: the I/O service, the
// configuration in force (read at every use, never copied), the signal
// emitted after each applied configuration, and the rules processors.
//
// The daemon's core builds it from its configuration holder and rules
// engine (core/frontend_observers.h); tests build it from a configuration of
// their own and a scripted processor.
#pragma once

#include "rules/engine.h"

#include "quild_config.pb.h"

#include <boost/asio/io_service.hpp>
#include <boost/signals2/signal.hpp>

#include <functional>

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

} // namespace qd::stream_frontend
