// libFuzzer target for the names parts from mail get in a quarantine
// archive: the input is a list of names (one per line), each made safe and
// unique as the repacker stores it, then written into an archive. No name
// may hold a path, a character a reader or file system takes amiss, or
// repeat another (without regard to ASCII case). Seeds in
// repack/fuzz/entry_names/.
#include "mime/url_finder.h"
#include "repack/repack_store.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace {

bool is_safe(const std::string& name)
{
    if (name.empty() || name.size() > qd::repacker::zip_archive_t::max_name_size || name == "." || name == "..")
        return false;
    if (name.back() == '.' || name.back() == ' ')
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || std::string_view("/\\<>:\"|?*").find(char(c)) != std::string_view::npos)
            return false;
    return qd::utils::is_valid_utf8(name);
}

std::string ascii_folded(std::string name)
{
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    qd::repacker::zip_archive_t archive;
    std::set<std::string> seen;
    std::size_t at = 0;
    for (int count = 0; at <= input.size() && count < 64; ++count) {
        const std::size_t end = std::min(input.find('\n', at), input.size());
        const std::string name(input.substr(at, end - at));
        at = end + 1;
        const std::string stored = archive.unique_name(name);
        if (!is_safe(stored) || !seen.insert(ascii_folded(stored)).second)
            __builtin_trap();
        archive.add_entry(
            stored, [&](const qd::repacker::piece_sink_t& sink) { sink(name); }, name.size());
    }
    const std::string bytes = archive.write();
    if (bytes.size() < 22 || bytes.compare(0, 4, "PK\x03\x04") != 0)
        __builtin_trap();
    return 0;
}
