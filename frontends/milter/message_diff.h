// The changes that turn a message as the MTA sent it into the message the
// rules engine produced, in the only terms the milter protocol offers:
// header additions, header changes and deletions by name and occurrence
// (counted from 1 among the received fields of that name, ignoring ASCII
// case, as the MTA counts them), and one replacement of the whole body.
//
// Both texts are parsed with the MIME model; only the top-level header
// fields and the body are compared. When the bytes after the empty line are
// the same in both, the body stands as it is and only the headers are
// parsed; when moreover the processed header is the received one with
// whole fields appended, only the received header and the appended fields
// are (each received field then matches its twin, the rest are additions). Fields are matched by decoded text, so
// a field that only moved or was only re-encoded is not reported; a
// reported value is always the processed field's wire form. Reports come in
// this order: additions and changes in the order of the processed fields,
// then deletions grouped by name (names in case-insensitive order, each
// name's occurrences from the highest index down, so that an MTA that
// renumbers after each deletion removes the same fields as one that does
// not), then the body replacement.
//
// Bounds: each text is parsed once and each field's text decoded once;
// matching a processed field against thousands of received fields of the
// same name costs a logarithmic number of comparisons, not one per field.
//
// Failures: parsing never fails on text, however malformed; `compute`
// catches nothing, so an exception from the model or from the delegate
// leaves it at once with the earlier reports made and no later ones.
#pragma once

#include "mime/message.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qd::milter {

class diff_t {
public:
    // Receives the modifications. The strings are valid only during the
    // call and never contain NUL, CR or LF (a NUL would end the string in a
    // milter packet, a line break would start a header line of its own).
    // The diff never owns its delegate.
    class delegate_t {
    public:
        // Append a header field.
        virtual void add_header(const std::string& name, const std::string& value) = 0;
        // Replace the value of the index-th field of that name. Never
        // called with an empty value, which the MTA takes as a deletion: a
        // field changed to an empty value is reported as a deletion and an
        // addition of the empty field instead.
        virtual void change_header(std::uint32_t index, const std::string& name, const std::string& value) = 0;
        // Remove the index-th field of that name.
        virtual void delete_header(std::uint32_t index, const std::string& name) = 0;
        // Replace the whole body.
        virtual void replace_body(const std::string& body) = 0;
        // The same, with a view of the processed text (valid as long as
        // that text) for a delegate that keeps the body without copying
        // it; by default a copy goes to `replace_body`.
        virtual void replace_body_view(std::string_view body) { replace_body(std::string(body)); }

    protected:
        ~delegate_t() = default;
    };

    // One computation per object: reports to `delegate`, synchronously, what
    // turns `received` into `processed`. The parsed messages stay in the
    // object until it is destroyed.
    void compute(delegate_t& delegate, const std::string& received, const std::string& processed);
    // The same for a received text the caller gives up: where the bodies
    // differ it is released as soon as it is parsed, so that the two texts
    // and the two parsed messages are never all held at once.
    void compute(delegate_t& delegate, std::string&& received, const std::string& processed);

private:
    // `disposable`, when set, is `received`, to be released once parsed.
    void compare(const std::string& received, const std::string& processed, std::string* disposable);
    // The usual change of header rules, reported without parsing the
    // processed header: fields only appended after the received ones.
    // False, reporting nothing, where that shortcut could differ.
    bool report_appended(const std::string& received, const std::string& processed, std::size_t processed_body);

    delegate_t* delegate_ = nullptr;
    std::shared_ptr<mime::message_t> received_;
    std::shared_ptr<mime::message_t> processed_;
};

// Where the body of a message text starts: after the first empty line (CR
// LF or a bare LF at the start of a line, the text's very start included),
// or the text's size when it has none.
std::size_t body_offset(const std::string& text);

} // namespace qd::milter
