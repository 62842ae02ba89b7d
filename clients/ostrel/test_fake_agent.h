// Test support: an in-process scanning agent behind the Ostrel link
// interface. Every link it makes answers from the I/O service, never from
// inside a request: ready after start (or a link failure when `fail_links`
// is set), write queue empty after each batch of requests, and for each
// SCAN_REQUEST what `answer` decides for the uploaded bytes (a report,
// cured bytes, an ALARM, or nothing to keep the job waiting). `requests`
// logs every request as "INIT 1", "DATA 1 5", "SCAN 1", "GET 1", "RESET 1".
#pragma once

#include "clients/ostrel/ipc.h"

#include "framework/error.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/post.hpp>
#include <boost/optional.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qd::ostrel::testing {

struct answer_t {
    qz::ScanReport report;
    boost::optional<std::string> cured;
    boost::optional<qz::ErrorCode> alarm;
    bool silent = false; // no reply at all
};

// A clean report for `object`, or one with a virus of `type` named `name`.
inline qz::ScanReport clean_report(const std::string& object = "object")
{
    qz::ScanReport report;
    report.set_object(object);
    return report;
}

inline qz::ScanReport virus_report(int type, const std::string& name)
{
    qz::ScanReport report = clean_report();
    auto* virus = report.add_virus();
    virus->set_type(static_cast<qz::VirusType>(type));
    virus->set_name(name);
    return report;
}

class fake_agent_t : public ipc_factory_t, public std::enable_shared_from_this<fake_agent_t> {
public:
    explicit fake_agent_t(boost::asio::io_service& io) : io_(io) {}

    std::function<answer_t(const std::string& data, const ot::ScanOptions& options)> answer =
        [](const std::string&, const ot::ScanOptions&) {
            return answer_t{clean_report(), {}, {}, false};
        };
    boost::optional<qz::ErrorCode> fail_links;
    std::vector<std::string> requests;
    std::vector<ot::ScanOptions> options;
    int links = 0;

    std::shared_ptr<ipc_t> create_ipc() override
    {
        ++links;
        return std::make_shared<link_t>(*this);
    }
    void cancel() override {}
    boost::asio::io_service& io_service() override { return io_; }

    std::string log() const
    {
        std::string out;
        for (const auto& r : requests)
            out += (out.empty() ? "" : ", ") + r;
        return out;
    }

    // Fails every link made so far that is still up.
    void break_links()
    {
        for (auto& weak : made_)
            if (auto link = weak.lock())
                link->fail(qz::make_error_code(qz::EC_IO_ERROR));
    }

private:
    class link_t : public ipc_t, public std::enable_shared_from_this<link_t> {
    public:
        explicit link_t(fake_agent_t& agent) : agent_(agent) {}

        void start(std::weak_ptr<delegate_t> delegate) override
        {
            delegate_ = std::move(delegate);
            agent_.made_.push_back(weak_from_this());
            post([this] {
                if (agent_.fail_links)
                    fail(qz::make_error_code(*agent_.fail_links));
                else if (auto d = delegate_.lock())
                    d->on_ready();
            });
        }
        void stop() override { delegate_.reset(); }
        void init(std::uint32_t id) override
        {
            note("INIT " + std::to_string(id));
            data_[id].clear();
        }
        void data_chunk(std::uint32_t id, const char* data, std::size_t size) override
        {
            note("DATA " + std::to_string(id) + " " + std::to_string(size));
            data_[id].append(data, size);
        }
        void scan_request(std::uint32_t id, const ot::ScanOptions& options) override
        {
            note("SCAN " + std::to_string(id));
            agent_.options.push_back(options);
            const answer_t a = agent_.answer(data_[id], options);
            answers_[id] = a;
            if (a.silent)
                return;
            post([this, id, a] {
                auto d = delegate_.lock();
                if (!d)
                    return;
                if (a.alarm)
                    d->on_alarm(id, qz::make_error_code(*a.alarm));
                else
                    d->on_scan_response(id, a.report);
            });
        }
        void get_data_request(std::uint32_t id) override
        {
            note("GET " + std::to_string(id));
            const std::string cured = answers_[id].cured.value_or(std::string());
            post([this, id, cured] {
                if (auto d = delegate_.lock())
                    d->on_data_response(id, cured.size());
                // Two pieces, to exercise reassembly.
                const std::size_t half = cured.size() / 2;
                for (auto piece : {cured.substr(0, half), cured.substr(half)}) {
                    if (piece.empty())
                        continue;
                    if (auto d = delegate_.lock())
                        d->on_data_chunk(id, piece.data(), piece.size());
                }
            });
        }
        void reset(std::uint32_t id) override { note("RESET " + std::to_string(id)); }

        void fail(const boost::system::error_code& error)
        {
            if (auto d = delegate_.lock()) {
                delegate_.reset();
                d->on_ipc_error(error);
            }
        }

    private:
        void note(std::string text)
        {
            agent_.requests.push_back(std::move(text));
            if (sent_pending_)
                return;
            sent_pending_ = true;
            post([this] {
                sent_pending_ = false;
                if (auto d = delegate_.lock())
                    d->on_sent();
            });
        }
        template <typename F>
        void post(F f)
        {
            boost::asio::post(agent_.io_, [self = shared_from_this(), f] { f(); });
        }

        fake_agent_t& agent_;
        std::weak_ptr<delegate_t> delegate_;
        std::map<std::uint32_t, std::string> data_;
        std::map<std::uint32_t, answer_t> answers_;
        bool sent_pending_ = false;
    };

    boost::asio::io_service& io_;
    std::vector<std::weak_ptr<link_t>> made_;
};

} // namespace qd::ostrel::testing
