// The URL-category engine as the main thread sees it: a state word (a
// qz::ErrorCode: 13 usable, 10 no directory configured, 102 the path is no
// directory, or the mapped error of a failed lookup) with a signal of its
// changes, the reaction to the configured directory, and lookups answered
// as qd::kuv::Report, one at a time or as a batch. In an unusable state a lookup fails on the next turn
// of the event loop without reaching the worker. Callbacks never run
// inside check_url; after `shutdown` pending lookups call nobody back.
#pragma once

#include "kuv/async_engine.h"

#include "kuv.pb.h"

#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qd::kuv {

class engine_t : public std::enable_shared_from_this<engine_t> {
public:
    using callback_t = std::function<void(const boost::system::error_code&, const qd::kuv::Report&)>;
    // One report per URL text of the batch, in its order (none on an error).
    using batch_callback_t = std::function<void(const boost::system::error_code&, const std::vector<qd::kuv::Report>&)>;
    using signal_t =
        boost::signals2::signal_type<void(), boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

    explicit engine_t(boost::asio::io_service& io_service);
    engine_t(const engine_t&) = delete;
    engine_t& operator=(const engine_t&) = delete;

    void set_bases_dir(const std::string& dir);
    trq::async::result_t check_url(const std::string& url, const callback_t& callback);
    // Every URL text of `urls` parsed and looked up on the engine's thread
    // as one task, answered by one completion; fails as a whole as
    // check_url fails. `urls` is read on that thread: it must not change.
    trq::async::result_t check_urls(std::shared_ptr<const std::vector<std::string>> urls,
                                    const batch_callback_t& callback);
    int state() const { return state_; }
    void shutdown();

    // The asynchronous engine, empty after shutdown (diagnostics and tests).
    const std::shared_ptr<::kuv::async::engine_t>& async_engine() const { return async_engine_; }

    signal_t state_changed_;

    static void make_report(qd::kuv::Report& report, const std::string& url, ::kuv::check_result_t& result);

private:
    using completion_t = trq::async::result_impl_t::completion_t;

    void handle_check(const std::string& url, const trq::async::result_t& result, const callback_t& callback);
    void handle_batch(const std::vector<std::string>& urls, const trq::async::result_t& result,
                      const batch_callback_t& callback);
    // A failed lookup leaves its error as the state of a usable engine.
    void note_failure(const boost::system::error_code& error);
    trq::async::result_t post_error(const completion_t& completion);
    bool usable() const { return state_ == 13 || state_ == 0; }

    boost::asio::io_service& io_service_;
    std::shared_ptr<::kuv::async::engine_t> async_engine_;
    int state_ = 13;
};

} // namespace qd::kuv
