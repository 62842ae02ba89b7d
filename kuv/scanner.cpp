/*
 * Collects the URLs of a message's header fields and bodies, has the engine check them in one
 * batch and hands the delegate merged reports entity by entity. Each distinct URL text gets a
 * number, and the entity tasks keep only these numbers, which later index the batch's reports. The
 * order of calls is prepare, start, then the batch's callback; cancel clears the delegate pointer,
 * which the callback checks before reporting. The functions at the end convert between category
 * lists and arrays of 21 flags.
 */
#include "kuv/scanner.h"

#include "kuv/engine.h"
#include "kuv/proxy.h"

#include "framework/error.h"
#include "framework/log.h"
#include "mime/message.h"
#include "mime/url_finder.h"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qd::kuv {

namespace {

const char* const prefix = "KUV scanner: ";

// MergeFrom appends the repeated categories, so they are sorted and made unique afterwards: 1, 3
// merged with 3 becomes 1, 3, 3 and then 1, 3. Truncate drops the tail that std::unique leaves
// behind.
void merge(qd::kuv::Report& target, const qd::kuv::Report& report)
{
    target.MergeFrom(report);
    auto* categories = target.mutable_categories();
    std::sort(categories->begin(), categories->end());
    categories->Truncate(static_cast<int>(std::unique(categories->begin(), categories->end()) - categories->begin()));
}

std::string categories_to_text(const qd::kuv::Report& report)
{
    std::string text;
    for (int i = 0; i < report.categories_size(); ++i) {
        if (i)
            text += ", ";
        text += qz::enum_text(*qz::UrlCategory_descriptor(), report.categories(i));
    }
    return text;
}

// The distinct URL texts of one message, numbered in order of first
// occurrence, which is the order the batch answers them in.
class distinct_urls_t {
public:
    // Returns the number of a known URL or assigns the next one. Repeats count towards
    // max_urls_read too, while max_distinct_urls is tested only when a new text would be added;
    // passing either bound throws.
    std::uint32_t index_of(std::string url)
    {
        if (++read_ > max_urls_read)
            bound_reached("more than " + std::to_string(max_urls_read) + " URLs in one message");
        if (auto it = index_.find(url); it != index_.end())
            return it->second;
        if (texts_.size() >= max_distinct_urls)
            bound_reached("more than " + std::to_string(max_distinct_urls) + " distinct URLs in one message");
        const auto index = static_cast<std::uint32_t>(texts_.size());
        texts_.push_back(std::move(url));
        index_.emplace(texts_.back(), index); // deque elements stay in place
        return index;
    }

    // Moves the texts out in index order, so element i is the URL numbered i. The index is emptied
    // as well, since its string views point into the texts.
    std::vector<std::string> take()
    {
        std::vector<std::string> out(std::make_move_iterator(texts_.begin()), std::make_move_iterator(texts_.end()));
        index_.clear();
        texts_.clear();
        return out;
    }

private:
    [[noreturn]] static void bound_reached(const std::string& what)
    {
        cf_log_t::log(cf_log_t::Warning, prefix, what, ", the message is not checked");
        throw boost::system::system_error(qz::make_error_code(qz::EC_SCAN_LIMIT_REACHED), "KUV");
    }

    std::deque<std::string> texts_;
    std::unordered_map<std::string_view, std::uint32_t> index_;
    std::size_t read_ = 0;
};

} // namespace

// Held by shared pointer so that the batch callback can keep a weak reference and find out whether
// the scanner still exists.
class scanner_t::Impl : public std::enable_shared_from_this<Impl> {
public:
    explicit Impl(std::shared_ptr<engine_t> engine) : engine_(std::move(engine)) {}

    bool prepare(const std::list<std::shared_ptr<mime::entity_t>>& entities, const qd::utils::body_urls_t& body_urls);
    void start(delegate_t* delegate);
    void cancel();

private:
    // One searched text: the body (no key) or a header text part, and the
    // distinct URLs it holds, ascending.
    struct target_t {
        std::optional<std::string> header_key;
        std::vector<std::uint32_t> urls;
    };
    struct entity_task_t {
        std::shared_ptr<mime::entity_t> entity;
        std::vector<target_t> targets;
        std::uint32_t last = 0; // its highest URL index: the batch answers it last
    };

