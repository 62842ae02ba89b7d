// The quarantine store: where the repacker puts the parts it takes out of
// a message (or the whole message) and from which it reads the archive to
// attach. The zip store keeps a zip archive in memory ("Tavri" comment,
// every entry deflated, behind a data descriptor and, with a password,
// encrypted with it) and makes entry names safe and unique: names come
// from mail, so only the last path element is kept, control characters
// are dropped, an empty name, "." and ".." become "attachment", invalid
// UTF-8 is repaired, and a repeated stem gets "(n)" before its extension.
// Zip format limits surface as cf_exception_t EC_LIMIT_REACHED.
//
// Also the six-digit quarantine id that names a message whose archive
// password is derived from it.
#pragma once

#include "zip/zip_archive.h"

#include <boost/core/noncopyable.hpp>
#include <boost/optional.hpp>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace qz {
class RuleAction;
}

namespace qd::repacker {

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
};

class zip_archive_t {
public:
    explicit zip_archive_t(const zip::limits_t& limits = zip::limits_t()) : limits_(limits) { reset(); }

    std::string name;
    boost::optional<std::string> password;

    void add(const std::string& name, const std::string& data);
    std::string write() const;
    std::size_t entries() const { return archive_ ? archive_->GetEntriesCount() : 0; }
    void reset();
    void clear();

    // The entry name for a part named `name` (from mail): safe, then unique.
    std::string unique_name(const std::string& name);

private:
    void add_entry(const std::string& entry_name, const std::string& data);

    zip::limits_t limits_;
    std::shared_ptr<zip::ZipArchive> archive_;
    std::unordered_map<std::string, unsigned> name_counts_ = std::unordered_map<std::string, unsigned>(10);
    std::unordered_set<std::string> used_;
};

// Keeps the last path element of a name from mail, without control
// characters and as valid UTF-8; "" for what cannot name a file.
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

private:
    zip_archive_t archive_;
    std::string quarantine_id_;
};

std::string make_quarantine_id();
std::shared_ptr<store_t> make_zip_store(const std::string& archive_name, const boost::optional<std::string>& password,
                                        const std::string& quarantine_id);

class store_factory_t {
public:
    static std::shared_ptr<store_t> create(const std::string& archive_name, const std::string& password,
                                           const std::string& quarantine_id, const qz::RuleAction& action);
    static std::function<unsigned()> id_generator_;
};

} // namespace qd::repacker
