// The MelviD link and its factory; see client_ipc.h.
#include "clients/melvid/client_ipc.h"

#include "clients/melvid/reply_parse.h"

#include "clients/sibling_log.h"
#include "clients/sibling_request.h"
#include "framework/burst_log.h"
#include "framework/error.h"
#include "framework/log.h"
#include "workers/shared_pool.h"

#include "melvid_client_ipc.pb.h"

namespace qd::melvid {

void client_ipc_t::send_lookup(std::uint32_t serial, bool ad, const std::string& tag)
{
    mq::ClientMessage message;
    message.set_tag(mq::ClientMessage::LOOKUP_REQUEST);
    message.set_serial(serial);
    message.set_lookup_type(ad ? mq::LOOKUP_AD : mq::LOOKUP_LDAP);
    message.set_lookup_tag(tag);
    async_send_message(message);
}

void client_ipc_t::lookup_ad(std::uint32_t serial, const std::string& tag) { send_lookup(serial, true, tag); }

void client_ipc_t::lookup_ldap(std::uint32_t serial, const std::string& tag) { send_lookup(serial, false, tag); }

namespace {

[[noreturn]] void bad_format()
{
    cf_log_t::log(cf_log_t::Error, "MelviD client ipc: ", "bad IPC message format");
    cf_throw_error(qz::EC_BAD_MESSAGE_FORMAT, "MelviD IPC");
}

} // namespace

// One frame held past the call that brought it, read on the pool; its
// lines view `frame` and are held by this object (lines_t::keep).
struct client_ipc_t::held_t {
    enum class outcome_t { read, refused, malformed };

    // On the pool: the lines, when the budget gives their views room;
    // else only the frame's serial, and the frame goes at once.
    void read()
    {
        if (outcome != outcome_t::read)
            return;
        std::size_t count = 0;
        if (!count_lines(frame, count)) {
            outcome = outcome_t::malformed;
            return;
        }
        const std::uint64_t views = std::uint64_t(count) * sizeof(std::string_view);
        if (!lease.grow(views)) {
            refuse(frame, frame.size() + views);
            std::string().swap(frame);
            lease.release();
            return;
        }
        if (!parse_reply(frame, reply, count))
            outcome = outcome_t::malformed;
    }

    // Not held: only the head of `bytes` is read, for its serial.
    void refuse(std::string_view bytes, std::uint64_t wanted_bytes)
    {
        outcome = parse_head(bytes, reply.head) ? outcome_t::refused : outcome_t::malformed;
        wanted = wanted_bytes;
    }

    cf_budget_lease_t lease;
    std::string frame;
    reply_t reply;
    outcome_t outcome = outcome_t::read;
    // What a refused answer asked of the budget.
    std::uint64_t wanted = 0;
};

client_ipc_t::client_ipc_t(boost::asio::io_service& io_service, get_path_t get_path,
                           std::chrono::milliseconds up_timeout)
    : sibling_link_t(io_service, std::move(get_path), up_timeout), io_service_(io_service)
{
}

void client_ipc_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    // The frame lies in one piece; its answer lines are read in place.
    // Required fields are checked without the library logging anything.
    std::string joined; // only should the stream come in pieces
    std::string_view frame;
    const void* chunk = nullptr;
    int size = 0;
    for (bool first = true; input.Next(&chunk, &size); first = false) {
        const std::string_view piece(static_cast<const char*>(chunk), static_cast<std::size_t>(size));
        if (first) {
            frame = piece;
            continue;
        }
        if (joined.empty())
            joined.assign(frame);
        joined.append(piece);
        frame = joined;
    }
    if (frame.size() >= off_loop_frame_bytes || reading_ > 0) {
        hold(frame);
        return;
    }
    reply_t reply;
    if (!parse_reply(frame, reply))
        bad_format();
    dispatch(reply.head, reply.lines, 0);
}

