// The text of one message as the text conditions read it, made once per
// message and shared by every condition that asks: the decoded body of each
// text entity in UTF-8 and the subjects of the top-level header fields.
//
// Decoding and charset conversion used to run once per condition and text
// part, which made a large text body cost its conversion times the number of
// body rules. Bodies that are US-ASCII, or UTF-8 already valid, skip the
// converter; other charsets convert in bulk (mime/charset_conversion.h),
// from the stored body where there is one. Bytes that do not convert are
// skipped, as before; a charset the converter does not know keeps its error,
// which each asking condition reports, and the text as the US-ASCII fallback
// reads it.
// Valid only while the message is unchanged (the reduction changes it only
// after the last condition).
//
// What the cache makes (converted bodies, header subjects, the packed URLs)
// is leased of the message budget as it is made (`use_lease`). Once the
// budget refuses, nothing more is made: the call that would have made it,
// and every later one that would, throws EC_SCAN_LIMIT_REACHED, and
// `budget_refused` tells the processing that its text could not be read
// (a message not checked, never one read in part).
#pragma once

#include "mime/message.h"
#include "mime/url_finder.h"
#include "rules/patterns/pattern_prefilter.h"

#include "framework/budget_lease.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qd::rules {

class message_text_t {
public:
    struct body_t {
        body_t() = default;
        body_t(const body_t&) = delete; // `text` may view `owned`
        body_t& operator=(const body_t&) = delete;

        bool converted = true;
        // Valid UTF-8: the entity's stored body where that reads as UTF-8
        // already (valid while the message lives unchanged, as this cache),
        // else `owned`, the body decoded and converted; for a charset the
        // converter does not know, the body read as US-ASCII with the other
        // bytes skipped.
        std::string_view text;
        std::string owned;
        // The converter's text when the body could not be converted.
        std::string error;
        // The prefilter's scan of `text`, made on first use.
        mutable std::optional<prefilter_hits_t> hits;
    };

    // The entities a body condition tests, in walk order: the text leaves
    // of the walk with `depth` as limit, and how the walk ended (a depth
    // error is raised again after the entities visited before it).
    struct text_entity_t {
        mime::message_t::entity_ptr entity;
        std::string id;
    };
    struct text_walk_t {
        std::vector<text_entity_t> entities;
        std::exception_ptr error;
    };
    const text_walk_t& text_entities(mime::message_t& message, unsigned depth);
    // The body of a walked entity converted from its first `charset`
    // parameter (us-ascii without one).
    const body_t& body(const text_entity_t& entry);

    // The rule set's text prefilter (may be empty: every pattern runs).
    void use_prefilter(std::shared_ptr<const pattern_prefilter_t> prefilter)
    {
        // The kept names view the prefilter's.
        reads_kept_ = false;
        kept_names_.reset();
        prefilter_ = std::move(prefilter);
    }
    const pattern_prefilter_t* prefilter() const { return prefilter_.get(); }
    const std::shared_ptr<const pattern_prefilter_t>& shared_prefilter() const { return prefilter_; }

