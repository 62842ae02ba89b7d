// The MelviD stand-in; see melvid_standin.h.
#include "testing/melvid_standin.h"

#include "framework/ipc_link.h"

#include "error.pb.h"
#include "melvid_client_ipc.pb.h"

#include <boost/asio/post.hpp>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace qd::standin {

// Serves tagged lists over a local stream socket and can play failures instead of answers. The
// melvid_t constructor binds the socket, arms the first accept and starts one thread, which runs
// the handlers until the destructor stops it. An accepted socket becomes a melvid_link_t, whose
// on_message records the request and, after the delay, calls reply, which looks the tag up or
// distorts the answer by mode. The caller's thread shares lists_ and requests_ with that thread
// under mutex_, while mode, delay and connection count are atomics.
melvid_lists_t parse_melvid_lists(const std::string& text)
{
    melvid_lists_t lists;
    std::vector<std::string>* current = nullptr;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == ' ' || line[0] == '\t') {
            if (current == nullptr)
                throw std::runtime_error("melvid lists: line " + std::to_string(number) + ": entry before a header");
            current->push_back(line.substr(line.find_first_not_of(" \t")));
            continue;
        }
        // The first space ends the type, so a tag may hold spaces itself: "AD Domain Admins" gives
        // type "AD" and tag "Domain Admins".
        const std::size_t space = line.find(' ');
        const std::string type = line.substr(0, space);
        if ((type != "AD" && type != "LDAP") || space == std::string::npos || space + 1 >= line.size())
            throw std::runtime_error("melvid lists: line " + std::to_string(number) +
                                     ": expected \"AD <tag>\" or \"LDAP <tag>\"");
        // operator[] creates the list at its header, so a tag without entries is answered with no
        // data rather than EC_NO_SUCH_ENTRY. A repeated header continues the earlier list. The
        // pointer survives further inserts because std::map does not move its elements.
        current = &lists[{type, line.substr(space + 1)}];
    }
    return lists;
}