void client_ipc_t::hold(std::string_view frame)
{
    auto held = std::make_shared<held_t>();
    held->reply.lines.held_by(held);
    if (held->lease.resize(frame.size())) {
        held->frame.assign(frame);
    } else {
        // Not held at all: its serial is read here, and it fails its
        // lookup in its turn.
        held->refuse(frame, frame.size());
        if (reading_ == 0) {
            deliver(*held);
            return;
        }
    }
    if (!jobs_)
        jobs_ = workers::shared_pool(io_service_).make_queue();
    ++reading_;
    auto self = std::static_pointer_cast<client_ipc_t>(shared_from_this());
    jobs_->post([held] { held->read(); },
                [self, held](const std::exception_ptr& failure) { self->on_read(held, failure); });
}

void client_ipc_t::on_read(const std::shared_ptr<held_t>& held, const std::exception_ptr& failure)
{
    --reading_;
    // Stopped meanwhile: nobody hears of it, as of a frame after `stop`.
    if (!delegate())
        return;
    if (failure) {
        // The pool stopped, or the read ran out of memory: what the frame
        // answered cannot be told, so the link has failed.
        if (!failure_)
            failure_ = qz::make_error_code(exception_ptr_to_code(failure));
    } else {
        deliver(*held);
    }
    if (reading_ == 0 && failure_) {
        const boost::system::error_code error = *failure_;
        failure_.reset();
        sibling_link_t::on_error(error);
    }
}

void client_ipc_t::on_error(const boost::system::error_code& error)
{
    // The frames read before the failure are heard of before it.
    if (reading_ > 0) {
        if (!failure_)
            failure_ = error;
        return;
    }
    sibling_link_t::on_error(error);
}

void client_ipc_t::deliver(held_t& held)
{
    switch (held.outcome) {
    case held_t::outcome_t::malformed:
        bad_format();
    case held_t::outcome_t::refused:
        dispatch(held.reply.head, held.reply.lines, held.wanted);
        return;
    case held_t::outcome_t::read:
        dispatch(held.reply.head, held.reply.lines, 0);
        return;
    }
}

void client_ipc_t::dispatch(const mq::ServerMessage& message, const lines_t& lines, std::uint64_t refused_bytes)
{
    if (!message.has_serial())
        throw boost::system::system_error(qz::make_error_code(qz::EC_BAD_MESSAGE_FORMAT));
    auto delegate = this->delegate();
    if (!delegate)
        return;
    if (message.has_error()) {
        delegate->on_lookup_error(message.serial(), clients::failure_code(message.error().code()));
        return;
    }
    if (message.tag() == mq::ServerMessage::LOOKUP_RESPONSE) {
        if (refused_bytes != 0) {
            refuse(*delegate, message.serial(), refused_bytes);
            return;
        }
        delegate->on_lookup_response(message.serial(), lines);
        return;
    }
    cf_log_t::log(cf_log_t::Error, "MelviD client ipc: ", "unexpected message type: ", static_cast<int>(message.tag()));
    cf_throw_error(qz::EC_MONITOR_IPC_ERROR, "MelviD IPC");
}

void client_ipc_t::refuse(delegate_t& delegate, std::uint32_t serial, std::uint64_t bytes)
{
    static cf_burst_log_t refused = clients::sibling_burst_log(cf_log_t::Warning);
    // A lease of its own only for the budget's figures.
    const cf_budget_lease_t budget;
    refused.log("MelviD client ipc: answer from ", peer(), " (serial=", serial, ") of ", bytes,
                " bytes refused: message budget of ", budget.budget_limit(), " bytes reached (", budget.budget_in_use(),
                " in use, at most ", budget.share_cap(), " for one holder)");
    delegate.on_lookup_refused(serial, qz::make_error_code(qz::EC_SCAN_LIMIT_REACHED));
}

std::string client_ipc_t::peer() const
{
    boost::system::error_code error;
    if (socket_) {
        const auto endpoint = socket_->remote_endpoint(error);
        if (!error && !endpoint.path().empty())
            return endpoint.path();
    }
    return "MelviD";
}

} // namespace qd::melvid