    // One top-level header field as the header conditions read it.
    struct header_field_t {
        std::string lower_name;
        // The name is printable ASCII and the wire value printable ASCII
        // or tabs, without encoded words ("=?") or encoded parameters
        // ("%"): its subject holds no line separator, so a pattern anchored
        // on another field name cannot match it.
        bool plain = false;
        // The size of the wire value, about what making the subject costs.
        std::size_t wire_size = 0;
        // "<lower name>: <text>", valid UTF-8; made when first needed.
        std::optional<std::string> subject;
    };
    // The indices of the top-level fields a header condition anchored on
    // `names` reads, in order, each with its subject made: every field but
    // the plain ones whose name is not one of `names` (every field without
    // names). Names and kinds are read once per message; a call walks the
    // message again only for subjects still missing, and then once. Valid
    // until the next call.
    const std::vector<std::size_t>& header_fields_read(mime::message_t& message, const field_names_t* names);
    const header_field_t& header_field(std::size_t index) const { return (*header_fields_)[index]; }
    // The wire bytes of the fields that header_fields_read(message, names)
    // would still decode; the names and kinds are read on the way (once per
    // message). A long field can so be decoded off the loop: the call is
    // then made there, with nothing else using the message or this cache.
    std::size_t header_bytes_to_make(mime::message_t& message, const field_names_t* names);
    // The number of header subjects made so far (for tests).
    std::size_t header_subjects_made() const { return header_subjects_made_; }
    // The prefilter's scan of header field `index`'s subject (read first)
    // and of a body, each made once per message.
    const prefilter_hits_t& header_hits(std::size_t index);
    const prefilter_hits_t& body_hits(const body_t& body);
    // The same for any other subject (a body part's header field, a file
    // name), by its text: each distinct subject is scanned once.
    const prefilter_hits_t& subject_hits(const std::string& subject);

    // The URLs of an entity's body as `utils::find_urls_in_entity` finds
    // them, found once per message and given again in their order; kept
    // packed, so the cache grows with the URLs' text, not per URL object.
    void for_each_url(const mime::entity_t& entity, const utils::url_fn& fn);
    utils::body_urls_t body_urls()
    {
        return [this](const utils::url_fn& fn, const mime::entity_t& entity) { for_each_url(entity, fn); };
    }

    // Makes in advance what the conditions read of a large message's text,
    // so that it can be made off the event loop: the text walk with
    // `depth`, each walked body converted (and scanned by the prefilter),
    // and with `urls` the URLs of every entity that walk reaches. Stops
    // early once `cancelled` is set. Touches the message and this cache
    // only; nothing else may use either until it returns. A walk's depth
    // error is kept for the conditions, which raise it.
    void prepare(mime::message_t& message, unsigned depth, bool urls, const std::atomic<bool>& cancelled);

    // The lease what the cache makes from now on counts into (it takes the
    // bytes already made).
    void use_lease(cf_budget_lease_t lease);
    // The bytes made so far, leased.
    std::uint64_t held_bytes() const noexcept { return lease_.size(); }
    // Whether the budget refused to lease something the cache was to make;
    // what the lease was asked to hold then.
    bool budget_refused() const noexcept { return refused_bytes_ > 0; }
    std::uint64_t refused_bytes() const noexcept { return refused_bytes_; }

private:
    // The body of `entry` made (body(): once per entity).
    const body_t& make_body(const text_entity_t& entry);
    // Leases `bytes` more; throws when the budget refuses.
    void lease_more(std::uint64_t bytes);
    void make_subject(header_field_t& entry, const mime::field_t& field);
    // Whether `header_reads_` is the list of `names` with every subject
    // made; and remembering that it is.
    bool reads_kept(const field_names_t* names) const;
    void keep_reads(const field_names_t* names);
    const std::string& urls_of(const mime::entity_t& entity);

    // By entity id: the walks make new entity objects every time.
    std::unordered_map<std::string, body_t> bodies_;
    std::optional<std::vector<header_field_t>> header_fields_;
    std::vector<std::size_t> header_reads_;
    bool reads_kept_ = false;
    std::optional<field_names_t> kept_names_;
    std::size_t header_subjects_made_ = 0;
    // By depth: a processing walks with one (a list: one allocation, and
    // the walks stay where they are).
    std::list<std::pair<unsigned, text_walk_t>> walks_;
    std::vector<std::optional<prefilter_hits_t>> header_hits_;
    std::unordered_map<std::string, std::optional<prefilter_hits_t>> subject_hits_;
    std::shared_ptr<const pattern_prefilter_t> prefilter_;
    // By entity id: each URL's five parts, every part its length (7 bits a byte) and
    // its bytes.
    std::unordered_map<std::string, std::string> urls_;
    cf_budget_lease_t lease_;
    std::uint64_t refused_bytes_ = 0;
};

} // namespace qd::rules
