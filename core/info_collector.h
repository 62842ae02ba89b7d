// Reports the health of the DNSxL, URL-category, scan and anti-spam engines
// to KoraD (MY_INFO_NOTIFICATION).
//
// This is the smallest form: `start` reads the four states and sends them
// when they or the revision changed since the last report; `stop` does
// nothing; the engines are not watched between applies. The apply step
// calls `stop` before `config_updated` and `start` after the user switch.
#pragma once

#include "quild_appinfo.pb.h"

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <optional>

namespace qd {

class inventory_t;

class info_collector_t {
public:
    explicit info_collector_t(inventory_t& inventory);
    info_collector_t(const info_collector_t&) = delete;
    info_collector_t& operator=(const info_collector_t&) = delete;

    void start(std::uint32_t revision);
    void stop();

private:
    void on_shutdown();

    inventory_t& inventory_;
    std::uint32_t revision_ = 0;
    std::optional<qz::QuilDAppInfo> sent_;
    boost::signals2::scoped_connection shutdown_connection_;
};

} // namespace qd
