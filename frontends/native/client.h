// The native front end's client: one per accepted native connection, at the
// same time the connection's link (`ipc_t`) and the owner of its requests.
//
// A request is keyed by the serial the client program chose. CHECK fields
// build it up (envelope fields replace, data pieces accumulate); the CHECK
// that carries the rule set hands it to the rules engine's processor, and
// the completion answers READY (or ALARM for a failed processing with
// `block_unchecked`). Several requests of one connection may be processed at
// once; replies leave in the order in which processings finish. CANCEL, the
// end of the connection, or a link failure drop requests without reply and
// stop their processing; a late completion of a dropped request is ignored.
//
// Bounds: what one request holds (message text and envelope) and what all
// requests of the connection hold together are capped, and so is the number
// of open requests. A request that would pass a byte cap is refused: its
// bytes are released at once, later pieces are ignored, and the CHECK that
// carries its rule set is answered with ALARM EC_BAD_MESSAGE_SIZE. Opening a
// request past the count cap ends the connection. A rule set for a serial
// without a request, or for one in processing, is answered with ALARM
// EC_PROTOCOL_VIOLATION ("Protocol violation"); pieces for a request in
// processing are ignored (they would alter a message being judged).
#pragma once

#include "frontends/native/ipc.h"
#include "net/message_budget.h"

#include "rules/engine.h"
#include "rules/task.h"

#include <cstdint>
#include <map>
#include <memory>

namespace qd::client {

struct limits_t {
    // One request's text and envelope: a larger message could not come
    // back in one reply frame anyway.
    static constexpr std::uint64_t default_max_request_bytes = ipc_t::max_frame_size;
    // All requests of one connection together.
    static constexpr std::uint64_t default_max_connection_bytes = 256u * 1024 * 1024;
    // Requests open at once on one connection.
    static constexpr std::size_t default_max_requests = 4096;

    std::uint64_t max_request_bytes = default_max_request_bytes;
    std::uint64_t max_connection_bytes = default_max_connection_bytes;
    std::size_t max_requests = default_max_requests;
};

class client_t final : public ipc_t, public std::enable_shared_from_this<client_t> {
public:
    using processor_t = qd::rules::engine_t::processor_t;

    explicit client_t(processor_t processor, limits_t limits = {});
    ~client_t() override;

    const limits_t& limits() const noexcept { return limits_; }
    std::size_t request_count() const noexcept { return requests_.size(); }
    std::uint64_t held_bytes() const noexcept { return held_bytes_; }

private:
    struct request_t {
        qd::rules::processing_task_data_t task;
        // Bytes of text and envelope counted against the limits.
        std::uint64_t held = 0;
        // Tells this request's completion from one of an earlier request
        // that used the same serial.
        std::uint64_t generation = 0;
        bool running = false;
        bool refused = false;
    };
    using requests_t = std::map<std::uint32_t, request_t>;

    // qd::client::ipc_t
    std::shared_ptr<ipc_t> get_self() override;
    void on_ipc_error(const boost::system::error_code& error) override;
    void on_ipc_socket(std::uint32_t serial, const qz::IPSocket& socket) override;
    void on_ipc_helostring(std::uint32_t serial, const std::string& helo) override;
    void on_ipc_envelope_from(std::uint32_t serial, const std::string& from) override;
    void on_ipc_envelope_rcpt(std::uint32_t serial,
                              const google::protobuf::RepeatedPtrField<std::string>& rcpt) override;
    void on_ipc_data(std::uint32_t serial, const std::string& data) override;
    void on_ipc_rule_set(std::uint32_t serial, qz::RuleSet&& rule_set, const ot::ScanOptions& options,
                         bool block_unchecked) override;
    void on_ipc_cancel(std::uint32_t serial) override;
    bool busy() const override;
    bool has_requests() const override { return !requests_.empty(); }

    // The request that takes a new piece, created when absent; null when the
    // piece must be ignored (refused or in processing).
    request_t* piece_target(std::uint32_t serial);
    // Counts a change of `old_size` to `new_size` bytes held by `request`;
    // false (and the request refused) when that passes a limit.
    bool admit(std::uint32_t serial, request_t& request, std::uint64_t old_size, std::uint64_t new_size);
    bool complete(std::uint32_t serial, std::uint64_t generation, const std::exception_ptr& error,
                  const qd::MimeScanReport& report);
    void answer(std::uint32_t serial, request_t& request, const std::exception_ptr& error,
                const qd::MimeScanReport& report, bool& result);
    void erase(requests_t::iterator it);
    void erase_all();

    processor_t processor_;
    limits_t limits_;
    requests_t requests_;
    std::uint64_t held_bytes_ = 0;
    // held_bytes_ as a share of the daemon's budget (net/message_budget.h):
    // a request that would pass it is refused like one too large.
    net::message_budget_t::lease_t lease_{net::daemon_budget()};
    std::uint64_t next_generation_ = 0;
};

} // namespace qd::client