    // Adds the URLs that `find` reports to `target`; false when none.
    static bool search_urls(const std::function<void(const qd::utils::url_fn&)>& find, distinct_urls_t& distinct,
                            target_t& target);
    void complete(const boost::system::error_code& error, const std::vector<qd::kuv::Report>& reports);

    std::shared_ptr<engine_t> engine_;
    // Not owned. Null before start, after cancel and once a failure is being reported.
    delegate_t* delegate_ = nullptr;
    std::vector<entity_task_t> tasks_;
    // Shared with the engine's batch and kept here so that complete can compare the number of
    // reports with the number of URLs.
    std::shared_ptr<const std::vector<std::string>> urls_;
    trq::async::result_t batch_;
};

bool scanner_t::Impl::search_urls(const std::function<void(const qd::utils::url_fn&)>& find, distinct_urls_t& distinct,
                                  target_t& target)
{
    std::string url;
    find([&](const std::string& scheme, const std::string& host, const std::string& port, const std::string& path,
             const std::string& query) {
        url.clear();
        url.append(scheme).append("://").append(host);
        if (!port.empty())
            url.append(":").append(port);
        if (!path.empty())
            url.append("/").append(path);
        if (!query.empty())
            url.append("?").append(query);
        if (cf_log_t::enabled(cf_log_t::Debug))
            cf_log_t::log(cf_log_t::Debug, prefix, "found url: '", url, "'");
        const std::uint32_t index = distinct.index_of(url);
        // Drops immediate repeats early; the sort and unique below remove the others. URLs found
        // as A, B, A give 0, 1, 0, of which 0, 1 are pushed and then 0 again, leaving 0, 1 in the
        // end.
        if (target.urls.empty() || target.urls.back() != index)
            target.urls.push_back(index);
    });
    std::sort(target.urls.begin(), target.urls.end());
    target.urls.erase(std::unique(target.urls.begin(), target.urls.end()), target.urls.end());
    return !target.urls.empty();
}

// Works on local variables and stores them only at the end, so an exception from a reached bound
// leaves the members as they were. One distinct_urls_t serves all entities, so a URL shared by
// several is checked once. Returns false when no entity holds a URL.
bool scanner_t::Impl::prepare(const std::list<std::shared_ptr<mime::entity_t>>& entities,
                              const qd::utils::body_urls_t& body_urls)
{
    distinct_urls_t distinct;
    std::vector<entity_task_t> tasks;
    for (const auto& entity : entities) {
        if (cf_log_t::enabled(cf_log_t::Debug))
            cf_log_t::log(cf_log_t::Debug, prefix, "Searching urls in mime entity: id=", entity->name());
        entity_task_t task;
        // Header fields are searched for the root entity only; bodies are searched for each
        // entity.
        if (entity->is_root()) {
            entity->for_each_field([&](const mime::field_t& field) {
                field.for_each_text_part([&](const mime::field_t::text_part_t& part) {
                    const std::string& text = part.text();
                    auto in_text = [&](const qd::utils::url_fn& fn) {
                        qd::utils::find_urls(fn, text.data(), text.size());
                    };
                    target_t target;
                    target.header_key = part.id();
                    if (search_urls(in_text, distinct, target))
                        task.targets.push_back(std::move(target));
                });
                return false;
            });
        }
        auto in_body = [&](const qd::utils::url_fn& fn) { body_urls(fn, *entity); };
        target_t body;
        if (search_urls(in_body, distinct, body))
            task.targets.push_back(std::move(body));
        if (task.targets.empty())
            continue;
        // Each target's list is ascending and not empty, so back() is its highest index.
        for (const auto& target : task.targets)
            task.last = std::max(task.last, target.urls.back());
        task.entity = entity;
        tasks.push_back(std::move(task));
    }
    if (tasks.empty())
        return false;
    tasks_ = std::move(tasks);
    urls_ = std::make_shared<const std::vector<std::string>>(distinct.take());
    return true;
}

void scanner_t::Impl::start(delegate_t* delegate)
{
    delegate_ = delegate;
    // After a prepare that found nothing on a fresh scanner there is no batch, and the delegate
    // gets no call.
    if (!urls_)
        return;
    // A strong reference would let a pending batch keep the scanner alive after its owner dropped
    // it.
    std::weak_ptr<Impl> weak = shared_from_this();
    batch_ = engine_->check_urls(
        urls_, [weak](const boost::system::error_code& error, const std::vector<qd::kuv::Report>& reports) {
            if (auto self = weak.lock())
                self->complete(error, reports);
        });
}

