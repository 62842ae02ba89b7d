// The scanning-agent stand-in; see ostrel_standin.h.
#include "testing/ostrel_standin.h"

#include "framework/ipc_link.h"

#include "ostk_client_ipc.pb.h"

#include <boost/asio/steady_timer.hpp>

#include <map>
#include <set>
#include <unistd.h>

namespace qd::standin {

namespace {

// The standard harmless string that virus scanners agree to report. It is looked for anywhere in
// the object, not just at its start.
const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// The value of the first line "NAME: value" (at the start of a line).
std::string line_value(const std::string& object, const std::string& name)
{
    // A hit in the middle of a line is passed over and the search goes on. With "A: X-Test-Virus:
    // no\r\nX-Test-Virus: Foo\r\n" the first hit follows a space, the second a line feed, so the
    // result is "Foo".
    for (std::size_t at = object.find(name); at != std::string::npos; at = object.find(name, at + 1)) {
        if (at != 0 && object[at - 1] != '\n')
            continue;
        std::size_t start = at + name.size();
        while (start < object.size() && object[start] == ' ')
            ++start;
        // The value ends at CR or LF, or at the end of the object when its last line has no line
        // break.
        std::size_t end = object.find_first_of("\r\n", start);
        return object.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    // A missing line and a line with no value look the same to the caller: both are empty.
    return {};
}

} // namespace

// An empty result means clean. The EICAR string wins over an X-Test-Virus line, whose value lets a
// message choose the virus name to be reported.
std::string find_test_virus(const std::string& object)
{
    if (object.find(eicar) != std::string::npos)
        return "EICAR-Test-File";
    return line_value(object, "X-Test-Virus:");
}

// Held by shared_ptr from the server, the pending accept and each link, so handlers that run after
// the server object is gone still find valid state. io is only a reference and must outlive them
// all.
struct ostrel_server_t::state_t : std::enable_shared_from_this<state_t> {
    state_t(boost::asio::io_service& io, ostrel_options_t o) : io(io), options(std::move(o)), acceptor(io) {}

    void trace(const std::string& line) const
    {
        if (options.trace)
            options.trace(line);
    }
    void accept();

    boost::asio::io_service& io;
    ostrel_options_t options;
    boost::asio::local::stream_protocol::acceptor acceptor;
    // Set by the destructor. An accept that completed just before the close arrives without an
    // error, and only this flag keeps it from opening a link.
    bool stopped = false;
};

namespace {

// One connection from the daemon. It collects each job's data chunks, answers the scan request
// from words found in the data itself, and hands out the cured copy on request until RESET drops
// the job.
class agent_link_t final : public cf_ipc_link_t, public std::enable_shared_from_this<agent_link_t> {
public:
    agent_link_t(std::shared_ptr<ostrel_server_t::state_t> server,
                 std::shared_ptr<boost::asio::local::stream_protocol::socket> socket)
        : server_(std::move(server))
    {
        // socket_ belongs to the base class, so it cannot be set in the initializer list.
        socket_ = std::move(socket);
    }

    // Separate from the constructor because keep_alive uses shared_from_this, which works only
    // once a shared_ptr owns the object.
    void start() { start_read(); }

private:
    // Lives from INIT to RESET. cured and huge_cure are set by scan and read later by send_cured.
    struct job_t {
        std::string object;
        std::string cured;
        bool huge_cure = false;
    };

    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override
    {
        ot::ClientMessage m;
        if (!m.ParseFromZeroCopyStream(&input)) {
            server_->trace("bad frame: closing");
            close();
            return;
        }
        const std::uint32_t id = m.job_id();
        switch (m.tag()) {
        case ot::ClientMessage::HELLO:
            server_->trace("HELLO origin=" + std::to_string(m.origin()) + " pid=" + std::to_string(m.origin_pid()));
            // Flooding starts with HELLO; from then on on_write_queue_empty sends another batch
            // whenever the last has gone out, so strays mix with real answers until the link
            // closes.
            flooding_ = server_->options.stray_answers;
            if (flooding_)
                send_strays();
            break;
        case ot::ClientMessage::INIT:
            server_->trace("INIT job=" + std::to_string(id));
            // A repeated INIT for the same id starts over with empty data.
            jobs_[id] = job_t{};
            break;
        case ot::ClientMessage::DATA_CHUNK:
            // Chunks for an id without INIT, or after RESET, are dropped and do not create a job.
            if (auto it = jobs_.find(id); it != jobs_.end())
                it->second.object += m.data();
            break;
        case ot::ClientMessage::SCAN_REQUEST:
            scan(id, m.scan_options());
            break;
        case ot::ClientMessage::GET_DATA_REQUEST:
            server_->trace("GET job=" + std::to_string(id));
            send_cured(id);
            break;
        case ot::ClientMessage::RESET:
            server_->trace("RESET job=" + std::to_string(id));
            // Does not cancel a delayed answer: that holds its own copy of the reply and is still
            // sent.
            jobs_.erase(id);
            break;
        default:
            break;
        }
    }
    void on_error(const boost::system::error_code& error) override
    {
        server_->trace("link closed: " + error.message());
        boost::system::error_code ignored;
        socket_->close(ignored);
    }
    std::shared_ptr<cf_ipc_link_t> keep_alive() override { return shared_from_this(); }
    void on_write_queue_empty() override
    {
        if (flooding_ && is_open())
            send_strays();
    }

