/*
 * Turns each request read from a local socket into prepared byte frames and writes them back on
 * the same connection. The accept handler wraps a new socket in a link and stores it in `links_`;
 * the link parses what arrives and hands it to `on_request`, which records it and asks the
 * responder or `react` what to do. Frames travel as plain strings, so a deliberately broken reply
 * takes the same path as a good one. Links and pending accepts can outlive the server, so their
 * callbacks test the shared `alive_` flag before they touch it.
 */
#include "testing/ulm_standin.h"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <unistd.h>

namespace qd::standin {

namespace {

std::string lower(std::string text)
{
    // The lambda takes unsigned char because tolower is undefined for negative values, which plain
    // char can give for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trim(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Falls back to 0 when the field is absent, is not a number or overflows, since from_chars then
// leaves `score` untouched. It stops at the first non-digit: "12abc" gives 12, "-5" gives -5, but
// "+5" gives 0.
std::int64_t score_of(const std::string& message)
{
    const auto value = header_value(message, "X-Test-Score");
    std::int64_t score = 0;
    if (value)
        std::from_chars(value->data(), value->data() + value->size(), score);
    return score;
}

// The partial form skips the check for required fields, so a reply whose fields `react` has
// cleared on purpose still becomes a frame.
std::string serialized(const google::protobuf::MessageLite& message)
{
    std::string text;
    message.SerializePartialToString(&text);
    return text;
}

} // namespace

// The comparison is exact, so "Error" is not found; `react` lowers the header's word before it
// asks.
std::optional<ulm_mode_t> parse_ulm_mode(const std::string& word)
{
    static const std::pair<const char*, ulm_mode_t> words[] = {
        {"answer", ulm_mode_t::answer},       {"error", ulm_mode_t::error},
        {"silent", ulm_mode_t::silent},       {"close", ulm_mode_t::close},
        {"malformed", ulm_mode_t::malformed}, {"no-serial", ulm_mode_t::no_serial},
        {"no-report", ulm_mode_t::no_report}, {"unknown-tag", ulm_mode_t::unknown_tag},
    };
    for (const auto& [text, mode] : words)
        if (word == text)
            return mode;
    return std::nullopt;
}

std::optional<std::string> header_value(const std::string& message, const std::string& name)
{
    // With the colon in the compared prefix, "X-Test-Score" does not match a longer name such as
    // "X-Test-Score-Old:". A field with a blank before its colon is not matched either.
    const std::string wanted = lower(name) + ":";
    std::size_t at = 0;
    while (at < message.size()) {
        std::size_t end = message.find('\n', at);
        if (end == std::string::npos)
            end = message.size();
        std::string line = message.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break; // end of the header block
        // The value ends with its line: continuation lines of a folded field are not joined to it.
        if (line.size() >= wanted.size() && lower(line.substr(0, wanted.size())) == wanted)
            return trim(line.substr(wanted.size()));
        // For a last line without a newline `end` is the text's size, so `at` passes the size and
        // the loop ends.
        at = end + 1;
    }
    return std::nullopt;
}

ulm_reaction_t react(const ulm::ClientMessage& request, const ulm_options_t& options)
{
    ulm_mode_t mode = options.mode;
    // An unknown word in the field leaves the server's own mode in force.
    if (const auto word = header_value(request.message(), "X-Test-Ulm"))
        if (const auto chosen = parse_ulm_mode(lower(*word)))
            mode = *chosen;

    // The complete good reply is built first, whatever the mode; the cases below then send it,
    // take parts away from it or ignore it. A score of 50 is marked as spam, 49 as legitimate.
    ulm::ServerMessage reply;
    reply.set_tag(ulm::ServerMessage::GET_SPAM_REPORT_RESPONSE);
    reply.set_serial(request.serial());
    const std::int64_t score = score_of(request.message());
    auto* report = reply.mutable_spam_report();
    report->mutable_score()->set_state(score >= 50 ? ulm::SPAM_STATE_SPAM : ulm::SPAM_STATE_LEGIT);
    report->mutable_score()->set_score(score);
    report->set_details("ulm-standin: X-Test-Score " + std::to_string(score));

    ulm_reaction_t reaction;
    switch (mode) {
    case ulm_mode_t::answer:
        reaction.frames.push_back(serialized(reply));
        break;
    case ulm_mode_t::error:
        reply.clear_spam_report();
        reply.mutable_error()->set_code(options.error_code);
        reply.mutable_error()->set_what("ulm-standin: error answer");
        reaction.frames.push_back(serialized(reply));
        break;
    case ulm_mode_t::silent:
        break;
    case ulm_mode_t::close:
        reaction.close = true;
        break;
    // 0x0a announces field 1 as length-delimited and 0x7f a length of 127, but a single byte
    // follows.
    case ulm_mode_t::malformed:
        // A length-delimited field whose length runs past the end.
        reaction.frames.push_back(std::string("\x0a\x7f\x01", 3));
        break;
    case ulm_mode_t::no_serial:
        reply.clear_serial();
        reaction.frames.push_back(serialized(reply));
        break;
    case ulm_mode_t::no_report:
        reply.clear_spam_report();
        reaction.frames.push_back(serialized(reply));
        break;
    case ulm_mode_t::unknown_tag: {
        // tag 2, then the serial: built by hand, the schema has no tag 2.
        std::string frame("\x08\x02\x10", 3);
        std::uint32_t serial = request.serial();
        // Varint encoding, seven bits at a time with the lowest first and the high bit set while
        // more follow: serial 300 becomes 0xac 0x02. Testing at the end of the loop makes serial 0
        // still write its one zero byte.
        do {
            unsigned char byte = serial & 0x7f;
            serial >>= 7;
            if (serial)
                byte |= 0x80;
            frame.push_back(static_cast<char>(byte));
        } while (serial);
        reaction.frames.push_back(frame);
        break;
    }
    }
    return reaction;
}

// A link must be owned by a shared_ptr before `start`, because its callbacks use shared_from_this.
// It keeps its own pointer to the alive flag, which stays readable after the server is gone, while
// `server_` may be used only as long as the flag is true.
class ulm_server_t::link_t final : public cf_ipc_link_t, public std::enable_shared_from_this<link_t> {
public:
    explicit link_t(ulm_server_t& server) : server_(server), alive_(server.alive_) {}

