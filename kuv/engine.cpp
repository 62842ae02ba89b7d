/*
 * Stands between callers on the main thread and the worker engine, turning lookup results into
 * reports and keeping the state word. Each lookup wraps the caller's callback in a completion that
 * also holds a shared_ptr to this object, so the object must already be owned by one. A usable
 * state sends the lookup to the worker engine; otherwise an error is posted to the event loop.
 * Both ways end in handle_check or handle_batch, which stay silent once shutdown has emptied
 * async_engine_.
 */
#include "kuv/engine.h"

#include "framework/error.h"

#include <boost/any.hpp>
#include <boost/asio/post.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace qd::kuv {

namespace {

// Category bits of the databases and the report's categories, by bit.
constexpr std::pair<uint32_t, qz::UrlCategory> category_table[] = {
    {1, qz::UC_INFECTION_SOURCE}, {2, qz::UC_NOT_RECOMMENDED},    {4, qz::UC_ADULT_CONTENT},
    {8, qz::UC_VIOLENCE},         {16, qz::UC_WEAPONS},           {32, qz::UC_GAMBLING},
    {64, qz::UC_DRUGS},           {128, qz::UC_OBSCENE_LANGUAGE}, {256, qz::UC_CHATS},
    {512, qz::UC_TERRORISM},      {1024, qz::UC_FREE_EMAIL},      {2048, qz::UC_SOCIAL_NETWORKS},
    {4096, qz::UC_OWNERS_NOTICE}, {8192, qz::UC_BLACK_LIST},
};

} // namespace

engine_t::engine_t(boost::asio::io_service& io_service)
    : io_service_(io_service), async_engine_(::kuv::async::engine_t::create(io_service))
{
}

void engine_t::set_bases_dir(const std::string& dir)
{
    // Compared at the end, so that listeners hear only real changes: setting the same missing path
    // twice signals once.
    const int before = state_;
    if (dir.empty()) {
        state_ = qz::EC_NOT_INSTALLED;
    } else {
        struct stat st;
        int rc;
        do
            rc = ::stat(dir.c_str(), &st);
        while (rc == -1 && errno == EINTR);
        // stat follows symbolic links, so a link to a directory passes this test.
        if (rc == 0 && S_ISDIR(st.st_mode) && async_engine_) {
            async_engine_->async_reload_bases(dir);
            // The state turns usable without waiting for the reload to finish. This is also how a
            // state left by a failed lookup is cleared.
            state_ = qz::EC_UNKNOWN_STATE;
        } else {
            state_ = qz::EC_BAD_CONFIG;
        }
    }
    if (state_ != before)
        state_changed_();
}

trq::async::result_t engine_t::check_url(const std::string& url, const callback_t& callback)
{
    auto self = shared_from_this();
    completion_t completion = [self, url, callback](const trq::async::result_t& result) {
        self->handle_check(url, result, callback);
    };
    // After shutdown nothing can reach the worker: such a lookup fails like
    // one in an unusable state.
    if (!usable() || !async_engine_)
        return post_error(completion);
    return async_engine_->async_check_url(::kuv::url_t::create(url), completion, 0xFFFFFFFFu);
}

trq::async::result_t engine_t::check_urls(std::shared_ptr<const std::vector<std::string>> urls,
                                          const batch_callback_t& callback)
{
    auto self = shared_from_this();
    completion_t completion = [self, urls, callback](const trq::async::result_t& result) {
        self->handle_batch(*urls, result, callback);
    };
    if (!usable() || !async_engine_)
        return post_error(completion);
    // The completion captured its own copy of the pointer, so moving this one away still leaves
    // the texts alive for handle_batch.
    return async_engine_->async_check_urls(std::move(urls), completion, 0xFFFFFFFFu);
}

trq::async::result_t engine_t::post_error(const completion_t& completion)
{
    trq::async::result_handle_t handle(completion);
    // Posting keeps the callback from running inside the caller's own call. The code is read from
    // state_ when the handler runs, so a change made in between is what gets reported.
    boost::asio::post(io_service_, [this, handle] {
        handle.set_error(qz::make_error_code(static_cast<qz::ErrorCode>(state_)), "KUV");
    });
    return handle.result();
}

void engine_t::handle_check(const std::string& url, const trq::async::result_t& result, const callback_t& callback)
{
    // shutdown empties async_engine_ before it stops the engine, so the completions that stop
    // triggers end here.
    if (!async_engine_)
        return;
    if (!result.error()) {
        auto check = boost::any_cast<std::shared_ptr<::kuv::check_result_t>>(result.value());
        qd::kuv::Report report;
        if (check)
            make_report(report, url, *check);
        else
            report.set_object(url);
        callback(boost::system::error_code(0, boost::system::system_category()), report);
        return;
    }
    // The state is updated first, so a callback that asks for it already sees the failure.
    note_failure(result.error());
    callback(result.error(), qd::kuv::Report::default_instance());
}

void engine_t::handle_batch(const std::vector<std::string>& urls, const trq::async::result_t& result,
                            const batch_callback_t& callback)
{
    if (!async_engine_)
        return;
    if (result.error()) {
        note_failure(result.error());
        callback(result.error(), {});
        return;
    }
    const auto checks = boost::any_cast<::kuv::async::engine_t::check_results_t>(result.value());
    // Sized by the URL texts, not by the results: report i belongs to text i even where a result
    // is null or the list is short.
    std::vector<qd::kuv::Report> reports(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        if (checks && i < checks->size() && (*checks)[i])
            make_report(reports[i], urls[i], *(*checks)[i]);
        else
            reports[i].set_object(urls[i]);
    }
    callback(boost::system::error_code(0, boost::system::system_category()), reports);
}

void engine_t::note_failure(const boost::system::error_code& error)
{
    // An unusable state is kept, so of several lookups failing in a row only the first changes the
    // state and signals.
    if (usable()) {
        state_ = error_to_code(error);
        state_changed_();
    }
}

void engine_t::make_report(qd::kuv::Report& report, const std::string& url, ::kuv::check_result_t& result)
{
    report.Clear();
    report.set_object(url);
    const uint32_t main = result.main_category();
    const auto* end = std::end(category_table);
    // The binary search needs the table in ascending bit order. Bit 4 finds the adult content row;
    // 0 lands on the row of bit 1 and 16384 on the end, and both leave the main category unset.
    const auto* row = std::lower_bound(std::begin(category_table), end, main,
                                       [](const auto& entry, uint32_t bit) { return entry.first < bit; });
    if (row != end && row->first == main)
        report.set_main_category(row->second);
    // Categories are added in table order, lowest bit first, and a bit without a row is dropped.
    for (const auto& [bit, category] : category_table)
        if (result.categories() & bit)
            report.add_categories(category);
    if (!result.legal_url().empty())
        report.set_piracy_legal_url(result.legal_url());
}

void engine_t::shutdown()
{
    // Listeners go first, so nothing that happens while the engine stops can reach them.
    state_changed_.disconnect_all_slots();
    auto engine = std::move(async_engine_);
    async_engine_.reset();
    // The pointer was moved out beforehand, which silences pending lookups and makes a second
    // shutdown do nothing.
    if (engine)
        engine->stop();
}

} // namespace qd::kuv
