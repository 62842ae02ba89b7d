// The prefilter of a rule set's text patterns; see rule_set_prefilter.h.
#include "rules/rule_set_prefilter.h"

#include "rules/pattern_cache.h"

#include <list>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qd::rules {

namespace {

// The cache below holds at most this many prefilters, the most recently used first.
constexpr std::size_t kept_rule_sets = 4;

// Null means that the condition has no text patterns and adds nothing to the prefilter or its key.
const google::protobuf::RepeatedPtrField<std::string>* text_items(const qz::RuleCondition& condition)
{
    switch (condition.condition_case()) {
    case qz::RuleCondition::kHeaderMatch:
        return &condition.header_match().item();
    case qz::RuleCondition::kBodyMatch:
        return &condition.body_match().item();
    case qz::RuleCondition::kBodyPartHeaderMatch:
        return &condition.body_part_header_match().item();
    case qz::RuleCondition::kAttachmentNameMatch:
        return &condition.attachment_name_match().item();
    default:
        return nullptr;
    }
}

// Handed to the prefilter as its test of a pattern. A pattern that fails to compile is answered
// with false, so the exception doesn't end the build.
bool exact_compiles(const std::string& pattern)
{
    try {
        cached_text_pattern(pattern);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

std::shared_ptr<const pattern_prefilter_t> text_prefilter(const qz::RuleSet& rules)
{
    // The key: every pattern in rule-set order, each after its length.
    std::string key;
    std::vector<const std::string*> patterns;
    for (const auto& rule : rules.rule())
        for (const auto& condition : rule.condition())
            if (const auto* items = text_items(condition))
                for (const auto& item : *items) {
                    // The length keeps the borders between patterns: "ab", "c" gives "2:ab1:c" and
                    // "a", "bc" gives "1:a2:bc", where plain joining would give "abc" for both.
                    key += std::to_string(item.size());
                    key += ':';
                    key += item;
                    patterns.push_back(&item);
                }
    if (patterns.empty())
        return nullptr;

    static std::mutex mutex;
    static std::list<std::pair<std::string, std::shared_ptr<const pattern_prefilter_t>>> kept;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = kept.begin(); it != kept.end(); ++it)
            if (it->first == key) {
                // Splicing relinks the node without copying it, so `it` stays valid for the
                // return.
                kept.splice(kept.begin(), kept, it);
                return it->second;
            }
    }
    // The lock is released during the build, so other callers can use the cache meanwhile.
    std::vector<std::string> distinct;
    // The views point into the strings of `rules`, not into `distinct`, whose strings may move as
    // it grows.
    std::unordered_set<std::string_view> seen;
    for (const std::string* p : patterns)
        if (seen.insert(*p).second)
            distinct.push_back(*p);
    auto built = std::make_shared<const pattern_prefilter_t>(std::move(distinct), pattern_alphabet_t::code_points,
                                                             exact_compiles);
    std::lock_guard<std::mutex> lock(mutex);
    kept.emplace_front(std::move(key), built);
    // Drops the least recently used entry; callers that still hold that prefilter keep it alive
    // through their shared pointer.
    if (kept.size() > kept_rule_sets)
        kept.pop_back();
    return built;
}

} // namespace qd::rules
