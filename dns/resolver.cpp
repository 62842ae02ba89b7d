// Alias and referral following over the query manager's server walk.
#include "dns/resolver.h"

#include <boost/asio/error.hpp>

#include <optional>

namespace qz::dns::client {

namespace {

// What a resolution and the name-server lookups below it spend together.
struct budget_t {
    // Counts referrals over the whole tree of lookups, because start hands the same object to each
    // nested one; separate counters would let every nested lookup begin again from zero.
    unsigned referrals = 0;
};

// State of one resolution or nested lookup. The callbacks share ownership of it, so it lives until
// the last pending step has finished.
struct qcontext_t {
    std::shared_ptr<query_manager_t> manager;
    std::shared_ptr<ns_set_t> servers;
    // The name first asked for. Following an alias overwrites the query's question, and on_step
    // puts this name back before reporting success.
    std::string name;
    // The alias followed last, to be placed in the final answer section; empty while none has been
    // followed.
    std::optional<rrecord_t> alias;
    unsigned cnames = 0;
    unsigned dnames = 0;
    std::shared_ptr<budget_t> budget;
    unsigned depth = 0;
};

using context_ptr = std::shared_ptr<qcontext_t>;

boost::system::error_code no_recovery() { return boost::asio::error::no_recovery; }

// Declared ahead because the functions form a cycle: step leads to on_step, which may call step
// again through follow_alias or a referral.
void step(const context_ptr& context, const std::shared_ptr<ns_set_t>& servers, const query_ptr& query,
          const handler_t& handler);

void start(const std::shared_ptr<query_manager_t>& manager, const std::shared_ptr<ns_set_t>& servers,
           const query_ptr& query, const std::shared_ptr<budget_t>& budget, unsigned depth, const handler_t& handler)
{
    auto context = std::make_shared<qcontext_t>();
    context->manager = manager;
    context->servers = servers;
    context->name = query->question().name;
    context->budget = budget;
    context->depth = depth;
    step(context, servers, query, handler);
}

// The target of `alias` (a CNAME record built by the resolver or found in
// a response).
const std::string& alias_target(const rrecord_t& alias) { return static_cast<const cname_rrdata_t&>(*alias.data).name; }

// RFC 6672: the question name with the DNAME owner's labels at its end
// replaced by the DNAME target.
std::string substitute(const std::string& qname, const std::string& owner, const std::string& target)
{
    // The lengths leave out the final dot: for "a.b.example." under owner "example." they are 11
    // and 7, so the first 4 characters, "a.b.", are kept. With target "other.net." the result is
    // "a.b.other.net.". The question name must lie below the owner, or the subtraction has no
    // meaning.
    const size_t n = dname_length(qname), k = dname_length(owner);
    std::string out = qname.substr(0, n - k); // the labels below the owner and their dot
    // A root target adds no labels, so the kept prefix "a.b." is already the whole name.
    if (dname_length(target) == 0) {
        out.pop_back();
        out.push_back('.');
        return out;
    }
    out.append(target, 0, dname_length(target));
    out.push_back('.');
    return out;
}

// Asks the same query object again under the new name, starting from the context's original
// servers and not from those of a referral that may have led to the alias.
void follow_alias(const context_ptr& context, const query_ptr& query, const handler_t& handler)
{
    query->set_question_name(alias_target(*context->alias));
    step(context, context->servers, query, handler);
}

void add_addresses(const query_t& query, ns_set_t& set)
{
    const std::string owner = answer_name(query);
    rrecord_enumerate(query.response.answers, owner, rtype_t::ANY, rclass_t::IN, [&](const rrecord_t& r, bool&) {
        if (r.type == rtype_t::A || r.type == rtype_t::AAAA) {
            std::vector<rrecord_t> one{r};
            // Records are added one at a time so that the limit is tested before each address;
            // adding them together could pass it.
            if (set.size() < max_referral_servers)
                set.add(owner, one);
        }
    });
}

bool usable(const ns_set_t& set, const options_t& options)
{
    for (const auto& e : set)
        if (e.address().is_v4() ? options.ipv4 : options.ipv6)
            return true;
    return false;
}

// Collects the addresses of a referral's name servers, from glue where possible and by nested
// lookups otherwise. The continuation runs once: directly when nothing has to be looked up, or
// from the lookup that finishes last. The set it gets may be empty.
void async_get_ns(const context_ptr& context, const query_ptr& query,
                  const std::function<void(std::shared_ptr<ns_set_t>)>& continuation)
{
    auto set = ns_set_t::make();
    auto in_flight = std::make_shared<unsigned>(0);
    const options_t& options = context->manager->options();
    std::vector<std::string> lookups;
    rrecord_enumerate(query->response.authority, rtype_t::NS, rclass_t::IN, [&](const rrecord_t& r, bool&) {
        auto* ns = dynamic_cast<const ns_rrdata_t*>(r.data.get());
        if (!ns)
            return;
        // Glue is gathered per name server first, because whether a lookup is needed depends on
        // that one host's addresses and not on what the others brought.
        ns_set_t glue;
        glue.add(ns->name, query->response.additional);
        for (const auto& e : glue)
            if (set->size() < max_referral_servers)
                set->add(e);
        // Glue of a switched-off family cannot be asked: look the host up.
        if (!usable(glue, options) && context->depth < max_lookup_depth && lookups.size() < max_ns_lookups)
            lookups.push_back(ns->name);
    });
    std::vector<rtype_t> types;
    if (options.ipv4)
        types.push_back(rtype_t::A);
    if (options.ipv6)
        types.push_back(rtype_t::AAAA);
    *in_flight = static_cast<unsigned>(lookups.size() * types.size());
    if (*in_flight == 0) {
        continuation(set);
        return;
    }
    for (const auto& host : lookups) {
        for (rtype_t type : types) {
            auto sub = query_t::make(host, type, rclass_t::IN, 0, query->request.edns);
            // A nested lookup starts again from the context's original servers, one level deeper
            // and on the same referral budget.
            start(context->manager, context->servers, sub, context->budget, context->depth + 1,
                  [set, in_flight, continuation](const query_ptr& q, const boost::system::error_code& ec) {
                      // A failed lookup's response may be partly decoded or belong
                      // to an error: only an answer counts.
                      if (!ec)
                          add_addresses(*q, *set);
                      if (--*in_flight == 0)
                          continuation(set);
                  });
        }
    }
}

// Decides what a response means, in a fixed order: error, answer, CNAME, DNAME, and last a
// referral. Each branch either calls the handler or starts exactly one further step, which is what
// keeps the handler to a single call.
void on_step(const context_ptr& context, const query_ptr& query, const boost::system::error_code& ec,
             const handler_t& handler)
{
    if (ec) {
        handler(query, ec);
        return;
    }
    const options_t& options = context->manager->options();
    if (has_answer(*query)) {
        if (context->alias) {
            auto& answers = query->response.answers;
            // A reference to the query's own question, which still holds the alias target here.
            // The loop compares against it, so the original name may be restored only afterwards.
            const question_t& q = query->question();
            bool replaced = false;
            for (auto& r : answers) {
                if (r.type == rtype_t::CNAME && r.rclass == q.rclass && dname_equal(r.name, q.name)) {
                    r = *context->alias;
                    replaced = true;
                    break;
                }
            }
            if (!replaced)
                answers.push_back(*context->alias);
            query->set_question_name(context->name);
        }
        handler(query, boost::system::error_code());
        return;
    }
    if (const rrecord_t* cname = get_cname_rrecord(*query)) {
        // Copied, because the next step reuses the query whose response holds the record.
        context->alias = *cname;
        // The count is raised before the test, so a limit of 3 allows two aliases to be followed
        // and fails on the third.
        if (++context->cnames < options.max_cnames)
            follow_alias(context, query, handler);
        else
            handler(query, no_recovery());
        return;
    }
    if (const rrecord_t* dname = get_dname_rrecord(*query)) {
        const question_t& q = query->question();
        // A DNAME renames a whole subtree, so a CNAME for this one name is built from it; from
        // there both kinds of alias take the same path.
        auto data = std::make_shared<cname_rrdata_t>();
        data->name = substitute(q.name, dname->name, static_cast<const dname_rrdata_t&>(*dname->data).name);
        context->alias = rrecord_t{q.name, rtype_t::CNAME, dname->rclass, dname->ttl, data};
        if (++context->dnames < options.max_dnames)
            follow_alias(context, query, handler);
        else
            handler(query, no_recovery());
        return;
    }
    // Whatever is neither answer nor alias counts as a referral, even a response without name
    // servers; that one then ends with no_recovery because the set stays empty.
    if (++context->budget->referrals >= options.max_referrals) {
        handler(query, no_recovery());
        return;
    }
    async_get_ns(context, query, [context, query, handler](std::shared_ptr<ns_set_t> set) {
        if (set->empty()) {
            handler(query, no_recovery());
            return;
        }
        // The referral's servers are used for this step only; context->servers keeps the original
        // set for later aliases and lookups.
        step(context, set, query, handler);
    });
}

void step(const context_ptr& context, const std::shared_ptr<ns_set_t>& servers, const query_ptr& query,
          const handler_t& handler)
{
    context->manager->async_query(servers, query,
                                  [context, handler](const query_ptr& q, const boost::system::error_code& ec) {
                                      on_step(context, q, ec, handler);
                                  });
}

} // namespace

bool has_answer(const query_t& query)
{
    bool found = false;
    enumerate_answers(query, [&](const rrecord_t&, bool& stop) {
        found = true;
        stop = true;
    });
    return found;
}

// A fresh budget and depth 0 mark the top of the lookup tree; nested lookups go through start
// directly so as to inherit both.
void async_resolve(const std::shared_ptr<query_manager_t>& manager, const std::shared_ptr<ns_set_t>& servers,
                   const query_ptr& query, const handler_t& handler)
{
    start(manager, servers, query, std::make_shared<budget_t>(), 0, handler);
}

} // namespace qz::dns::client
