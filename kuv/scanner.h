// The URL search over the MIME entities of one message for the
// URL-category conditions. `prepare` finds the URLs in the root entity's
// header text parts and in every text body (or body without Content-Type);
// `start` looks them up through the engine front, each distinct URL text
// once per scanner however often it occurs, and merges the answers per
// searched text. The delegate hears once per entity whose lookups all
// succeeded (body report and header reports keyed by text-part id), then
// once `on_complete`: with success, or with the first error, which ends the
// scan. After `cancel` no delegate call follows. Main thread only.
#pragma once

#include "kuv/async/async_result.h"
#include "mime/url_finder.h"

#include "kuv.pb.h"
#include "list.pb.h"
#include "url_category.pb.h"

#include <boost/system/error_code.hpp>

#include <array>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace qd::mime {
class entity_t;
}

namespace qd::kuv {

class engine_t;
class proxy_t;
struct entity_task_t;

struct job_t {
    trq::async::result_t result;
    std::string url;
    std::function<void(entity_task_t*, const qd::kuv::Report&)> on_report;
};

struct entity_task_t {
    entity_task_t() = default;
    entity_task_t(const entity_task_t&) = delete;
    entity_task_t& operator=(const entity_task_t&) = delete;

    void add_body_report(const qd::kuv::Report& report);
    void add_header_report(const qd::kuv::Report& report, const std::string& key);

    std::shared_ptr<mime::entity_t> entity;
    qd::kuv::Report body_report;
    std::map<std::string, qd::kuv::Report> header_reports;
    std::list<job_t> jobs;
};

class scanner_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        virtual void on_entity_report(const std::shared_ptr<mime::entity_t>& entity, const qd::kuv::Report& body,
                                      const std::map<std::string, qd::kuv::Report>& headers) = 0;
        virtual void on_complete(const boost::system::error_code& error) = 0;
    };

    // Takes the engine from the proxy (creating it at first use). `depth`
    // is the caller's entity-depth limit, kept for reference.
    scanner_t(proxy_t& proxy, unsigned depth);

    // The URLs of each entity's body come from `body_urls`.
    bool prepare(const std::list<std::shared_ptr<mime::entity_t>>& entities,
                 const qd::utils::body_urls_t& body_urls = qd::utils::body_urls_t(qd::utils::find_urls_in_entity));
    void start(delegate_t* delegate);
    void cancel();

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

using url_category_flags_t = std::array<bool, 21>;

// Sets the flag of every category of the report; others stay as they are.
void categories_to_flags(const qd::kuv::Report& report, bool (&flags)[21]);
void categories_to_flags(const qd::kuv::Report& report, url_category_flags_t& flags);
// Appends every index whose flag is set, ascending.
void flags_to_categories(qz::UrlCategoryList* list, const bool (&flags)[21]);
void flags_to_categories(qz::UrlCategoryList* list, const url_category_flags_t& flags);

} // namespace qd::kuv
