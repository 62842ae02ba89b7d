// The quarantine store: where the repacker puts the parts it takes out of
// a message (or the whole message) and from which it reads the archive to
// attach. The zip store keeps a zip archive in memory ("Tavri" comment,
// every entry deflated, behind a data descriptor and, with a password,
// encrypted with it) and makes entry names safe and unique, so that no
// name from mail can fail a repack or harm the reader who extracts it:
// only the last path element is kept; control, format and bidi characters,
// invalid UTF-8, the characters Windows refuses (<>:"|?*) and a trailing
// dot or blank become "_"; an empty name, "." and ".." become
// "attachment"; a name is cut to 255 bytes on a character boundary,
// keeping its extension; a stem already used (compared without regard to
// case, as extracting file systems may) gets "(n)" before its extension.
// Zip format limits surface as cf_exception_t EC_LIMIT_REACHED.
//
// Names are given out first (`entry_name`, cheap) and the data stored
// later under them (`add_entry`, in pieces), so that the heavy part can
// run apart from the rest of a repack.
//
// The six-digit quarantine id that names a message whose archive password
// is derived from it, and the zip store's maker, are declared with the rest
// of what the rules engine calls in repacker.h; `store_factory_t` holds the
// id's generator.
#pragma once

#include "repack/zip_archive.h"

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace qz {
class RuleAction;
}

namespace qd::repacker {

// Data given in pieces: a source calls the sink with each piece in order.
using piece_sink_t = std::function<void(std::string_view)>;
using piece_source_t = std::function<void(const piece_sink_t&)>;

class store_t : boost::noncopyable {
public:
    virtual ~store_t() = default;
    virtual bool empty() = 0;
    virtual std::string add(const std::string& name, const std::string& data) = 0;
    virtual void noop() = 0;
    virtual bool always_true() = 0;
    virtual bool has_password() = 0;
    virtual std::string media_type() = 0;
    virtual std::string media_subtype() = 0;
    virtual std::string archive_name() = 0;
    virtual std::string bytes() = 0;
    virtual std::string quarantine_id() = 0;
    // The name under which a part named `name` (from mail) is stored.
    virtual std::string entry_name(const std::string& name) = 0;
    // Stores what `source` gives under a name from `entry_name`; `size`
    // is what the data is expected to take (it sizes the buffer).
    virtual void add_entry(const std::string& entry_name, const piece_source_t& source, std::uint64_t size) = 0;
    // The complete archive, moved out: the store is spent afterwards.
    virtual std::string take_bytes() = 0;
};

class zip_archive_t {
public:
    // The longest entry name most file systems can write out.
    static constexpr std::size_t max_name_size = 255;

    explicit zip_archive_t(const zip::limits_t& limits = zip::limits_t()) : limits_(limits) { reset(); }

    std::string name;
    boost::optional<std::string> password;

    void add(const std::string& name, const std::string& data);
    void add_entry(const std::string& entry_name, const piece_source_t& source, std::uint64_t size);
    std::string write();
    std::string take();
    std::size_t entries() const { return archive_ ? archive_->GetEntriesCount() : 0; }
    void reset();
    void clear();

    // The entry name for a part named `name` (from mail): safe, then unique.
    std::string unique_name(const std::string& name);

private:
    zip::limits_t limits_;
    std::shared_ptr<zip::ZipArchive> archive_;
    // By stem and by whole name, case-folded.
    std::unordered_map<std::string, unsigned> name_counts_ = std::unordered_map<std::string, unsigned>(10);
    std::unordered_set<std::string> used_;
};

// Keeps the last path element of a name from mail with every character a
// reader or a file system could take amiss replaced by "_" (see above);
// "" for what cannot name a file. Not yet cut to length.
std::string safe_entry_name(const std::string& name);

class zip_store_t final : public store_t, public std::enable_shared_from_this<zip_store_t> {
public:
    zip_store_t(const std::string& archive_name, const boost::optional<std::string>& password,
                const std::string& quarantine_id, const zip::limits_t& limits = zip::limits_t());

    bool empty() override { return archive_.entries() == 0; }
    std::string add(const std::string& name, const std::string& data) override;
    void noop() override {}
    bool always_true() override { return true; }
    bool has_password() override { return archive_.password.has_value(); }
    std::string media_type() override { return "application"; }
    std::string media_subtype() override { return "zip"; }
    std::string archive_name() override { return archive_.name; }
    std::string bytes() override { return archive_.write(); }
    std::string quarantine_id() override { return quarantine_id_; }
    std::string entry_name(const std::string& name) override { return archive_.unique_name(name); }
    void add_entry(const std::string& entry_name, const piece_source_t& source, std::uint64_t size) override
    {
        archive_.add_entry(entry_name, source, size);
    }
    std::string take_bytes() override { return archive_.take(); }

private:
    zip_archive_t archive_;
    std::string quarantine_id_;
};

class store_factory_t {
public:
    static std::shared_ptr<store_t> create(const std::string& archive_name, const std::string& password,
                                           const std::string& quarantine_id, const qz::RuleAction& action);
    static std::function<unsigned()> id_generator_;
};

} // namespace qd::repacker
