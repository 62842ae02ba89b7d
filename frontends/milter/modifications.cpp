// Message changes sent before the accept; see modifications.h.
#include "frontends/milter/modifications.h"

namespace qd::milter {

void modifications_t::add_header(const std::string& name, const std::string& value)
{
    // Index 0 is only a filler here: send_headers passes no index for an addition.
    changes_.push_back({kind_t::add, 0, name, value});
}

void modifications_t::change_header(std::uint32_t index, const std::string& name, const std::string& value)
{
    changes_.push_back({kind_t::change, index, name, value});
}

void modifications_t::delete_header(std::uint32_t index, const std::string& name)
{
    changes_.push_back({kind_t::remove, index, name, {}});
}

void modifications_t::replace_body(const std::string& body)
{
    // The copy comes first because the view must point into owned_body_, not into the caller's
    // string, which may be gone by the time send runs.
    owned_body_ = body;
    replace_body_view(owned_body_);
}

void modifications_t::replace_body_view(std::string_view body)
{
    body_ = body;
    // A separate flag, since an empty body is a valid replacement: body "" still reaches
    // send_replace_body, while no call at all sends nothing.
    has_body_ = true;
}

void modifications_t::send(ipc_t& endpoint) const
{
    send_headers(endpoint);
    if (has_body_)
        endpoint.send_replace_body(body_);
}

void modifications_t::send_headers(ipc_t& endpoint) const
{
    // Replayed in the order recorded, without sorting or merging, so two changes to one header
    // both go out, the later one last.
    for (const auto& change : changes_) {
        switch (change.kind) {
        case kind_t::add:
            endpoint.send_add_header(change.name, change.value);
            break;
        case kind_t::change:
            endpoint.send_change_header(change.index, change.name, change.value);
            break;
        case kind_t::remove:
            endpoint.send_delete_header(change.index, change.name);
            break;
        }
    }
}

void send_modifications_and_accept(ipc_t& endpoint, const std::string& raw,
                                   const boost::optional<std::string>& processed)
{
    // Without a processed text the accept is the only reply.
    if (processed) {
        modifications_t changes;
        diff_t().compute(changes, raw, *processed);
        changes.send(endpoint);
    }
    endpoint.send_accept();
}

} // namespace qd::milter
