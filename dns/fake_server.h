// Test support: a scripted DNS server on loopback for the client tests.
//
// It listens on UDP and TCP on the same address and port and hands every
// request to `script` together with a way to answer it (now or later, any
// number of times, with any bytes, from the right or a wrong source). It
// runs on the test's I/O service, so a test drives both sides with run().
#pragma once

#include "dns/message.h"
#include "dns/client.h"

#include <boost/asio.hpp>

#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <vector>

namespace qz::dns::testing {

using bytes_t = std::vector<uint8_t>;

inline bytes_t encode(const message_t& m, size_t room = 65535)
{
    bytes_t out(room, 0);
    encoder_t e(out, 0, out.size());
    m.encode(e, nullptr);
    out.resize(e.offset());
    return out;
}

// A response to `request` with its id and question.
inline message_t reply_to(const message_t& request, rcode_t rcode = ERR_OK)
{
    message_t m;
    m.id = request.id;
    m.qr = 1;
    m.flags = FLAG_RA | (request.flags & FLAG_RD);
    m.rcode = rcode;
    m.questions = request.questions;
    return m;
}

inline rrecord_t a_record(const std::string& name, const std::string& address, int32_t ttl = 60)
{
    auto d = std::make_shared<a_rrdata_t>();
    d->address = boost::asio::ip::make_address_v4(address);
    return {name, rtype_t::A, rclass_t::IN, ttl, d};
}

inline rrecord_t aaaa_record(const std::string& name, const std::string& address, int32_t ttl = 60)
{
    auto d = std::make_shared<aaaa_rrdata_t>();
    d->address = boost::asio::ip::make_address_v6(address);
    return {name, rtype_t::AAAA, rclass_t::IN, ttl, d};
}

// A response to `request` with one A record of the question's name.
inline message_t a_reply(const message_t& request, const std::string& address)
{
    auto m = reply_to(request);
    m.answers.push_back(a_record(request.questions.at(0).name, address));
    return m;
}

// The address of the first A answer of `q`, "" when there is none.
inline std::string first_a_address(const client::query_t& q)
{
    for (const auto& r : q.response.answers)
        if (auto* a = dynamic_cast<const a_rrdata_t*>(r.data.get()))
            return a->address.to_string();
    return "";
}

template <typename T>
rrecord_t name_record(const std::string& owner, rtype_t type, const std::string& target, int32_t ttl = 60)
{
    auto d = std::make_shared<T>();
    d->name = target;
    return {owner, type, rclass_t::IN, ttl, d};
}

inline rrecord_t cname_record(const std::string& owner, const std::string& target)
{
    return name_record<cname_rrdata_t>(owner, rtype_t::CNAME, target);
}
inline rrecord_t dname_record(const std::string& owner, const std::string& target)
{
    return name_record<dname_rrdata_t>(owner, rtype_t::DNAME, target);
}
inline rrecord_t ns_record(const std::string& owner, const std::string& target)
{
    return name_record<ns_rrdata_t>(owner, rtype_t::NS, target);
}

class fake_server_t {
public:
    struct request_t {
        message_t message; // decoded request (empty when it did not decode)
        bytes_t bytes;
        bool tcp = false;
        size_t connection = 0;                                    // TCP: number of the connection, from 1
        boost::asio::ip::udp::endpoint source;                    // UDP: where the request came from
        std::function<void(const bytes_t&)> reply;                // raw reply bytes
        std::function<void(const bytes_t&)> reply_from_elsewhere; // UDP: from another port
        void answer(const message_t& m) const { reply(encode(m, tcp ? 65535 : 512)); }
    };
    using script_t = std::function<void(const request_t&)>;

    // Binds UDP and TCP on `address` and `port` (0: a free port, the same for
    // both). Throws boost::system::system_error when it cannot bind.
    fake_server_t(boost::asio::io_service& io, const std::string& address, uint16_t port = 0)
        : io_(io), udp_(io), other_(io), acceptor_(io)
    {
        const auto addr = boost::asio::ip::make_address(address);
        for (int tries = 0;; ++tries) {
            try {
                udp_ = boost::asio::ip::udp::socket(io, {addr, port});
                const uint16_t bound = udp_.local_endpoint().port();
                acceptor_ = boost::asio::ip::tcp::acceptor(io);
                acceptor_.open(addr.is_v4() ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6());
                acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
                acceptor_.bind({addr, bound});
                acceptor_.listen();
                break;
            } catch (const boost::system::system_error&) {
                if (port != 0 || tries > 20)
                    throw;
                udp_ = boost::asio::ip::udp::socket(io);
            }
        }
        other_ = boost::asio::ip::udp::socket(io, {addr, 0});
        receive();
        accept();
    }

