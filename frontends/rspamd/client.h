// The rspamd client: the per-connection object of the rspamd front end.
//
// The shared client over the rules engine (request_head/rules_client.h) on
// the rspamd endpoint. It also collects the request's envelope (the "IP"
// value as client address with port 0, HELO, sender, recipients in arrival
// order) into the rules engine's task, and answers the one verdict request
// of the connection with the verdict of a decided head rule, its action
// word and the score of the rule set's `total_spam_score` variable when
// there is one; EX_CONFIG when the rules left no usable verdict, or changed
// the message under a command that cannot carry the change; EX_UNAVAILABLE
// when the processing failed, whatever `block_unchecked` says.
//
// Interface (see rules_client_t): client_t(endpoint, processor, rules,
// scan_options), set_block_unchecked, start(on_stopped), and
// `stop_endpoint`, which closes the connection without a reply and releases
// the endpoint.
#pragma once

#include "frontends/request_head/rules_client.h"
#include "frontends/rspamd/endpoint.h"
#include "rules/rule_outcome.h"

#include "rspamd.pb.h"

#include <string>

namespace qd::rspamd {

// What the rspamd client says in the rspamd endpoint's words.
struct client_traits_t {
    using endpoint_t = ipc_t;
    using reply_type_t = ReplyType;

    static constexpr const char* log_prefix = "Rspamc client(";
    static constexpr auto send_unavailable = &ipc_t::send_unavailable;
    static constexpr auto reads_received = &reply_reads_received;
    static constexpr auto send_config_error = &ipc_t::send_config_error;

    static verdict_t verdict(const rules::rule_outcome_t& outcome)
    {
        return make_verdict(outcome.spam, outcome.total_spam_score, outcome.head_action, outcome.description);
    }
};

class client_t final : public request_head::rules_client_t<client_t, client_traits_t> {
public:
    using rules_client_t::rules_client_t;

    // Closes the connection without a reply and releases the endpoint.
    void stop_endpoint() { close_without_reply(); }

    // qd::rspamd::ipc_t::delegate_t: the envelope, logged and kept in the
    // task for the request that follows.
    void on_address(const std::string& address) override;
    void on_helo(const std::string& helo) override;
    void on_from(const std::string& from) override;
    void on_rcpt(const std::string& rcpt) override;
};

} // namespace qd::rspamd

namespace qd::request_head {
extern template class rules_client_t<rspamd::client_t, rspamd::client_traits_t>;
}
