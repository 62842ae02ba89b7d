/*
 * Runs lookups and reloads as tasks on a worker thread and carries their effects back to the
 * owner's io_service. The tasks alone work with `bases_`, while `state_`, `files_` and
 * `directory_` belong to the owner, so no lock is taken. A reload crosses over twice, through
 * `reload_begin` and `reload_end`, and both renew the owner's view before they raise
 * `state_changed_`.
 */
#include "kuv/async_engine.h"

#include "framework/error.h"
#include "framework/exception_text.h"
#include "framework/log.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace kuv::async {

std::shared_ptr<engine_t> engine_t::create(boost::asio::io_service& owner)
{
    std::shared_ptr<engine_t> engine(new engine_t(owner));
    engine->self_ = engine;
    return engine;
}

engine_t::engine_t(boost::asio::io_service& owner) : io_service_(owner)
{
    boost::asio::io_service* service = &io_service_;
    thread_ = trq::async::thread_t::create(
        owner, [service](const trq::async::thread_t::body_t& body) { guarded_body(*service, body); });
}

void engine_t::guarded_body(boost::asio::io_service& owner, const trq::async::thread_t::body_t& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        if (cf_log_t::enabled(cf_log_t::Error))
            cf_log_t::write(cf_log_t::Error, std::string("AsyncKUVEngine: ") + exception_text(e));
        // The code is worked out here because `e` is gone once the posted handler runs; the lambda
        // carries only the copy.
        const boost::system::error_code ec = exception_to_error_code(&e);
        boost::asio::post(owner, [ec] { throw boost::system::system_error(ec); });
    }
}

engine_t::~engine_t()
{
    self_.reset();
    thread_.reset();
}

trq::async::result_t engine_t::async_check_url(const std::shared_ptr<url_t>& url,
                                               trq::async::result_impl_t::completion_t callback, unsigned mask)
{
    if (!thread_)
        return trq::async::result_t();
    // The task holds a bare `this`, unlike the handlers posted to the owner, so the worker has to
    // be finished before the engine is destroyed.
    return thread_->post_task(
        [engine = this, url, mask](boost::asio::io_service&, boost::any& value, boost::system::error_code&) {
            engine->check_url(url, mask, value);
        },
        std::move(callback));
}

trq::async::result_t engine_t::async_check_urls(std::shared_ptr<const std::vector<std::string>> texts,
                                                trq::async::result_impl_t::completion_t callback, unsigned mask)
{
    if (!thread_)
        return trq::async::result_t();
    // `texts` must not be null: the worker dereferences it without a check.
    return thread_->post_task([engine = this, texts = std::move(texts),
                               mask](boost::asio::io_service&, boost::any& value,
                                     boost::system::error_code&) { engine->check_urls(*texts, mask, value); },
                              std::move(callback));
}

void engine_t::async_reload_bases(const std::string& dir)
{
    // There is no callback; the end of a reload shows only through `state_changed_`.
    if (thread_)
        thread_->post_task([engine = this, dir](boost::asio::io_service&, boost::any&,
                                                boost::system::error_code&) { engine->reload_bases(dir); },
                           nullptr);
}

void engine_t::stop()
{
    if (!self_)
        return;
    // The worker stops first, while the engine still holds itself. `state_` is then set before the
    // signal, so slots read `stopped` and an empty file set.
    thread_->stop();
    state_ = stopped;
    files_.clear();
    directory_.clear();
    state_changed_(shared_from_this());
    // Moving the self-reference into a local puts a possible destruction off to the closing brace,
    // after the last use of a member.
    auto self = std::move(self_);
    self_.reset();
}

std::string engine_t::info(const std::string& prefix) const
{
    std::string text;
    for (const auto& file : files_)
        text += file->info(prefix) + "\n";
    return text;
}

void engine_t::check_url(const std::shared_ptr<url_t>& url, unsigned mask, boost::any& value)
{
    value = bases_.check_url(url, mask);
}

void engine_t::check_urls(const std::vector<std::string>& texts, unsigned mask, boost::any& value)
{
    auto results = std::make_shared<std::vector<std::shared_ptr<check_result_t>>>();
    results->reserve(texts.size());
    // A null result is pushed like any other, so entry i of the outcome stays with text i.
    for (const auto& text : texts)
        results->push_back(bases_.check_url(url_t::create(text), mask));
    value = check_results_t(std::move(results));
}

void engine_t::reload_bases(const std::string& dir)
{
    boost::asio::post(io_service_, [self = shared_from_this()] { self->reload_begin(); });
    bases_.reload(dir);
    post_reload_end();
}

void engine_t::post_reload_end()
{
    // Directory and set are copied on the worker, so the owner does not read `bases_`; the copied
    // set still shares the file objects.
    boost::asio::post(io_service_, [self = shared_from_this(), dir = bases_.dir(), files = bases_.files()] {
        self->reload_end(dir, files);
    });
}

void engine_t::reload_begin()
{
    state_ = reloading;
    files_.clear();
    directory_.clear();
    state_changed_(shared_from_this());
}

void engine_t::reload_end(const std::string& dir, const bases_t::files_t& files)
{
    state_ = ready;
    files_.clear();
    files_ = files;
    directory_ = dir;
    state_changed_(shared_from_this());
}

} // namespace kuv::async
