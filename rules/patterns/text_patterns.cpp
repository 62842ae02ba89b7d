// Pattern tests; see text_patterns.h.
#include "rules/patterns/text_patterns.h"

#include "rules/patterns/pattern_cache.h"

#include "mime/url_finder.h"

#include <stdexcept>

namespace qd::rules {

namespace {

// Counts bytes, not code points: a pattern of exactly 65,536 bytes passes and one of 65,537
// throws. The error is a boost::regex_error, so callers handle it like a pattern the library
// rejects.
void check_size(const std::string& pattern)
{
    if (pattern.size() > max_pattern_size)
        throw boost::regex_error(boost::regex_constants::error_complexity);
}

} // namespace

boost::u32regex compile_text_pattern(const std::string& pattern)
{
    // Decode strictly first: u8_to_u32_iterator throws std::out_of_range
    // with its own text on any invalid sequence.
    using it_t = boost::u8_to_u32_iterator<std::string::const_iterator, UChar32>;
    // Both iterators get the whole range as bounds, so that a sequence cut off at the end of the
    // pattern is detected rather than read past.
    std::vector<UChar32> points(it_t(pattern.begin(), pattern.begin(), pattern.end()),
                                it_t(pattern.end(), pattern.begin(), pattern.end()));
    check_size(pattern);
    return boost::make_u32regex(points.data(), points.data() + points.size(),
                                boost::regex_constants::perl | boost::regex_constants::icase);
}

text_patterns_t::text_patterns_t(const items_t& items, compile_error_t on_error)
    : items_(items), on_error_(std::move(on_error))
{
}

// The reference stays good while this object lives, as the slot holds a share of the compiled
// pattern. A failed compile leaves the slot null, so the next call for that index tries again and
// reports again.
const boost::u32regex& text_patterns_t::get(int index)
{
    // Sized at the first pattern tried: a list the prefilter rules out
    // costs no allocation.
    if (compiled_.empty())
        compiled_.resize(static_cast<std::size_t>(items_.size()));
    auto& slot = compiled_[static_cast<std::size_t>(index)];
    if (!slot) {
        const std::string& pattern = items_.Get(index);
        try {
            slot = cached_text_pattern(pattern);
        } catch (const boost::regex_error& e) {
            // Only regex_error goes to the handler; any other exception, such as
            // std::out_of_range, passes through unchanged.
            on_error_(pattern, e.what());
            throw; // on_error_ is expected to throw its own error
        }
    }
    return *slot;
}

void text_patterns_t::compile_all()
{
    // A pattern the prefilter screens is known to compile: it can raise no
    // error here, and is compiled only if a search reaches it.
    for (int i = 0; i < items_.size(); ++i)
        if (screened_.empty() || screened_[static_cast<std::size_t>(i)] < 0)
            get(i);
}

bool text_patterns_t::search(const std::string& subject, std::string& matched)
{
    if (items_.empty())
        return false;
    if (qd::utils::is_valid_utf8(subject))
        return search_valid(subject, matched);
    // The sanitized copy is a temporary that lives until the call returns, which is long enough
    // for the view taken of it.
    return search_valid(qd::utils::sanitize_utf8(subject), matched);
}

// Earlier results are cleared first, so a null prefilter puts every pattern back to an exact
// search. For example, patterns at prefilter indexes 4 and 9 with an unscreened one between them
// give {4, -1, 9}: the result is true, but there are no field names, since the middle pattern
// could match in any field.
bool text_patterns_t::use_prefilter(const pattern_prefilter_t* prefilter)
{
    screened_.clear();
    field_names_.reset();
    if (!prefilter)
        return false;
    bool any = false;
    bool named = true;
    field_names_t::names_t names;
    screened_.assign(static_cast<std::size_t>(items_.size()), -1);
    for (int i = 0; i < items_.size(); ++i) {
        const int index = prefilter->index(items_.Get(i));
        if (!prefilter->screened(index)) {
            named = false;
            continue;
        }
        screened_[static_cast<std::size_t>(i)] = index;
        any = true;
        if (!named)
            continue;
        const std::optional<std::string_view> name = prefilter->field_name(index);
        if (name)
            names.push_back(*name);
        else
            named = false;
    }
    if (named)
        field_names_.emplace(names.data(), names.data() + names.size());
    return any;
}

// Rules a pattern out only on positive evidence; without hits, or for an unscreened pattern, the
// search must run. The hits must come from the prefilter last given to use_prefilter, because the
// stored indexes are its own.
bool text_patterns_t::ruled_out(int index, const prefilter_hits_t* hits) const
{
    if (!hits || screened_.empty())
        return false;
    const int screened = screened_[static_cast<std::size_t>(index)];
    return screened >= 0 && !hits->may_match(screened);
}

bool text_patterns_t::search_valid(std::string_view text, std::string& matched, const prefilter_hits_t* hits)
{
    for (int i = 0; i < items_.size(); ++i) {
        if (ruled_out(i, hits))
            continue;
        // Compiled only when reached, so a bad pattern behind one that matches raises no error.
        if (boost::u32regex_search(text.begin(), text.end(), get(i))) {
            matched = items_.Get(i);
            return true;
        }
    }
    return false;
}

// With four patterns, where 0 is ruled out and 2 does not compile, the plan holds pattern 1 and
// `uncompiled` is 2; pattern 3 is not tried, as a search in list order would stop at 2. The plan
// shares ownership of its compiled patterns.
text_patterns_t::plan_t text_patterns_t::plan(const prefilter_hits_t* hits)
{
    plan_t plan;
    for (int i = 0; i < items_.size(); ++i) {
        if (ruled_out(i, hits))
            continue;
        // Sized at the first pattern tried, as in `get`.
        if (compiled_.empty())
            compiled_.resize(static_cast<std::size_t>(items_.size()));
        auto& slot = compiled_[static_cast<std::size_t>(i)];
        if (!slot) {
            try {
                slot = cached_text_pattern(items_.Get(i));
            } catch (...) {
                // Reported by `raise` if a search gets this far.
                plan.uncompiled = i;
                break;
            }
        }
        plan.patterns.emplace_back(i, slot);
    }
    return plan;
}

// Normally get throws, because plan left this slot null. The logic_error covers a compile that
// succeeds this time, after a passing failure for instance, and keeps the promise not to return.
void text_patterns_t::raise(int index)
{
    get(index);
    throw std::logic_error("pattern compiled on the second try: " + items_.Get(index));
}

const prefilter_hits_t* address_screen_t::hits(const std::string& address)
{
    if (!prefilter_)
        return nullptr;
    auto it = hits_.find(address);
    if (it == hits_.end())
        it = hits_.emplace(address, prefilter_->scan(address)).first;
    // Pointers to the elements of an unordered_map survive rehashing, so earlier results stay
    // valid as more addresses are added.
    return &it->second;
}

bool search_address_patterns(const std::string& subject,
                             const google::protobuf::RepeatedPtrField<std::string>& patterns, std::string& matched,
                             address_screen_t* screen)
{
    const prefilter_hits_t* hits = screen ? screen->hits(subject) : nullptr;
    for (const auto& pattern : patterns) {
        if (hits) {
            // Looked up by the pattern's text, as no list of indexes is kept here; an unscreened
            // pattern is always searched.
            const int index = screen->prefilter()->index(pattern);
            if (screen->prefilter()->screened(index) && !hits->may_match(index))
                continue;
        }
        if (boost::regex_search(subject, *cached_address_pattern(pattern))) {
            matched = pattern;
            return true;
        }
    }
    return false;
}

} // namespace qd::rules
