// The message changes a milter client sends before its accept: the header
// additions, changes and deletions and the body replacement that lead from
// the received text to the processed one.
//
// `modifications_t` collects what the diff reports, so that a diff that
// fails half way sends none of it; `send` then forwards the changes to the
// endpoint in the order in which they were reported (the body replacement,
// if any, comes last). A replacement body is kept as the diff's view of the
// processed text, which must outlive the collector.
#pragma once

#include "frontends/milter/ipc.h"
#include "frontends/milter/message_diff.h"

#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qd::milter {

class modifications_t final : public diff_t::delegate_t {
public:
    // qd::milter::diff_t::delegate_t
    void add_header(const std::string& name, const std::string& value) override;
    void change_header(std::uint32_t index, const std::string& name, const std::string& value) override;
    void delete_header(std::uint32_t index, const std::string& name) override;
    void replace_body(const std::string& body) override;
    void replace_body_view(std::string_view body) override;

    void send(ipc_t& endpoint) const;
    // The header changes (all that precede the body replacement).
    void send_headers(ipc_t& endpoint) const;
    // The replacement body, if any: a view of the processed text or of
    // the collector's own copy.
    const std::string_view* body() const { return has_body_ ? &body_ : nullptr; }

private:
    enum class kind_t { add, change, remove };
    struct change_t {
        kind_t kind;
        std::uint32_t index;
        std::string name;
        std::string value;
    };
    std::vector<change_t> changes_;
    std::string owned_body_;
    std::string_view body_;
    bool has_body_ = false;
};

// The changes from the received text to the processed one (when the rules
// engine left a processed text), then accept. A failure to compute them
// throws before anything is sent.
void send_modifications_and_accept(ipc_t& endpoint, const std::string& raw,
                                   const boost::optional<std::string>& processed);

} // namespace qd::milter
