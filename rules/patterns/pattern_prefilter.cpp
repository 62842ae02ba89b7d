// Multi-pattern prefilter: the Hyperscan database of a pattern list and
// its scans, with one scratch space per thread; see pattern_prefilter.h.
#include "rules/patterns/pattern_prefilter.h"

#include "rules/patterns/pattern_rewriter.h"

#include <hs/hs.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace qd::rules {

namespace {

std::atomic<std::size_t> builds{0};
// The constructor increments before reading, so serials start at 1 and the initial fits of 0
// matches no prefilter.
std::atomic<std::uint64_t> serials{0};

// One scratch space per thread, grown for every database it scans.
struct scratch_t {
    hs_scratch_t* space = nullptr;
    std::uint64_t fits = 0; // the serial of the last database it was grown for
    ~scratch_t()
    {
        if (space)
            hs_free_scratch(space);
    }
};

thread_local scratch_t scratch;

// Hyperscan calls this for each match it reports, in no order of ids that scan() could rely on.
// Returning 0 lets the scan go on; another value would end it early and lose hits.
int on_match(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* context)
{
    static_cast<std::vector<std::uint32_t>*>(context)->push_back(id);
    return 0;
}

// Whether Hyperscan parses the expression and it cannot match the empty
// subject (such a pattern matches everywhere: nothing to rule out).
bool takes_expression(const std::string& expression, unsigned flags)
{
    hs_expr_info_t* info = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_expression_info(expression.c_str(), flags, &info, &error) != HS_SUCCESS) {
        hs_free_compile_error(error);
        return false;
    }
    const bool takes = info && info->min_width > 0;
    std::free(info);
    return takes;
}

} // namespace

// Needs ids sorted, as scan() leaves them. A false answer means something only for a screened
// index: an unscreened pattern is never in ids and must run anyway.
bool prefilter_hits_t::may_match(int index) const
{
    return all || std::binary_search(ids.begin(), ids.end(), static_cast<std::uint32_t>(index));
}

// Picks the patterns that can be screened, compiles them into one database, and marks them as
// screened only once that has succeeded. Until then every pattern counts as one that must run
// exactly.
pattern_prefilter_t::pattern_prefilter_t(std::vector<std::string> patterns, pattern_alphabet_t alphabet,
                                         const std::function<bool(const std::string&)>& exact_compiles)
    : patterns_(std::move(patterns)), screened_(patterns_.size(), false), field_names_(patterns_.size()),
      serial_(++serials)
{
    // The prefilter flag lets Hyperscan approximate a construct by matching more, never less, and
    // the single-match flag asks for one report per pattern.
    const unsigned flags = HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH | HS_FLAG_DOTALL |
                           (alphabet == pattern_alphabet_t::code_points ? HS_FLAG_UTF8 : 0);
    std::vector<std::string> expressions;
    std::vector<unsigned> ids;
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        // The key is a view into patterns_, which therefore must not change after construction.
        index_.emplace(patterns_[i], static_cast<int>(i));
        if (!exact_compiles(patterns_[i]))
            continue;
        auto rewritten = prefilter::rewrite(patterns_[i], alphabet);
        if (!rewritten || !takes_expression(rewritten->expression, flags))
            continue;
        expressions.push_back(std::move(rewritten->expression));
        // Keeps the pattern's own index beside its expression, since the two lists skip patterns.
        // With patterns 0, 1 and 2 and no rewrite for 1, ids is {0, 2}, and a match of the second
        // expression reports 2.
        ids.push_back(static_cast<unsigned>(i));
        field_names_[i] = std::move(rewritten->field_name);
    }
    // An expression Hyperscan refuses (too large, matches the empty
    // subject ...) leaves the database and runs exactly; a few attempts.
    for (int attempt = 0; attempt < 64 && !expressions.empty(); ++attempt) {
        std::vector<const char*> texts;
        for (const auto& e : expressions)
            texts.push_back(e.c_str());
        const std::vector<unsigned> all_flags(expressions.size(), flags);
        hs_compile_error_t* error = nullptr;
        hs_database_t* database = nullptr;
        if (hs_compile_multi(texts.data(), all_flags.data(), ids.data(), static_cast<unsigned>(texts.size()),
                             HS_MODE_BLOCK, nullptr, &database, &error) == HS_SUCCESS) {
            database_ = database;
            break;
        }
        // This is a position in the expressions array, not a pattern id; it is negative when the
        // error belongs to no single expression.
        const int bad = error ? error->expression : -1;
        hs_free_compile_error(error);
        if (bad < 0 || static_cast<std::size_t>(bad) >= expressions.size())
            break; // the database as a whole: no prefilter
        expressions.erase(expressions.begin() + bad);
        // Both lists lose the same position, or later ids would name the wrong patterns.
        ids.erase(ids.begin() + bad);
    }
    if (database_) {
        for (unsigned id : ids)
            screened_[id] = true;
        screened_count_ = ids.size();
        ++builds;
    }
    // Names were stored before Hyperscan had its say, so those of patterns it refused, or of all
    // when there is no database, are dropped here.
    for (std::size_t i = 0; i < patterns_.size(); ++i)
        if (!screened_[i])
            field_names_[i].clear();
}

pattern_prefilter_t::~pattern_prefilter_t()
{
    if (database_)
        hs_free_database(database_);
}

int pattern_prefilter_t::index(const std::string& pattern) const
{
    auto it = index_.find(pattern);
    return it == index_.end() ? -1 : it->second;
}

bool pattern_prefilter_t::screened(int index) const
{
    // Also takes the -1 that index() gives for an unknown pattern.
    return index >= 0 && static_cast<std::size_t>(index) < screened_.size() &&
           screened_[static_cast<std::size_t>(index)];
}

std::optional<std::string_view> pattern_prefilter_t::field_name(int index) const
{
    if (!screened(index) || field_names_[static_cast<std::size_t>(index)].empty())
        return std::nullopt;
    return field_names_[static_cast<std::size_t>(index)];
}

prefilter_hits_t pattern_prefilter_t::scan(std::string_view subject) const
{
    prefilter_hits_t hits;
    // A fresh result has all set, so each early return makes every pattern run. The size limit is
    // there because hs_scan takes the length as an unsigned int.
    if (!database_ || subject.size() > 0xFFFFFFFFu)
        return hits;
    // A thread that switches between prefilters comes through here at each switch; the call
    // enlarges the existing space only if this database needs more.
    if (scratch.fits != serial_) {
        if (hs_alloc_scratch(database_, &scratch.space) != HS_SUCCESS)
            return hits;
        scratch.fits = serial_;
    }
    if (hs_scan(database_, subject.data(), static_cast<unsigned>(subject.size()), 0, scratch.space, on_match,
                &hits.ids) != HS_SUCCESS) {
        // Hits gathered before the failure are incomplete, so they are dropped and all stays set.
        hits.ids.clear();
        return hits;
    }
    std::sort(hits.ids.begin(), hits.ids.end());
    hits.ids.erase(std::unique(hits.ids.begin(), hits.ids.end()), hits.ids.end());
    // Cleared only after a complete scan, the one case in which a missing id rules a pattern out.
    hits.all = false;
    return hits;
}

std::size_t prefilter_builds() { return builds; }

} // namespace qd::rules