    void start(std::shared_ptr<socket_type> socket)
    {
        socket_ = std::move(socket);
        start_read();
    }

    // The wrapper and the string it refers to last only for this call, so async_send_message has
    // to take the bytes before it returns.
    void send_frame(const std::string& frame)
    {
        // The link frames messages; a raw payload goes through a message
        // that serialises to exactly those bytes.
        raw_message_t raw(frame);
        async_send_message(raw);
    }

    // May be called repeatedly and before `start`; it leaves `links_` alone, so the server can
    // call it while looping over that set.
    void shut()
    {
        boost::system::error_code ignored;
        if (socket_)
            socket_->close(ignored);
    }

private:
    // A message whose serialised form is a given byte string.
    class raw_message_t final : public google::protobuf::MessageLite {
    public:
        explicit raw_message_t(const std::string& bytes) : bytes_(bytes) {}
        std::string GetTypeName() const override { return "raw"; }
        MessageLite* New(google::protobuf::Arena*) const override { return nullptr; }
        void Clear() override {}
        bool IsInitialized() const override { return true; }
        void CheckTypeAndMergeFrom(const MessageLite&) override {}
        // Both size functions must agree with the bytes that _InternalSerialize writes, since
        // protobuf plans its output by them.
        std::size_t ByteSizeLong() const override { return bytes_.size(); }
        int GetCachedSize() const override { return static_cast<int>(bytes_.size()); }
        std::uint8_t* _InternalSerialize(std::uint8_t* target,
                                         google::protobuf::io::EpsCopyOutputStream* stream) const override
        {
            return stream->WriteRaw(bytes_.data(), static_cast<int>(bytes_.size()), target);
        }

