// Template cache, image list and translations loader; see templates.h.
#include "repack/templates.h"

#include "repack/strings_parser.h"
#include "repack/template_text_check.h"

#include "framework/error.h"
#include "framework/exception_text.h"
#include "framework/log.h"

#include <boost/filesystem/operations.hpp>
#include <ctemplate/template_cache.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <utility>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::templates {

namespace {

// The process-wide state behind the functions below. load_templates replaces the cache and its
// root, forgets the preloaded names and lists the images again; preload_template then fills the
// cache, and template_cache and image_files hand out references into this object. The cache is
// null until the first load, which is how template_cache knows that it was called too early.
struct state_t {
    std::unique_ptr<ctemplate::TemplateCache> cache;
    // What preload_template put into this cache: (name, strip).
    std::set<std::pair<std::string, int>> preloaded;
    boost::filesystem::path templates_path;
    std::vector<boost::filesystem::path> images;
};

state_t& state()
{
    static state_t s;
    return s;
}

// Owns one descriptor and closes it on every way out, exceptions included. It cannot be copied,
// since two holders would close the same number twice, and by the second time the number may
// belong to another file.
class fd_holder_t {
public:
    explicit fd_holder_t(int fd) : fd_(fd) {}
    ~fd_holder_t()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    fd_holder_t(const fd_holder_t&) = delete;
    fd_holder_t& operator=(const fd_holder_t&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

std::vector<boost::filesystem::path> list_image_files(const boost::filesystem::path& directory)
{
    namespace fs = boost::filesystem;
    std::vector<fs::path> images;
    try {
        const fs::path dir = directory / "images";
        if (fs::is_directory(dir)) {
            for (fs::directory_iterator it(dir), end; it != end; ++it)
                // Regular files only, never through a symbolic link.
                if (fs::is_regular_file(it->symlink_status()))
                    images.push_back(it->path());
        }
    } catch (const fs::filesystem_error& e) {
        cf_log_t::log(cf_log_t::Error, exception_text(e));
        // Drops the names gathered before the failure, so the caller gets the full listing or none
        // of it.
        images.clear();
    }
    return images;
}

void load_templates(const boost::filesystem::path& directory)
{
    state_t& s = state();
    // Paths are compared as written, so another spelling of the same directory loads it again. The
    // cache is tested as well because templates_path starts empty and would match an empty
    // argument on the first call.
    if (s.cache && directory == s.templates_path)
        return;
    // A fresh cache for a new directory: ctemplate keys what it parsed by
    // the relative name, so templates of the old root would serve on.
    s.cache = std::make_unique<ctemplate::TemplateCache>();
    // The names belong to the cache just replaced; if they stayed, preload_template would report
    // templates the new cache does not hold.
    s.preloaded.clear();
    if (!s.cache->SetTemplateRootDirectory(directory.string()))
        cf_throw_error(qz::EC_BAD_CONFIG, "templates cache");
    s.templates_path = directory;
    s.images = list_image_files(directory);
}

ctemplate::TemplateCache& template_cache()
{
    state_t& s = state();
    if (!s.cache)
        cf_throw_error(qz::EC_INVALID_STATE, "templates cache");
    // The reference lasts until load_templates is given another directory, which destroys this
    // cache, so callers should fetch it anew rather than keep it.
    return *s.cache;
}

const std::vector<boost::filesystem::path>& image_files() { return state().images; }

namespace {

// Template files are small; anything past this is no report template.
constexpr std::size_t max_template_size = 16 * 1024 * 1024;

// The file's bytes, or the reason it is refused.
bool read_operator_file(const std::string& path, std::string& content, std::string& refusal)
{
    int fd;
    do {
        // O_NOFOLLOW makes the open fail with ELOOP when the last component is a symbolic link.
        // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type
        // check below can refuse it.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        refusal = std::strerror(errno);
        return false;
    }
    fd_holder_t holder(fd);
    struct stat st {};
    // The type is taken from the open descriptor, not the path, so it describes the very file that
    // is read even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        refusal = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        refusal = "not a regular file";
        return false;
    }
    char buffer[8192];
    for (;;) {
        ssize_t got;
        do {
            got = ::read(fd, buffer, sizeof buffer);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            refusal = std::strerror(errno);
            return false;
        }
        if (got == 0)
            return true;
        // Counts the bytes really read, not the size from fstat, so a file that grows during the
        // read is held to the limit too. Exactly 16777216 bytes still pass; one more is refused
        // before it is appended.
        if (content.size() + std::size_t(got) > max_template_size) {
            refusal = "larger than " + std::to_string(max_template_size) + " bytes";
            return false;
        }
        content.append(buffer, std::size_t(got));
    }
}

} // namespace

bool preload_template(const std::string& name, int strip)
{
    state_t& s = state();
    ctemplate::TemplateCache& cache = template_cache();
    // The strip mode is part of the key because the cache holds a separate parsed template for
    // each mode. A hit returns without touching the disk, so edits to the file go unseen.
    if (s.preloaded.count({name, strip}))
        return true;
    const boost::filesystem::path given(name);
    const std::string path = given.is_absolute() ? name : (s.templates_path / given).string();
    struct stat st {};
    // lstat looks at the link itself, so a dangling symbolic link does not count as missing and
    // goes on to be refused by the open. Errors other than ENOENT also go on, and the read reports
    // them.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
        return true;
    std::string content;
    std::string refusal;
    // The text is checked only after a successful read, and either step leaves its reason in
    // `refusal` for the warning. For example "{{= =}}abc" reads well but is refused with "a
    // delimiter change leaves a marker empty".
    if (!read_operator_file(path, content, refusal) || !(refusal = template_text_refusal(content)).empty()) {
        cf_log_t::log(cf_log_t::Warning, "Report template ", path, " refused: ", refusal);
        return false;
    }
    // A text the library does not parse stays out of the cache: the
    // expansion would otherwise read the file again through the library.
    if (!cache.StringToTemplateCache(name, content, static_cast<ctemplate::Strip>(strip))) {
        cf_log_t::log(cf_log_t::Warning, "Report template ", path, " refused: the template library cannot parse it");
        return false;
    }
    // Recorded only once the library has taken the text. A refused or missing file is not
    // remembered, so the next call looks at the disk again.
    s.preloaded.insert({name, strip});
    return true;
}

translations_t load_translations(const boost::filesystem::path& templates_dir,
                                 const std::vector<std::string>& languages)
{
    translations_t result;
    for (const std::string& language : languages) {
        const boost::filesystem::path path = templates_dir / "translations" / (language + ".strings");
        const std::string name = path.string();
        // An operator's file, read while the daemon may still be root: never
        // through a symbolic link, and only a regular file (O_NONBLOCK keeps
        // a FIFO from blocking the apply until it is refused).
        int fd;
        do {
            fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            // Skips before result[language] is touched, so a language without a file has no key in
            // the result, while one with an empty file has an empty map.
            if (errno == ENOENT)
                continue;
            cf_throw_errno(("Cannot open file " + name + " for reading").c_str());
        }
        fd_holder_t holder(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            cf_throw_errno(("Cannot open file " + name + " for reading").c_str());
        if (!S_ISREG(st.st_mode))
            cf_throw_errno(EINVAL, ("Cannot open file " + name + " for reading: not a regular file").c_str());
        // O_NONBLOCK was wanted only for the open; the other status flags are read first so that
        // they are kept.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
            cf_throw_errno(("Cannot open file " + name + " for reading").c_str());
        auto& map = result[language];
        utils::strings_parser_t parser;
        // emplace leaves an existing key alone, so the first of two duplicates wins: "a" = "1";
        // "a" = "2"; gives "1". An entry with an empty key is dropped.
        auto insert = [&map](std::string&& key, std::string&& value) {
            if (!key.empty())
                map.emplace(std::move(key), std::move(value));
        };
        char buffer[4096];
        for (;;) {
            ssize_t got;
            do {
                got = ::read(holder.get(), buffer, sizeof buffer);
            } while (got < 0 && errno == EINTR);
            if (got < 0)
                cf_throw_errno(("Cannot read file " + name).c_str());
            if (got == 0)
                break;
            try {
                // The one parser carries its state across reads, so an entry may straddle a
                // 4096-byte boundary and error lines still count from the start of the file.
                parser.feed(buffer, buffer + got, insert);
            } catch (const utils::strings_parser_exception_t& e) {
                // Adds the file name to the position. The exception ends the whole load, and
                // languages already read are discarded with `result`.
                throw std::runtime_error("Cannot parse file " + name + ": " + e.what());
            }
        }
        // Running out of bytes is no syntax error to feed(), so an unfinished entry or comment is
        // caught here, including a last // line without a line feed.
        if (!parser.complete())
            throw std::runtime_error("Cannot parse file " + name + ": Unexpected EOF");
        cf_log_t::log(cf_log_t::Debug, "Loaded translations file ", name);
    }
    return result;
}

} // namespace qd::templates
