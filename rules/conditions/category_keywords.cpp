// Keyword matchers; see category_keywords.h.
#include "rules/conditions/category_keywords.h"

#include "rules.pb.h"
#include "scan_report.pb.h"
#include "url_category.pb.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace qd::rules::conditions {

namespace {

// Finds category keywords in free text and appends their enumeration values to the caller's list.
// Each public function passes its own table, built on first use and sorted by length, to the
// shared `match`, which compares every keyword against the text ending at each position. That loop
// order together with the table order fixes the order of the output. Table entries must be written
// in lower case, since only the text is folded before comparing.
struct keyword_t {
    std::string_view text;
    int value;
};

// Shorter keywords first, so that among keywords ending at one position
// the shorter one is reported first.
std::vector<keyword_t> by_length(std::initializer_list<keyword_t> list)
{
    // Elements of an initializer list are const, so they are copied before sorting. The views stay
    // valid because the tables are built from string literals.
    std::vector<keyword_t> out(list);
    std::stable_sort(out.begin(), out.end(),
                     [](const keyword_t& a, const keyword_t& b) { return a.text.size() < b.text.size(); });
    return out;
}

const std::vector<keyword_t>& threat_keywords()
{
    // Both spellings are listed because an underscore is compared exactly. One keyword may end
    // another: "unknown_virus" matches "known_virus" from offset 2 and itself from offset 0, both
    // ending at 13, so KE_KNOWN_VIRUS is appended first, then KE_UNKNOWN_VIRUS, and the count is
    // 2.
    static const std::vector<keyword_t> table = by_length({
        {"known_virus", qz::KE_KNOWN_VIRUS},
        {"knownvirus", qz::KE_KNOWN_VIRUS},
        {"virus_modification", qz::KE_VIRUS_MODIFICATION},
        {"virusmodification", qz::KE_VIRUS_MODIFICATION},
        {"unknown_virus", qz::KE_UNKNOWN_VIRUS},
        {"unknownvirus", qz::KE_UNKNOWN_VIRUS},
        {"adware", qz::KE_ADWARE},
        {"dialer", qz::KE_DIALER},
        {"joke", qz::KE_JOKE},
        {"riskware", qz::KE_RISKWARE},
        {"hacktool", qz::KE_HACKTOOL},
    });
    return table;
}

const std::vector<keyword_t>& url_keywords()
{
    static const std::vector<keyword_t> table = by_length({
        {"infection_source", qz::UC_INFECTION_SOURCE},
        {"infectionsource", qz::UC_INFECTION_SOURCE},
        {"not_recommended", qz::UC_NOT_RECOMMENDED},
        {"notrecommended", qz::UC_NOT_RECOMMENDED},
        {"adult_content", qz::UC_ADULT_CONTENT},
        {"adultcontent", qz::UC_ADULT_CONTENT},
        {"violence", qz::UC_VIOLENCE},
        {"weapons", qz::UC_WEAPONS},
        {"gambling", qz::UC_GAMBLING},
        {"drugs", qz::UC_DRUGS},
        {"obscene_language", qz::UC_OBSCENE_LANGUAGE},
        {"obscenelanguage", qz::UC_OBSCENE_LANGUAGE},
        {"chats", qz::UC_CHATS},
        {"terrorism", qz::UC_TERRORISM},
        {"free_email", qz::UC_FREE_EMAIL},
        {"freeemail", qz::UC_FREE_EMAIL},
        {"social_networks", qz::UC_SOCIAL_NETWORKS},
        {"socialnetworks", qz::UC_SOCIAL_NETWORKS},
        {"owners_notice", qz::UC_OWNERS_NOTICE},
        {"ownersnotice", qz::UC_OWNERS_NOTICE},
        {"black_list", qz::UC_BLACK_LIST},
    });
    return table;
}

// Folds ASCII letters only and ignores the locale, so bytes of multibyte characters pass through
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Keywords are short and few: checking each one at every end position is
// linear in the text.
int match(const std::vector<keyword_t>& keywords, const std::string& text, google::protobuf::RepeatedField<int>* out)
{
    int count = 0;
    // `end` is one past the last character compared, hence it starts at 1 and includes the text's
    // size; empty text gives 0.
    for (std::size_t end = 1; end <= text.size(); ++end) {
        for (const keyword_t& k : keywords) {
            // Without this check the unsigned subtraction below would wrap for a keyword longer
            // than the text so far.
            if (k.text.size() > end)
                continue;
            const std::size_t start = end - k.text.size();
            bool equal = true;
            // Testing `equal` in the loop condition ends the comparison at the first difference.
            for (std::size_t i = 0; equal && i < k.text.size(); ++i)
                equal = lower(text[start + i]) == k.text[i];
            if (equal) {
                // Repeated keywords are appended each time, and values already in `out` are kept,
                // so the count covers this call alone.
                out->Add(k.value);
                ++count;
            }
        }
    }
    return count;
}

} // namespace

int match_threat_category_name(const std::string& text, google::protobuf::RepeatedField<int>* out)
{
    return match(threat_keywords(), text, out);
}

int match_url_category_name(const std::string& text, google::protobuf::RepeatedField<int>* out)
{
    return match(url_keywords(), text, out);
}

} // namespace qd::rules::conditions
