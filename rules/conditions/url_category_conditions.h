// The URL-category conditions. `url_category_in_list` holds when a body or
// header text-part report of some entity has a listed category. The first
// such condition of a message scans it (URLs looked up by the URL-category
// engine on its worker thread) and stores the reports in the processing's
// cache; later ones answer from the cache at once. The message's distinct
// URL texts go to the engine as one batch; more than kuv::max_distinct_urls
// of them throw "KUV: Scan limit reached" from the evaluator (one Warning),
// so the processing ends on the unchecked path. A failed lookup fails the
// condition with the error in the context "KUV"; the reports received
// before it are still cached and their matches recorded.
//
// `url_category_lookup` takes its categories from the lines of a MelviD
// lookup answer: `make_url_category_condition` turns those lines into an
// `url_category_in_list` condition through the URL-category keywords.
#pragma once

#include "mime/url_finder.h"
#include "rules/conditions/evaluation.h"
#include "rules/conditions/matches.h"

#include "clients/melvid/ipc.h"

#include "rules.pb.h"

#include <google/protobuf/repeated_field.h>

#include <array>
#include <string>

namespace qd::mime {
class message_t;
}
namespace qd::kuv {
class proxy_t;
}

namespace qd::rules::conditions {

using url_category_set_t = std::array<bool, 21>;

evaluation_result_t
evaluate_url_category_in_list(const qz::RuleCondition& condition, kuv::proxy_t& proxy, mime::message_t& message,
                              boost::optional<kuv_cache_t>& cache, match_set_t& entity_matches,
                              match_set_t& header_matches, unsigned mail_max_level,
                              const utils::body_urls_t& body_urls = utils::body_urls_t(utils::find_urls_in_entity));

// The test of cached reports: records a match per body and header text
// part whose having a wanted category differs from `negative`.
bool evaluate(const url_category_set_t& wanted, const kuv_cache_t& cache, match_set_t& entity_matches,
              match_set_t& header_matches, bool negative);

// An `url_category_in_list` condition with the categories named in the
// lines of a lookup answer, and `negative` as given.
qz::RuleCondition make_url_category_condition(const melvid::lines_t& lines, bool negative);

} // namespace qd::rules::conditions