melvid_lists_t load_melvid_lists(const std::string& path)
{
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error("melvid lists: cannot read " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return parse_melvid_lists(text.str());
}

melvid_mode_t parse_melvid_mode(const std::string& name)
{
    static const std::map<std::string, melvid_mode_t> modes = {
        {"answer", melvid_mode_t::answer},
        {"no-answer", melvid_mode_t::no_answer},
        {"close", melvid_mode_t::close},
        {"malformed", melvid_mode_t::malformed},
        {"unknown-serial", melvid_mode_t::unknown_serial},
        {"no-serial", melvid_mode_t::no_serial},
        {"check-response", melvid_mode_t::check_response},
        {"oversized", melvid_mode_t::oversized},
        {"error-zero", melvid_mode_t::error_zero},
    };
    auto it = modes.find(name);
    if (it == modes.end())
        throw std::invalid_argument("unknown mode: " + name);
    return it->second;
}

namespace {

void keep_from_children(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

} // namespace

class melvid_t::Impl : public std::enable_shared_from_this<melvid_t::Impl> {
public:
    // The unlink comes before bind because bind fails on a path that exists, even if nobody
    // listens there. accept() has to wait until after construction: it uses shared_from_this(),
    // which needs an owning shared_ptr.
    Impl(melvid_t& owner, const std::string& path) : owner_(owner), acceptor_(io_service_)
    {
        ::unlink(path.c_str());
        boost::asio::local::stream_protocol::endpoint endpoint(path);
        acceptor_.open(endpoint.protocol());
        keep_from_children(acceptor_.native_handle());
        acceptor_.bind(endpoint);
        acceptor_.listen();
    }

    void accept();
    void run() { io_service_.run(); }
    // Posted so that the acceptor is closed on the service's own thread. Closing it queues the
    // pending accept's handler with an error, but stop() may end run() before that handler is
    // called.
    void stop()
    {
        boost::asio::post(io_service_, [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->acceptor_.close(ignored);
            self->io_service_.stop();
        });
    }

    melvid_t& owner_;
    boost::asio::io_service io_service_;
    boost::asio::local::stream_protocol::acceptor acceptor_;
};

class melvid_link_t final : public cf_ipc_link_t, public std::enable_shared_from_this<melvid_link_t> {
public:
    melvid_link_t(melvid_t& owner, std::shared_ptr<socket_type> socket) : owner_(owner) { socket_ = std::move(socket); }

protected:
    std::shared_ptr<cf_ipc_link_t> keep_alive() override { return shared_from_this(); }
    void on_error(const boost::system::error_code&) override
    {
        boost::system::error_code ignored;
        socket_->close(ignored);
    }
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override
    {
        mq::ClientMessage request;
        if (!request.ParseFromZeroCopyStream(&input)) {
            on_error({});
            return;
        }
        {
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            // Recorded before the mode is looked at, so requests() also shows requests that get no
            // answer. Serial 7 for the AD tag "Domain Admins" becomes "AD 7 Domain Admins".
            owner_.requests_.push_back(std::string(request.lookup_type() == mq::LOOKUP_AD ? "AD " : "LDAP ") +
                                       std::to_string(request.serial()) + " " + request.lookup_tag());
        }
        // Read once here: a set_mode() during the delay does not change this answer, whereas a
        // set_lists() does, since reply reads lists_ when the timer fires.
        const melvid_mode_t mode = owner_.mode_;
        if (mode == melvid_mode_t::no_answer)
            return;
        if (mode == melvid_mode_t::close) {
            close();
            return;
        }
        auto timer = std::make_shared<boost::asio::steady_timer>(socket_->get_executor());
        timer->expires_after(std::chrono::milliseconds(owner_.delay_ms_.load()));
        // The handler holds timer because destroying a steady_timer cancels its wait, and self so
        // that the link lives until then. The link may be closed during the delay, hence the
        // is_open() check.
        timer->async_wait([self = shared_from_this(), timer, request, mode](const boost::system::error_code&) {
            if (self->is_open())
                self->reply(request, mode);
        });
    }

private:
    void reply(const mq::ClientMessage& request, melvid_mode_t mode)
    {
        mq::ServerMessage reply;
        reply.set_tag(mq::ServerMessage::LOOKUP_RESPONSE);
        reply.set_serial(request.serial());
        switch (mode) {
        case melvid_mode_t::malformed: {
            // Field 1 holds 23, which no reply tag has: the required tag is
            // missing, the frame does not parse as a reply.
            qz::Error bad;
            bad.set_code(qz::EC_NO_SUCH_ENTRY);
            async_send_message(bad);
            return;
        }
        case melvid_mode_t::oversized: {
            // Only the length: the client must refuse it before reading on.
            const unsigned char length[4] = {0x01, 0x00, 0x00, 0x04}; // 64 MiB + 1
            boost::system::error_code ignored;
            // A blocking write, so the array on the stack outlives it. Taken lowest byte first, 01
            // 00 00 04 is 0x04000001, or 67108865.
            boost::asio::write(*socket_, boost::asio::buffer(length), ignored);
            return;
        }
        case melvid_mode_t::unknown_serial:
            reply.set_serial(request.serial() + 1000);
            break;
        case melvid_mode_t::no_serial:
            reply.clear_serial();
            break;
        case melvid_mode_t::check_response:
            reply.set_tag(mq::ServerMessage::CHECK_RESPONSE);
            break;
        default:
            break;
        }
        const std::string type = request.lookup_type() == mq::LOOKUP_AD ? "AD" : "LDAP";
        {
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            auto it = owner_.lists_.find({type, request.lookup_tag()});
            if (it == owner_.lists_.end()) {
                reply.mutable_error()->set_code(qz::EC_NO_SUCH_ENTRY);
                reply.mutable_error()->set_what("no list " + type + " " + request.lookup_tag());
            } else {
                for (const auto& line : it->second)
                    reply.add_data(line);
            }
        }
        // Drops the error that the lookup sets for an unknown tag; this mode answers without one
        // in either case.
        if (mode == melvid_mode_t::check_response)
            reply.clear_error();
        // Comes after the lookup, so the reply can carry list data next to the error, and EC_OK
        // replaces EC_NO_SUCH_ENTRY for an unknown tag.
        if (mode == melvid_mode_t::error_zero) {
            reply.mutable_error()->set_code(qz::EC_OK);
            reply.mutable_error()->set_what("failed with the code of success");
        }
        async_send_message(reply);
    }

    melvid_t& owner_;
};

// Keeps one accept pending: the handler arms the next one, or ends the chain on an error such as
// the one stop() causes. The count rises before reading starts, so a client that has its answer is
// already in connections().
void melvid_t::Impl::accept()
{
    auto socket = std::make_shared<boost::asio::local::stream_protocol::socket>(io_service_);
    acceptor_.async_accept(*socket, [self = shared_from_this(), socket](const boost::system::error_code& error) {
        if (error)
            return;
        // Programs a test starts meanwhile must not hold the connection
        // open after the stand-in closed it.
        keep_from_children(socket->native_handle());
        ++self->owner_.connections_;
        std::make_shared<melvid_link_t>(self->owner_, socket)->start_read();
        self->accept();
    });
}

melvid_t::melvid_t(std::string socket_path, melvid_lists_t lists)
    : socket_path_(std::move(socket_path)), lists_(std::move(lists))
{
    impl_ = std::make_shared<Impl>(*this, socket_path_);
    impl_->accept();
    thread_ = std::thread([impl = impl_] { impl->run(); });
}

melvid_t::~melvid_t()
{
    impl_->stop();
    if (thread_.joinable())
        thread_.join();
    // The cancelled accept's handler holds the Impl: let it run and let go.
    impl_->io_service_.restart();
    // Breaks a cycle: the Impl owns the service, the service holds the handler and the handler
    // holds the Impl. poll() runs what is ready without waiting, and needs the restart() because a
    // stopped service runs nothing.
    impl_->io_service_.poll();
    ::unlink(socket_path_.c_str());
}

void melvid_t::set_lists(melvid_lists_t lists)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lists_ = std::move(lists);
}

std::vector<std::string> melvid_t::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

} // namespace qd::standin