    private:
        const std::string& bytes_;
    };

    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override
    {
        ulm::ClientMessage request;
        if (!request.ParseFromZeroCopyStream(&input)) {
            shut();
            closed();
            return;
        }
        if (*alive_)
            server_.on_request(shared_from_this(), request);
    }

    // Ends like a request that does not parse: close the socket, then leave the server's set. If
    // the server has already dropped the link, the erase finds nothing and does no harm.
    void on_error(const boost::system::error_code&) override
    {
        shut();
        closed();
    }

    void closed()
    {
        if (*alive_)
            server_.on_closed(shared_from_this());
    }

    std::shared_ptr<cf_basic_ipc_link_t> keep_alive() override { return shared_from_this(); }

    ulm_server_t& server_;
    std::shared_ptr<bool> alive_;
};

ulm_server_t::ulm_server_t(boost::asio::io_service& io_service, ulm_options_t options)
    : io_service_(io_service), options_(std::move(options)), acceptor_(io_service)
{
    ::unlink(options_.socket_path.c_str());
    // The old socket file has to be gone by now, because bind fails on a path that exists. The
    // calls below throw on failure.
    const boost::asio::local::stream_protocol::endpoint endpoint(options_.socket_path);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    if (!options_.accept) {
        acceptor_.listen(1);
        return;
    }
    acceptor_.listen();
    accept();
}

ulm_server_t::~ulm_server_t()
{
    *alive_ = false;
    // The flag is already false here, so handlers that run later return without using the
    // destroyed server. Closing the acceptor cancels its pending accept.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (const auto& link : links_)
        link->shut();
    links_.clear();
    ::unlink(options_.socket_path.c_str());
}

void ulm_server_t::accept()
{
    auto socket = std::make_shared<boost::asio::local::stream_protocol::socket>(io_service_);
    acceptor_.async_accept(*socket, [this, socket, alive = alive_](const boost::system::error_code& error) {
        // The flag is tested before anything reached through `this`. Errors other than
        // cancellation fall through to the next accept, so one failed connection does not end the
        // service.
        if (!*alive || error == boost::asio::error::operation_aborted)
            return;
        if (!error) {
            ++accepted_;
            auto link = std::make_shared<link_t>(*this);
            // Inserted before reading starts, so that a link which fails at once is found by
            // `on_closed`.
            links_.insert(link);
            link->start(socket);
        }
        accept();
    });
}

void ulm_server_t::on_request(const std::shared_ptr<link_t>& link, const ulm::ClientMessage& request)
{
    // Recorded before the reaction, so requests left unanswered show up in `requests()` too. A
    // custom responder replaces `react` entirely, and the server's mode and error code then have
    // no effect.
    requests_.push_back(request);
    const ulm_reaction_t reaction = responder_ ? responder_(request) : react(request, options_);
    for (const std::string& frame : reaction.frames)
        link->send_frame(frame);
    if (reaction.close) {
        link->shut();
        on_closed(link);
    }
}

void ulm_server_t::on_closed(const std::shared_ptr<link_t>& link) { links_.erase(link); }

void ulm_server_t::send(const std::string& frame)
{
    for (const auto& link : links_)
        link->send_frame(frame);
}

// The acceptor stays open, so clients can connect again afterwards.
void ulm_server_t::close_connections()
{
    for (const auto& link : links_)
        link->shut();
    links_.clear();
}

std::string ulm_server_t::describe(const ulm::ClientMessage& request)
{
    return "request serial " + std::to_string(request.serial()) + ", " + std::to_string(request.message().size()) +
           " bytes, X-Test-Score " + std::to_string(score_of(request.message()));
}

} // namespace qd::standin