    // One batch of answers for job ids the daemon never hands out.
    void send_strays()
    {
        qz::ScanReport report;
        report.set_object("stray");
        for (int i = 0; i < 64; ++i) {
            ot::ServerMessage stray;
            stray.set_tag(ot::ServerMessage::SCAN_RESPONSE);
            // Ids run from 4000000000 to 4099999999 and then repeat, which stays within 32 bits
            // (at most 4294967295).
            stray.set_job_id(4000000000u + stray_serial_++ % 100000000u);
            *stray.mutable_scan_report() = report;
            async_send_message(stray);
        }
    }

    void scan(std::uint32_t id, const ot::ScanOptions& scan_options)
    {
        auto it = jobs_.find(id);
        // No answer at all for an unknown job.
        if (it == jobs_.end())
            return;
        const std::string& object = it->second.object;
        // The scanned object steers its own scan: a line such as "X-Test-Ostrel: hang" picks the
        // behaviour for this job, while the server options apply to all jobs.
        const std::string word = line_value(object, "X-Test-Ostrel:");
        const std::string virus = find_test_virus(object);
        const auto& o = server_->options;
        server_->trace("SCAN job=" + std::to_string(id) + " size=" + std::to_string(object.size()) +
                       " answer=" + (virus.empty() ? "clean" : virus) + (word.empty() ? "" : " " + word));
        if (o.close_on_scan || word == "close") {
            close();
            return;
        }
        // Leaves the request unanswered with the link open, so the daemon has to run into its own
        // time limit.
        if (word == "hang")
            return;
        ot::ServerMessage reply;
        reply.set_job_id(id);
        if (word == "time-out") {
            // The agent's own report of a scan that reached its time-out,
            // when that time-out has passed.
            reply.set_tag(ot::ServerMessage::SCAN_RESPONSE);
            reply.mutable_scan_report()->set_object("stream");
            reply.mutable_scan_report()->set_error(qz::KE_SCAN_TIMEOUT);
            // Waits for the time-out the request itself asked for; delay_ms is not added. The
            // handler captures the timer because destroying it would cancel the wait.
            auto timer = std::make_shared<boost::asio::steady_timer>(
                server_->io, std::chrono::milliseconds(scan_options.scan_timeout_ms()));
            timer->async_wait([timer, self = shared_from_this(), reply](const boost::system::error_code&) {
                if (self->is_open())
                    self->async_send_message(reply);
            });
            return;
        }
        if (o.alarm_code != 0 || word == "alarm" || word == "alarm-zero") {
            reply.set_tag(ot::ServerMessage::ALARM);
            // The word alarm-zero wins even over a configured code; then comes alarm_code, and a
            // plain "alarm" without one falls back to EC_SCAN_LIMIT_REACHED.
            const int code = word == "alarm-zero" ? 0 : o.alarm_code != 0 ? o.alarm_code : qz::EC_SCAN_LIMIT_REACHED;
            reply.mutable_error()->set_code(static_cast<qz::ErrorCode>(code));
            reply.mutable_error()->set_what("stand-in alarm");
        } else {
            reply.set_tag(ot::ServerMessage::SCAN_RESPONSE);
            qz::ScanReport* report = reply.mutable_scan_report();
            report->set_object("stream");
            report->set_size(object.size());
            // Where the error and virus are recorded: the top report, or the inner item when the
            // word is "nested".
            qz::ScanReport* holder = report;
            if (word == "nested") {
                report->mutable_archive()->set_type(qz::KE_ARCHIVE);
                report->mutable_archive()->set_name("stream");
                holder = report->add_item();
                holder->set_object("stream//inner");
            }
            if (word == "error")
                holder->set_error(qz::KE_PASSWORD_PROTECTED);
            // Claims a cure even when no virus was found; send_cured then announces a huge size
            // for it.
            if (word == "huge-cure") {
                report->set_cured(true);
                it->second.huge_cure = true;
            }
            if (!virus.empty()) {
                qz::Virus* v = holder->add_virus();
                v->set_type(qz::KE_KNOWN_VIRUS);
                v->set_name(virus);
                if (o.cure) {
                    // Set on the top report even when the virus sits in the nested item.
                    report->set_cured(true);
                    std::string cured = object;
                    // Only the first EICAR string is replaced. If the virus came from an
                    // X-Test-Virus line there is nothing to cut out, so the whole object becomes
                    // "[cured]".
                    const std::size_t at = cured.find(eicar);
                    if (at != std::string::npos)
                        cured.replace(at, eicar.size(), "[cured]");
                    else
                        cured = "[cured]";
                    it->second.cured = cured;
                }
            }
        }
        const bool malformed = o.malformed || word == "malformed";
        // Captured by value because with a delay this runs after scan has returned; self keeps the
        // link alive until then.
        send_later([self = shared_from_this(), reply, malformed] {
            if (!self->is_open())
                return;
            if (malformed) {
                // A SCAN_RESPONSE whose report lacks its required object.
                // The link frames without checking required fields.
                ot::ServerMessage bad = reply;
                // Also turns an alarm into a scan response, so the malformed option takes effect
                // whatever was prepared above.
                bad.set_tag(ot::ServerMessage::SCAN_RESPONSE);
                bad.mutable_scan_report()->clear_object();
                self->async_send_message(bad);
                return;
            }
            self->async_send_message(reply);
        });
    }

