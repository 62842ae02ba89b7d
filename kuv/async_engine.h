// The category engine off the main thread: the database set of one
// directory (bases_t) lives on a worker thread of its own; lookups (one
// URL, or a message's URL texts as one batch, parsed there)
// and reloads are posted there as tasks, lookup outcomes come back as results
// completed on the owner's io_service, and each reload posts its begin and
// end (with copies of the directory and the file set) to the owner.
//
// The engine holds itself until `stop`, which joins the worker and
// completes pending lookups with the error shutdown. An exception that
// escapes a worker task is logged ("AsyncKUVEngine: ...") and thrown again
// on the owner's thread as boost::system::system_error, ending the owner's
// event loop; the worker runs nothing more.
#pragma once

#include "kuv/async/thread.h"
#include "kuv/bases.h"

#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kuv::async {

class engine_t : public std::enable_shared_from_this<engine_t> {
public:
    using signal_t =
        boost::signals2::signal_type<void(const std::shared_ptr<engine_t>&),
                                     boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;
    enum state_t : int { reloading = 0, ready = 1, stopped = 2 };

    // A batch's outcome: one check result per URL text, in its order.
    using check_results_t = std::shared_ptr<std::vector<std::shared_ptr<check_result_t>>>;

    static std::shared_ptr<engine_t> create(boost::asio::io_service& owner);
    ~engine_t();

    // Owner's thread.
    trq::async::result_t async_check_url(const std::shared_ptr<url_t>& url,
                                         trq::async::result_impl_t::completion_t callback, unsigned mask);
    // Each text made into a URL object and checked on the worker, one
    // task for all; the result's value is a check_results_t.
    trq::async::result_t async_check_urls(std::shared_ptr<const std::vector<std::string>> texts,
                                          trq::async::result_impl_t::completion_t callback, unsigned mask);
    void async_reload_bases(const std::string& dir);
    void stop();

    int state() const { return state_; }
    const std::string& directory() const { return directory_; }
    const bases_t::files_t& files() const { return files_; }
    std::string info(const std::string& prefix) const;

    signal_t state_changed_;

    // The worker thread's hook: runs the body; a std::exception leaving it
    // is logged and posted to the owner, where it is thrown again.
    static void guarded_body(boost::asio::io_service& owner, const trq::async::thread_t::body_t& body);

private:
    explicit engine_t(boost::asio::io_service& owner);

    // Worker's thread.
    void check_url(const std::shared_ptr<url_t>& url, unsigned mask, boost::any& value);
    void check_urls(const std::vector<std::string>& texts, unsigned mask, boost::any& value);
    void reload_bases(const std::string& dir);
    void post_reload_end();

    // Owner's thread, posted by the worker.
    void reload_begin();
    void reload_end(const std::string& dir, const bases_t::files_t& files);

    int state_ = ready;
    boost::asio::io_service& io_service_;
    bases_t bases_;
    std::string directory_;
    bases_t::files_t files_;
    std::shared_ptr<trq::async::thread_t> thread_;
    std::shared_ptr<engine_t> self_;
};

} // namespace kuv::async
