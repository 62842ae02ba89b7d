// The header index of a category database file: checks size, magic,
// signature and section contiguity, in that order, and reads the header
// (name, timestamp, section table). A bad file throws
// boost::system::system_error with a kuv::error_t value and the context
// "KuvFileIndex". Section records point into the snapshot, which must outlive
// this object and every index built from it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kuv/format/file_snapshot.h"

namespace kuv::index {

struct section_t {
    uint32_t type = 0;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

class content_t {
public:
    static constexpr char signature[4] = {'K', 'U', 'V', '\0'};
    // Magic, slot count, reserved, date and time, the name's NUL and the
    // trailer: smaller files cannot be database files.
    static constexpr uint32_t min_file_size = 58;
    static constexpr uint32_t max_section_type = 10;

    explicit content_t(const io::file_snapshot_t& file);
    // The size, magic and signature checks on the open file itself, read in
    // bounded pieces, with the same errors: a file_snapshot_t check, so that
    // nothing the size of a file that is no database is allocated. Read
    // errors throw "KuvFile: read" as the copy does.
    static void check_on_disk(int descriptor, uint32_t size);
    // The type map points into the section list, so the object stays put.
    content_t(const content_t&) = delete;
    content_t& operator=(const content_t&) = delete;

    const std::string& name() const { return name_; }
    const std::string& timestamp() const { return timestamp_; }
    const section_t& content() const { return content_; }
    const section_t* section(int type) const;
    size_t section_count() const { return sections_.size(); }
    const section_t* section_at(size_t position) const;
    uint32_t header_length() const { return header_length_; }

private:
    std::string name_;
    section_t content_;
    std::map<int, const section_t*> by_type_;
    std::vector<section_t> sections_;
    uint32_t header_length_ = 0;
    std::string timestamp_;
};

} // namespace kuv::index