    void send_cured(std::uint32_t id)
    {
        auto it = jobs_.find(id);
        // An unknown or uncured job gives an empty copy: size 0 is announced and no chunk follows.
        const std::string cured = it == jobs_.end() ? std::string() : it->second.cured;
        ot::ServerMessage size;
        size.set_tag(ot::ServerMessage::GET_DATA_RESPONSE);
        size.set_job_id(id);
        if (it != jobs_.end() && it->second.huge_cure) {
            // Announces 209715200 bytes and sends none of them, so the receiver has only the size
            // to act on.
            size.set_data_size(200u * 1024 * 1024);
            async_send_message(size);
            return;
        }
        size.set_data_size(cured.size());
        async_send_message(size);
        // The size always goes first, then pieces of at most 7 bytes: 16 bytes travel as 7, 7 and
        // 2, so the receiver has to join them.
        for (std::size_t at = 0; at < cured.size(); at += 7) {
            ot::ServerMessage chunk;
            chunk.set_tag(ot::ServerMessage::DATA_CHUNK);
            chunk.set_job_id(id);
            chunk.set_data(cured.substr(at, 7));
            async_send_message(chunk);
        }
    }

    template <typename F>
    void send_later(F f)
    {
        const unsigned delay = server_->options.delay_ms;
        // Without a delay the answer is queued before scan returns; with one, the link goes on
        // handling other messages meanwhile.
        if (delay == 0) {
            f();
            return;
        }
        auto timer = std::make_shared<boost::asio::steady_timer>(server_->io, std::chrono::milliseconds(delay));
        timer->async_wait([timer, f](const boost::system::error_code&) { f(); });
    }

    std::shared_ptr<ostrel_server_t::state_t> server_;
    // Kept per link, so equal job ids on two connections do not meet.
    std::map<std::uint32_t, job_t> jobs_;
    bool flooding_ = false;
    std::uint32_t stray_serial_ = 0;
};

} // namespace

void ostrel_server_t::state_t::accept()
{
    auto socket = std::make_shared<boost::asio::local::stream_protocol::socket>(io);
    // The handler owns both the state and the socket, keeping them alive while the accept is
    // pending. It handles one connection and then calls accept again.
    acceptor.async_accept(*socket, [self = shared_from_this(), socket](const boost::system::error_code& error) {
        // Returning without another accept ends the chain and releases the handler's hold on the
        // state.
        if (self->stopped || error == boost::asio::error::operation_aborted)
            return;
        if (!error) {
            self->trace("link accepted");
            // This shared_ptr is gone after the statement; from then on the link lives through the
            // references its pending operations hold.
            std::make_shared<agent_link_t>(self, socket)->start();
        }
        self->accept();
    });
}

ostrel_server_t::ostrel_server_t(boost::asio::io_service& io, ostrel_options_t options)
    : state_(std::make_shared<state_t>(io, std::move(options)))
{
    ::unlink(state_->options.socket_path.c_str());
    boost::asio::local::stream_protocol::endpoint endpoint(state_->options.socket_path);
    // The calls must come in this order, and each throws on failure. After listen a client can
    // connect even before io runs; the connection waits in the backlog. The file left by an
    // earlier run is removed first because bind fails on an existing path.
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    // Called from here and not from state_t's constructor, since accept needs shared_from_this.
    state_->accept();
}

ostrel_server_t::~ostrel_server_t()
{
    // Set before the close, so an accept handler already queued sees it. It is a plain bool
    // without a lock: destroy the server on the thread that runs io, or while io is not running.
    // Links already accepted stay open and keep the state alive.
    state_->stopped = true;
    boost::system::error_code ignored;
    state_->acceptor.close(ignored);
    ::unlink(state_->options.socket_path.c_str());
}

} // namespace qd::standin