    ~fake_server_t() { stop(); }

    void stop()
    {
        boost::system::error_code ignored;
        udp_.close(ignored);
        other_.close(ignored);
        acceptor_.close(ignored);
        for (auto& c : connections_)
            c->socket.close(ignored);
    }

    boost::asio::ip::udp::endpoint endpoint() const { return udp_.local_endpoint(); }
    // Stops accepting TCP connections: connects are refused from now on.
    void stop_tcp()
    {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }
    // Closes every accepted connection.
    void drop_connections()
    {
        boost::system::error_code ignored;
        for (auto& c : connections_)
            c->socket.close(ignored);
    }

    script_t script;
    std::vector<request_t> requests; // every request seen, in order
    size_t udp_count() const { return count(false); }
    size_t tcp_count() const { return count(true); }
    size_t accepted = 0;

private:
    struct connection_t {
        explicit connection_t(boost::asio::io_service& io) : socket(io) {}
        boost::asio::ip::tcp::socket socket;
        uint8_t length[2];
        bytes_t body;
        size_t number = 0;
        std::deque<bytes_t> out;
    };

    size_t count(bool tcp) const
    {
        size_t n = 0;
        for (const auto& r : requests)
            n += r.tcp == tcp;
        return n;
    }

    static message_t decode_or_empty(const bytes_t& bytes)
    {
        message_t m;
        try {
            decoder_t d(bytes);
            m.decode(d);
        } catch (const std::exception&) {
            m = message_t();
        }
        return m;
    }

    void handle(request_t request)
    {
        requests.push_back(request);
        if (script)
            script(request);
    }

    void receive()
    {
        udp_.async_receive_from(
            boost::asio::buffer(buffer_), from_, [this](const boost::system::error_code& ec, size_t n) {
                if (ec)
                    return;
                request_t r;
                r.bytes.assign(buffer_, buffer_ + n);
                r.message = decode_or_empty(r.bytes);
                const auto to = from_;
                r.source = to;
                r.reply = [this, to](const bytes_t& b) { udp_.send_to(boost::asio::buffer(b), to); };
                r.reply_from_elsewhere = [this, to](const bytes_t& b) { other_.send_to(boost::asio::buffer(b), to); };
                handle(std::move(r));
                receive();
            });
    }

    void accept()
    {
        auto c = std::make_shared<connection_t>(io_);
        acceptor_.async_accept(c->socket, [this, c](const boost::system::error_code& ec) {
            if (ec)
                return;
            c->number = ++accepted;
            connections_.push_back(c);
            read(c);
            accept();
        });
    }

    void read(const std::shared_ptr<connection_t>& c)
    {
        boost::asio::async_read(
            c->socket, boost::asio::buffer(c->length), [this, c](const boost::system::error_code& ec, size_t) {
                if (ec)
                    return;
                c->body.resize((c->length[0] << 8) | c->length[1]);
                boost::asio::async_read(
                    c->socket, boost::asio::buffer(c->body), [this, c](const boost::system::error_code& ec, size_t) {
                        if (ec)
                            return;
                        request_t r;
                        r.bytes = c->body;
                        r.message = decode_or_empty(r.bytes);
                        r.tcp = true;
                        r.connection = c->number;
                        std::weak_ptr<connection_t> weak = c;
                        r.reply = [weak](const bytes_t& b) {
                            auto conn = weak.lock();
                            if (!conn || !conn->socket.is_open())
                                return;
                            bytes_t framed{static_cast<uint8_t>(b.size() >> 8), static_cast<uint8_t>(b.size())};
                            framed.insert(framed.end(), b.begin(), b.end());
                            boost::system::error_code ignored;
                            boost::asio::write(conn->socket, boost::asio::buffer(framed), ignored);
                        };
                        r.reply_from_elsewhere = r.reply;
                        handle(std::move(r));
                        read(c);
                    });
            });
    }

    boost::asio::io_service& io_;
    boost::asio::ip::udp::socket udp_;
    boost::asio::ip::udp::socket other_;
    boost::asio::ip::tcp::acceptor acceptor_;
    uint8_t buffer_[65536];
    boost::asio::ip::udp::endpoint from_;
    std::list<std::shared_ptr<connection_t>> connections_;
};

} // namespace qz::dns::testing
