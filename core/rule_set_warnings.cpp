/*
 * Walks up to three configured rule sets, gathers their patterns into one list, then compiles that
 * list through the pattern cache and logs a warning for each failure. Password warnings are logged
 * during the walk itself, so they come before those for patterns. The list holds its own copies of
 * the pattern texts, so the compile step does not need the configuration any more and can run on a
 * worker after the apply has moved on.
 */
#include "core/rule_set_warnings.h"

#include "framework/exception_text.h"
#include "framework/log.h"
#include "framework/log_cut.h"
#include "rules/patterns/pattern_cache.h"
#include "rules/patterns/pattern_kinds.h"
#include "workers/pool.h"

#include <memory>
#include <string>
#include <vector>

namespace qd {
namespace {

// Why `pattern` does not compile, or nothing when it does. The compile
// leaves the pattern in the cache, where the first message finds it.
std::string compile_failure(rules::pattern_syntax_t syntax, const std::string& pattern)
{
    try {
        // The compiled pattern is not used here: what counts is whether the call throws, and what
        // it leaves in the cache.
        if (syntax == rules::pattern_syntax_t::text)
            rules::cached_text_pattern(pattern);
        else
            rules::cached_address_pattern(pattern);
        return {};
    } catch (const std::exception& e) {
        const std::string what = exception_text(e);
        // An empty return means success to the caller, so an exception without a text must still
        // give some words.
        return what.empty() ? "invalid pattern" : what;
    } catch (...) {
        return "invalid pattern";
    }
}

// A pattern to check, with where its warning says it is.
struct pattern_check_t {
    std::string where;
    // A bare pointer, unlike the strings around it: the name it points to must outlive a job on
    // the pool.
    const char* list;
    rules::pattern_syntax_t syntax;
    std::string pattern;
};
using pattern_checks_t = std::vector<pattern_check_t>;

void check_patterns(const pattern_checks_t& checks)
{
    for (const pattern_check_t& check : checks) {
        const std::string failure = compile_failure(check.syntax, check.pattern);
        if (!failure.empty())
            cf_log_t::log(cf_log_t::Warning, check.where, check.list, " pattern '", log_cut(check.pattern),
                          "' does not compile: ", log_cut(failure));
    }
}

bool repacks(const qz::RuleAction& action)
{
    return action.action_case() == qz::RuleAction::kRepack || action.action_case() == qz::RuleAction::kRepackAsMatch;
}

bool password_computable(const qz::QuilDConfig& config)
{
    // An unset secret_key reads as empty, so leaving the field out and setting it to nothing count
    // the same.
    return config.has_repack_password() && config.repack_password().type() == qz::Password::HMAC &&
           config.repack_password().secret_key().empty();
}

void warn_about_rule_set(const char* field, const qz::RuleSet& rule_set, bool computable_password,
                         pattern_checks_t& checks)
{
    for (int i = 0; i < rule_set.rule_size(); ++i) {
        const qz::Rule& rule = rule_set.rule(i);
        // The loop index starts at 0 and the logged position at 1: index 1 of milter_rule_set
        // gives "milter_rule_set rule 2: ".
        const std::string where = std::string(field) + " rule " + std::to_string(i + 1) + ": ";
        for (const qz::RuleCondition& condition : rule.condition()) {
            const rules::pattern_kind_t* kind = rules::find_pattern_kind(condition.condition_case());
            // A condition without a pattern kind has no pattern list to check.
            if (!kind)
                continue;
            for (const std::string& pattern : kind->patterns(condition).item())
                checks.push_back({where, kind->name, kind->syntax, pattern});
        }
        if (computable_password && repacks(rule.action()))
            cf_log_t::log(cf_log_t::Warning, where,
                          "repack: repack_password HMAC has no secret_key, anyone can compute the archive password");
    }
}

} // namespace

void warn_about_rule_sets(const qz::QuilDConfig& config, workers::pool_t* pool)
{
    const bool computable = password_computable(config);
    // Shared because the posted job may run after this function has returned; the job's copy of
    // the pointer keeps the list alive.
    auto checks = std::make_shared<pattern_checks_t>();
    if (config.has_milter_rule_set())
        warn_about_rule_set("milter_rule_set", config.milter_rule_set(), computable, *checks);
    if (config.has_spamd_rule_set())
        warn_about_rule_set("spamd_rule_set", config.spamd_rule_set(), computable, *checks);
    if (config.has_rspamd_rule_set())
        warn_about_rule_set("rspamd_rule_set", config.rspamd_rule_set(), computable, *checks);
    if (checks->empty())
        return;
    // Without a pool the patterns are compiled here, and their warnings are logged before the
    // caller goes on.
    if (!pool) {
        check_patterns(*checks);
        return;
    }
    // Compiling every pattern of a large rule set takes far longer than a
    // step of the loop may: on a worker, which logs what it finds.
    pool->post([checks] { check_patterns(*checks); }, [](const std::exception_ptr&) {});
}

} // namespace qd
