#include "kuv/scanner.h"

#include "kuv/engine.h"
#include "kuv/proxy.h"

#include "framework/error.h"
#include "framework/log.h"
#include "mime/message.h"
#include "mime/url_finder.h"

#include <algorithm>

namespace qd::kuv {

namespace {

const char* const prefix = "KUV scanner: ";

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

} // namespace

void entity_task_t::add_body_report(const qd::kuv::Report& report) { merge(body_report, report); }

void entity_task_t::add_header_report(const qd::kuv::Report& report, const std::string& key)
{
    merge(header_reports[key], report);
}

class scanner_t::Impl : public std::enable_shared_from_this<Impl> {
public:
    using tasks_t = std::list<entity_task_t>;
    using on_report_t = std::function<void(entity_task_t*, const qd::kuv::Report&)>;

    Impl(std::shared_ptr<engine_t> engine, unsigned depth) : engine_(std::move(engine)), depth_(depth) {}

    bool prepare(const std::list<std::shared_ptr<mime::entity_t>>& entities, const qd::utils::body_urls_t& body_urls);
    void start(delegate_t* delegate);
    void cancel();

private:
    // The jobs waiting for one distinct URL text, in the order found.
    struct lookup_t {
        trq::async::result_t result;
        std::list<std::pair<tasks_t::iterator, std::list<job_t>::iterator>> waiters;
    };

    // The URLs that `find` reports, each a job.
    std::list<job_t> search_urls(const std::function<void(const qd::utils::url_fn&)>& find,
                                 const on_report_t& on_report);
    void start_job(const tasks_t::iterator& task, const std::list<job_t>::iterator& job);
    void complete(const std::string& url, const boost::system::error_code& error, const qd::kuv::Report& report);

    std::shared_ptr<engine_t> engine_;
    delegate_t* delegate_ = nullptr;
    tasks_t tasks_;
    unsigned depth_;
    std::map<std::string, lookup_t> lookups_;
};

std::list<job_t> scanner_t::Impl::search_urls(const std::function<void(const qd::utils::url_fn&)>& find,
                                              const on_report_t& on_report)
{
    std::list<job_t> jobs;
    find([&](const std::string& scheme, const std::string& host, const std::string& port, const std::string& path,
             const std::string& query) {
        std::string url = scheme + "://" + host;
        if (!port.empty())
            url += ":" + port;
        if (!path.empty())
            url += "/" + path;
        if (!query.empty())
            url += "?" + query;
        cf_log_t::log(cf_log_t::Debug, prefix, "found url: '", url, "'");
        jobs.push_back(job_t{trq::async::result_t(), std::move(url), on_report});
    });
    return jobs;
}

bool scanner_t::Impl::prepare(const std::list<std::shared_ptr<mime::entity_t>>& entities,
                              const qd::utils::body_urls_t& body_urls)
{
    tasks_t tasks;
    for (const auto& entity : entities) {
        cf_log_t::log(cf_log_t::Debug, prefix, "Searching urls in mime entity: id=", entity->name());
        std::list<job_t> jobs;
        if (entity->is_root()) {
            entity->for_each_field([&](const mime::field_t& field) {
                field.for_each_text_part([&](const mime::field_t::text_part_t& part) {
                    const std::string key = part.id();
                    const std::string& text = part.text();
                    auto in_text = [&](const qd::utils::url_fn& fn) {
                        qd::utils::find_urls(fn, text.data(), text.size());
                    };
                    jobs.splice(jobs.end(), search_urls(in_text, [key](entity_task_t* task, const Report& r) {
                                    task->add_header_report(r, key);
                                }));
                });
                return false;
            });
        }
        auto in_body = [&](const qd::utils::url_fn& fn) { body_urls(fn, *entity); };
        jobs.splice(jobs.end(),
                    search_urls(in_body, [](entity_task_t* task, const Report& r) { task->add_body_report(r); }));
        if (!jobs.empty()) {
            tasks.emplace_back();
            tasks.back().entity = entity;
            tasks.back().jobs = std::move(jobs);
        }
    }
    if (tasks.empty())
        return false;
    tasks_.clear();
    tasks_ = std::move(tasks);
    lookups_.clear();
    return true;
}

void scanner_t::Impl::start(delegate_t* delegate)
{
    delegate_ = delegate;
    for (auto task = tasks_.begin(); task != tasks_.end(); ++task)
        for (auto job = task->jobs.begin(); job != task->jobs.end(); ++job)
            start_job(task, job);
}

void scanner_t::Impl::start_job(const tasks_t::iterator& task, const std::list<job_t>::iterator& job)
{
    // A message may repeat one URL thousands of times: one lookup per
    // distinct text, its answer handed to every job waiting for it.
    auto [it, added] = lookups_.try_emplace(job->url);
    it->second.waiters.emplace_back(task, job);
    if (added) {
        std::weak_ptr<Impl> weak = shared_from_this();
        const std::string url = job->url;
        it->second.result =
            engine_->check_url(url, [weak, url](const boost::system::error_code& error, const qd::kuv::Report& report) {
                if (auto self = weak.lock())
                    self->complete(url, error, report);
            });
    }
    job->result = it->second.result;
}

void scanner_t::Impl::complete(const std::string& url, const boost::system::error_code& error,
                               const qd::kuv::Report& report)
{
    auto self = shared_from_this(); // the delegate may drop the scanner
    if (!delegate_)
        return;
    auto it = lookups_.find(url);
    if (it == lookups_.end())
        return;
    if (cf_log_t::enabled(cf_log_t::Debug)) {
        if (!error)
            cf_log_t::log(cf_log_t::Debug, prefix, "'", url, "': ", "categories : ", categories_to_text(report));
        else
            cf_log_t::log(cf_log_t::Debug, prefix, "'", url, "': ", "error: ", error.message());
    }
    if (error) {
        tasks_.clear();
        lookups_.clear();
        auto* delegate = delegate_;
        delegate_ = nullptr;
        delegate->on_complete(error);
        return;
    }
    auto waiters = std::move(it->second.waiters);
    lookups_.erase(it);
    for (auto& [task, job] : waiters) {
        if (!delegate_)
            return; // cancelled by the delegate meanwhile
        job->on_report(&*task, report);
        task->jobs.erase(job);
        if (task->jobs.empty()) {
            delegate_->on_entity_report(task->entity, task->body_report, task->header_reports);
            tasks_.erase(task);
            if (tasks_.empty() && delegate_) {
                delegate_->on_complete(boost::system::error_code(0, boost::system::system_category()));
                return;
            }
        }
    }
}

void scanner_t::Impl::cancel()
{
    delegate_ = nullptr;
    for (auto& task : tasks_)
        for (auto& job : task.jobs)
            if (!job.result.empty() && job.result.state() == 0)
                job.result.cancel(false);
}

scanner_t::scanner_t(proxy_t& proxy, unsigned depth) : impl_(std::make_shared<Impl>(proxy.get_engine(), depth)) {}

bool scanner_t::prepare(const std::list<std::shared_ptr<mime::entity_t>>& entities,
                        const qd::utils::body_urls_t& body_urls)
{
    return impl_->prepare(entities, body_urls);
}

void scanner_t::start(delegate_t* delegate) { impl_->start(delegate); }

void scanner_t::cancel() { impl_->cancel(); }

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
