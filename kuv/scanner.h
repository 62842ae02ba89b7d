// The URL search over the MIME entities of one message for the
// URL-category conditions. `prepare` finds the URLs in the root entity's
// header text parts and in every text body (or body without Content-Type)
// and keeps, per searched text, which distinct URL texts it holds; `start`
// hands the distinct texts to the engine front as one batch, parsed and
// looked up on the engine's thread, and merges the answers per searched
// text when the batch comes back. A message with more than
// `max_distinct_urls` distinct URL texts, or more than `max_urls_read` URLs
// with repeats, is not looked up: `prepare` logs
// one Warning naming the bound and throws EC_SCAN_LIMIT_REACHED with the
// context "KUV" ("KUV: Scan limit reached"), so the message takes the
// unchecked path. The delegate hears once per entity with URLs (body
// report and header reports keyed by text-part id), in the order of each
// entity's last distinct URL, then once `on_complete`: with success, or
// with the batch's error, which ends the scan with no entity reported.
// After `cancel` no delegate call follows. Main thread only.
#pragma once

#include "kuv/async/result.h"
#include "mime/url_finder.h"

#include "kuv.pb.h"
#include "list.pb.h"
#include "url_category.pb.h"

#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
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

// Distinct URL texts looked up per message. A newsletter holds a few
// hundred links; a message past this many is built to make the engine
// work, and is not checked.
constexpr std::size_t max_distinct_urls = 10000;
// URLs read in one message, repeats included: past it the message is not
// looked up either (a small message repeating one link a million times).
constexpr std::size_t max_urls_read = 100000;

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

    // The URLs of each entity's body come from `body_urls`. Throws past
    // max_distinct_urls (see above).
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
