// The native front end's client; see client.h.
#include "frontends/native/client.h"

#include "framework/log_cut.h"
#include "framework/error.h"
#include "framework/exception_text.h"
#include "framework/log.h"

#include <boost/asio/error.hpp>

namespace qd::client {

namespace {

constexpr const char* prefix = "QuilD client: ";
constexpr std::string_view who = "QuilD client";

// The address bytes plus a fixed four: a 9-byte address counts as 13.
std::uint64_t size_of(const qz::IPSocket& socket) { return socket.address().size() + sizeof(std::uint32_t); }

// Counts the string bytes only, without per-item overhead; an empty list counts as 0.
std::uint64_t size_of(const google::protobuf::RepeatedPtrField<std::string>& list)
{
    std::uint64_t n = 0;
    for (const auto& item : list)
        n += item.size();
    return n;
}

std::exception_ptr protocol_violation()
{
    return make_system_error_ptr(qz::make_error_code(qz::EC_PROTOCOL_VIOLATION));
}

std::exception_ptr request_too_large()
{
    return std::make_exception_ptr(
        boost::system::system_error(qz::make_error_code(qz::EC_BAD_MESSAGE_SIZE), "native request too large"));
}

std::string text_of(const boost::optional<rules::message_rule_set_t>& rule_set)
{
    return rule_set ? log_cut(rule_set->ShortDebugString()).str() : std::string();
}

} // namespace

client_t::client_t(processor_t processor, limits_t limits) : processor_(std::move(processor)), limits_(limits) {}

client_t::~client_t() { erase_all(); }

std::shared_ptr<ipc_t> client_t::get_self() { return shared_from_this(); }

// Finds the request a piece belongs to, or opens one for a new serial. A null result means the
// piece is to be dropped and the connection goes on; too many open requests throws instead, before
// anything is added to the map. Refused requests count towards that limit until they are checked
// or cancelled.
client_t::request_t* client_t::piece_target(std::uint32_t serial)
{
    auto it = requests_.find(serial);
    if (it == requests_.end()) {
        if (requests_.size() >= limits_.max_requests) {
            note_error(who, "too many requests: serial=", serial);
            cf_throw_error(qz::EC_PROTOCOL_VIOLATION, "too many requests");
        }
        it = requests_.try_emplace(serial).first;
    }
    request_t& request = it->second;
    // Dropped without a log line, since admit() already logged the refusal. The check that follows
    // gets the answer.
    if (request.refused)
        return nullptr;
    // The processor was given a pointer to this task, so its fields must not change while it
    // works.
    if (request.running || request.task.is_processing()) {
        note_error(who, "piece ignored, processing in progress: serial=", serial);
        return nullptr;
    }
    return &request;
}

// Accounts for a field changing from old_size to new_size, before the caller stores it. With 100
// bytes held by the request and 500 on the connection, replacing a 10-byte field by 30 bytes gives
// 120 and 520. old_size must already be part of request.held, or the unsigned subtraction would
// wrap. On false the request has lost all its pieces and the caller must not store the new one.
bool client_t::admit(std::uint32_t serial, request_t& request, std::uint64_t old_size, std::uint64_t new_size)
{
    const std::uint64_t held = request.held - old_size + new_size;
    const std::uint64_t total = held_bytes_ - request.held + held;
    const bool fits = held <= limits_.max_request_bytes && total <= limits_.max_connection_bytes;
    // The lease is asked only when both limits hold, and the counters move only after it agrees,
    // so held_bytes_ stays the sum of what the requests hold.
    if (fits && lease_.resize(total)) {
        request.held = held;
        held_bytes_ = total;
        return true;
    }
    // If the limits fit, it was the shared budget that said no; otherwise the request or the
    // connection went over its own limit.
    if (fits)
        net::daemon_budget().log_refusal("native", total);
    else
        note_error(who, "request too large: serial=", serial, ", ", held, " bytes held, ", total, " on the connection");
    // Gives back everything the request held, but keeps its entry marked as refused. Later pieces
    // for the serial are then dropped instead of opening a fresh, partial request, and the check
    // is answered as too large rather than as an empty one.
    held_bytes_ -= request.held;
    lease_.resize(held_bytes_);
    request.held = 0;
    request.refused = true;
    request.task.client_address.reset();
    request.task.helo.reset();
    request.task.mail_from.reset();
    request.task.rcpt_to.reset();
    request.task.message.reset();
    return false;
}

// qd::client::ipc_t

void client_t::on_ipc_socket(std::uint32_t serial, const qz::IPSocket& socket)
{
    request_t* request = piece_target(serial);
    if (!request)
        return;
    auto& field = request->task.client_address;
    // A repeated piece replaces the earlier one, so the old size is taken off: only the difference
    // is charged.
    if (admit(serial, *request, field ? size_of(*field) : 0, size_of(socket)))
        field = socket;
}

void client_t::on_ipc_helostring(std::uint32_t serial, const std::string& helo)
{
    request_t* request = piece_target(serial);
    if (!request)
        return;
    auto& field = request->task.helo;
    if (admit(serial, *request, field ? field->size() : 0, helo.size()))
        field = helo;
}

void client_t::on_ipc_envelope_from(std::uint32_t serial, const std::string& from)
{
    request_t* request = piece_target(serial);
    if (!request)
        return;
    auto& field = request->task.mail_from;
    if (admit(serial, *request, field ? field->size() : 0, from.size()))
        field = from;
}

void client_t::on_ipc_envelope_rcpt(std::uint32_t serial, const google::protobuf::RepeatedPtrField<std::string>& rcpt)
{
    request_t* request = piece_target(serial);
    if (!request)
        return;
    auto& field = request->task.rcpt_to;
    if (admit(serial, *request, field ? size_of(*field) : 0, size_of(rcpt)))
        field = rcpt;
}

// Unlike the other pieces, message data accumulates: with 1000 bytes stored, a 500-byte piece is
// admitted as a change from 1000 to 1500.
void client_t::on_ipc_data(std::uint32_t serial, const std::string& data)
{
    request_t* request = piece_target(serial);
    if (!request)
        return;
    auto& field = request->task.message;
    const std::uint64_t old_size = field ? field->size() : 0;
    // Checked before the text grows: a refused piece is never allocated.
    if (!admit(serial, *request, old_size, old_size + data.size()))
        return;
    if (field)
        field->append(data);
    else
        field = data;
}

// The rule set closes the request and starts its processing. A serial without any earlier piece,
// or one already being processed, is answered with a protocol violation; in the second case the
// running request is left alone and still gets its own answer.
void client_t::on_ipc_rule_set(std::uint32_t serial, qz::RuleSet&& rule_set, const ot::ScanOptions& options,
                               bool block_unchecked)
{
    auto it = requests_.find(serial);
    if (it == requests_.end()) {
        note_error(who, "empty check: serial=", serial);
        send_alarm(serial, protocol_violation());
        return;
    }
    request_t& request = it->second;
    if (request.running || request.task.is_processing()) {
        note_error(who, "processing already in progress");
        send_alarm(serial, protocol_violation());
        return;
    }
    if (request.refused) {
        // Erased before the ALARM goes out, which frees the serial for a new request; the request
        // reference is dangling from here on.
        erase(it);
        send_alarm(serial, request_too_large());
        return;
    }
    // Parsing the text takes room beside it: admitted only when the budget
    // has it. The engine leases what it parses itself, at its measured size
    // and from this connection's share, so the room goes as the text is
    // handed on.
    const std::uint64_t room = net::check_room(request.task.message ? request.task.message->size() : 0);
    if (!lease_.resize(held_bytes_ + room)) {
        net::daemon_budget().log_refusal("native", held_bytes_ + room);
        erase(it);
        send_alarm(serial, request_too_large());
        return;
    }
    // Back to the stored pieces alone; the extra room was held only to learn whether the budget
    // has it.
    lease_.resize(held_bytes_);
    if (cf_log_t::enabled(cf_log_t::Debug))
        cf_log_t::log(cf_log_t::Debug, prefix, "serial: ", serial, ", ", log_cut(rule_set.ShortDebugString()));
    // The request's own rule set, taken over as it came, not copied.
    request.task.rule_set.emplace(std::make_shared<const qz::RuleSet>(std::move(rule_set)));
    request.task.block_unchecked = block_unchecked;
    request.task.scan_options = options;
    // What the processing holds counts against this connection's share.
    request.task.budget_account = lease_.account();
    // Both are set before the processor is called, because complete() ignores a request that is
    // not running or has another generation.
    request.running = true;
    // Tells apart requests that reuse a serial: if serial 7 is cancelled at generation 3 and sent
    // again as generation 4, the late completion of the first carries 3 and is dropped.
    request.generation = ++next_generation_;
    // The completion finds the request again by serial and generation, so a
    // completion that outlives its request (cancelled, connection gone) finds
    // nothing and is dropped.
    auto completion = [weak = weak_from_this(), serial,
                       generation = request.generation](rules::processing_result_t& processed) {
        auto self = weak.lock();
        // Reports a failed reply only when the client still exists and complete() returned false;
        // a client that is gone counts as no failure.
        processed.reply_failed = self && !self->complete(serial, generation, processed.error, processed.report);
    };
    // The completion may run (and erase the request) before this returns.
    processor_(&request.task, completion);
}

// Sends no reply. Erasing the request destroys its task, which stops a running processing; an
// unknown serial is ignored.
void client_t::on_ipc_cancel(std::uint32_t serial)
{
    cf_log_t::log(cf_log_t::Debug, prefix, "serial=", serial);
    auto it = requests_.find(serial);
    if (it != requests_.end())
        erase(it);
}

// Requests that are still collecting pieces, or were refused, do not count as busy.
bool client_t::busy() const
{
    for (const auto& [serial, request] : requests_) {
        if (request.running)
            return true;
    }
    return false;
}

void client_t::on_ipc_error(const boost::system::error_code& error)
{
    // End of file is the ordinary close by the peer, so it is not logged; the requests are dropped
    // either way.
    if (error != boost::asio::error::eof)
        note_error(who, "ipc error: ", error.message());
    erase_all();
}

// Completion of a processing.

bool client_t::complete(std::uint32_t serial, std::uint64_t generation, const std::exception_ptr& error,
                        const qd::MimeScanReport& report)
{
    auto it = requests_.find(serial);
    // A stale completion returns true, so it is not reported as a failed reply.
    if (it == requests_.end() || it->second.generation != generation || !it->second.running)
        return true;
    bool result = true;
    bool link_failed = false;
    try {
        answer(serial, it->second, error, report, result);
    } catch (const std::exception& e) {
        // Typically a READY past the frame limit: answer with the refusal.
        note_error(who, "reply refused: serial=", serial, ": ", exception_text(e));
        result = false;
        try {
            send_alarm(serial, std::current_exception());
        } catch (const std::exception& e2) {
            // Not even the ALARM fits the send queue: the program is not
            // reading its replies.
            note_error(who, "reply refused: serial=", serial, ": ", exception_text(e2));
            link_failed = true;
        }
    }
    erase(it);
    // Comes last, when the request is erased and its bytes are given back; nothing here uses the
    // request afterwards.
    if (link_failed)
        fail(qz::make_error_code(qz::EC_BAD_MESSAGE_SIZE));
    return result;
}

void client_t::answer(std::uint32_t serial, request_t& request, const std::exception_ptr& error,
                      const qd::MimeScanReport& report, bool& result)
{
    auto& task = request.task;
    // Moved out, not copied, as complete() erases the request right after the answer. A missing
    // message is sent back as empty text.
    std::string text = task.message ? std::move(*task.message) : std::string();
    if (!error) {
        send_ready(serial, std::move(text), task.rule_set ? task.rule_set->to_rule_set() : qz::RuleSet(), report);
        return;
    }
    note_error(who, "Processing error: ", describe_exception(error), ", ", text_of(task.rule_set));
    // Decides what a failed processing means for the program: with the flag set it gets an ALARM
    // and the result is false; without it, a READY with the message text and the result stays
    // true.
    if (task.block_unchecked) {
        result = false;
        send_alarm(serial, error);
        return;
    }
    cf_log_t::log(cf_log_t::Debug, prefix, "block unchecked: false");
    // The variables only: no verdict for an unchecked message.
    qz::RuleSet unchecked;
    if (task.rule_set)
        for (const auto& variable : task.rule_set->variable())
            *unchecked.add_variable() = variable;
    send_ready(serial, std::move(text), std::move(unchecked), report);
}

void client_t::erase(requests_t::iterator it)
{
    // Must come before the map erase, which invalidates the iterator. A refused request holds 0,
    // so it takes nothing off.
    held_bytes_ -= it->second.held;
    lease_.resize(held_bytes_);
    requests_.erase(it);
    // The last request answered: between transactions again at the cap.
    if (requests_.empty())
        touch(std::chrono::steady_clock::now(), net::stream::progress_t::negotiated);
}

void client_t::erase_all()
{
    // Destroying the tasks stops their processings; do it on a map that is
    // no longer ours.
    requests_t dropped;
    // The old tasks are destroyed on return, when the map is already empty and the counters are
    // reset, so a completion arriving during that finds no request.
    dropped.swap(requests_);
    held_bytes_ = 0;
    lease_.release();
}

} // namespace qd::client