// Turns the batch's answer into delegate calls: either a single on_complete with the error, or one
// on_entity_report per task followed by on_complete with success.
void scanner_t::Impl::complete(const boost::system::error_code& error, const std::vector<qd::kuv::Report>& reports)
{
    auto self = shared_from_this(); // the delegate may drop the scanner
    if (!delegate_)
        return;
    const std::vector<std::string>& urls = *urls_;
    if (cf_log_t::enabled(cf_log_t::Debug)) {
        if (!error)
            for (const auto& report : reports)
                cf_log_t::log(cf_log_t::Debug, prefix, "'", report.object(),
                              "': ", "categories : ", categories_to_text(report));
        else
            cf_log_t::log(cf_log_t::Debug, prefix, "'", urls.front(), "': ", "error: ", error.message());
    }
    // Reports are matched to URLs by position alone, so a differing count makes the indexes
    // meaningless and is reported as EC_INVALID_STATE.
    if (error || reports.size() != urls.size()) {
        tasks_.clear();
        auto* delegate = delegate_;
        // Cleared before the call, so the delegate is free to cancel or drop the scanner from
        // within on_complete.
        delegate_ = nullptr;
        delegate->on_complete(error ? error : qz::make_error_code(qz::EC_INVALID_STATE));
        return;
    }
    // Moved to a local so that the loop does not depend on members while the delegate runs.
    auto tasks = std::move(tasks_);
    tasks_.clear();
    // Entities are reported in the order their last URL is answered: one with URLs 0 and 3 comes
    // after one with only URL 1. Equal keys keep the message order.
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const entity_task_t& a, const entity_task_t& b) { return a.last < b.last; });
    for (const auto& task : tasks) {
        qd::kuv::Report body;
        std::map<std::string, qd::kuv::Report> headers;
        for (const auto& target : task.targets) {
            // Text parts with the same key share one header report. The body report stays empty
            // when only headers held URLs.
            qd::kuv::Report& into = target.header_key ? headers[*target.header_key] : body;
            for (const std::uint32_t index : target.urls)
                merge(into, reports[index]);
        }
        delegate_->on_entity_report(task.entity, body, headers);
        if (!delegate_)
            return; // cancelled by the delegate meanwhile
    }
    delegate_->on_complete(boost::system::error_code(0, boost::system::system_category()));
}

void scanner_t::Impl::cancel()
{
    // Cleared before the batch is cancelled, so a completion that still arrives returns at its
    // delegate check.
    delegate_ = nullptr;
    if (!batch_.empty() && batch_.state() == 0)
        batch_.cancel(false);
}

// get_engine creates the engine on first use, so constructing a scanner is enough to start it.
scanner_t::scanner_t(proxy_t& proxy, unsigned /*depth*/) : impl_(std::make_shared<Impl>(proxy.get_engine())) {}

bool scanner_t::prepare(const std::list<std::shared_ptr<mime::entity_t>>& entities,
                        const qd::utils::body_urls_t& body_urls)
{
    return impl_->prepare(entities, body_urls);
}

void scanner_t::start(delegate_t* delegate) { impl_->start(delegate); }

void scanner_t::cancel() { impl_->cancel(); }

// Only sets flags and never clears them, so several reports can be gathered in one array that the
// caller has initialised. Values outside 0 to 20 are skipped: categories 2 and 25 set just
// flags[2].
void categories_to_flags(const qd::kuv::Report& report, bool (&flags)[21])
{
    for (int value : report.categories())
        if (value >= 0 && value < 21)
            flags[value] = true;
}

void categories_to_flags(const qd::kuv::Report& report, url_category_flags_t& flags)
{
    for (int value : report.categories())
        if (value >= 0 && value < 21)
            flags[static_cast<std::size_t>(value)] = true;
}

// The reverse mapping: the position of a set flag becomes the category value, added in ascending
// order.
void flags_to_categories(qz::UrlCategoryList* list, const bool (&flags)[21])
{
    for (int i = 0; i < 21; ++i)
        if (flags[i])
            list->add_item(static_cast<qz::UrlCategory>(i));
}

void flags_to_categories(qz::UrlCategoryList* list, const url_category_flags_t& flags)
{
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i])
            list->add_item(static_cast<qz::UrlCategory>(i));
}

} // namespace qd::kuv
