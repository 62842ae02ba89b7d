// The spamd client: the per-connection object of the spamd front end.
//
// The shared client over the rules engine (request_head/rules_client.h) on
// the spamd endpoint: it answers the one verdict request of the connection
// with the verdict of a decided head rule, with the score of the rule set's
// `total_spam_score` variable when there is one; EX_CONFIG when the rules
// left no usable verdict, or changed the message under a command that
// cannot carry the change; EX_UNAVAILABLE when the processing failed,
// whatever `block_unchecked` says.
//
// Interface (see rules_client_t): client_t(endpoint, processor, rules,
// scan_options), set_block_unchecked, start(on_stopped), and `stop_endpoint`,
// which closes the connection without a reply and releases the endpoint.
#pragma once

#include "frontends/request_head/rules_client.h"
#include "frontends/spamd/endpoint.h"
#include "rules/rule_outcome.h"

#include "spamd.pb.h"

namespace qd::spamd {

// What the spamd client says in the spamd endpoint's words.
struct client_traits_t {
    using endpoint_t = ipc_t;
    using reply_type_t = ReplyType;

    static constexpr const char* log_prefix = "Spamc client(";
    static constexpr auto send_unavailable = &ipc_t::send_unavailable;
    static constexpr auto reads_received = &reply_reads_received;
    static constexpr auto send_config_error = &ipc_t::send_config_error;

    static verdict_t verdict(const rules::rule_outcome_t& outcome)
    {
        return make_verdict(outcome.spam, outcome.total_spam_score, outcome.description);
    }
};

class client_t final : public request_head::rules_client_t<client_t, client_traits_t> {
public:
    using rules_client_t::rules_client_t;

    // Closes the connection without a reply and releases the endpoint.
    void stop_endpoint() { close_without_reply(); }
};

} // namespace qd::spamd

namespace qd::request_head {
extern template class rules_client_t<spamd::client_t, spamd::client_traits_t>;
}
