// Sets of digests compare vectors with memcmp; GCC 12 warns about a bound
// it cannot prove there (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
#include "kuv/url/url.h"

#include "kuv/crypto/digest.h"

#include <atomic>

namespace kuv {

namespace {

// URL objects are made on the engine's thread and in tests on the main
// thread too; the counter skips 0 when it wraps.
uint32_t next_serial()
{
    static std::atomic<uint32_t> counter{0};
    // Takes the result of the increment itself; reading the counter again could give two threads
    // the same serial.
    uint32_t serial = ++counter;
    if (serial == 0)
        serial = ++counter;
    return serial;
}

} // namespace

url_t::url_t(parsed_url_t url) : serial_(next_serial()), url_(std::move(url)) {}

std::shared_ptr<url_t> url_t::create(const std::string& text)
{
    // The constructor is private, out of reach of std::make_shared, hence the plain new.
    return std::shared_ptr<url_t>(new url_t(parsed_url_t(text)));
}

std::shared_ptr<url_t> url_t::create(const parsed_url_t& url) { return std::shared_ptr<url_t>(new url_t(url)); }

std::shared_ptr<url_t> url_t::create(std::string scheme, std::string user, std::string password, std::string host,
                                     std::string path, url_params_t params, std::string fragment, uint16_t port)
{
    return std::shared_ptr<url_t>(
        new url_t(parsed_url_t(std::move(scheme), std::move(user), std::move(password), std::move(host),
                               std::move(path), std::move(params), std::move(fragment), port)));
}

uint32_t url_t::domain_levels()
{
    // 0xFFFFFFFF marks "not counted yet", since 0 is the valid answer for an empty host.
    if (levels_ == 0xFFFFFFFFu) {
        const std::string& host = url_.host();
        uint32_t dots = 0;
        for (char c : host)
            dots += c == '.';
        levels_ = host.empty() ? 0 : dots + 1;
    }
    return levels_;
}

const url_t::digest_t& url_t::hash(uint32_t level, uint32_t path_length)
{
    const std::string& path = url_.path();
    if (path_length > path.size())
        path_length = uint32_t(path.size());
    // Both arguments are cut before the lookup, so oversized requests share the entry of the full
    // host or path.
    if (level > domain_levels())
        level = domain_levels();
    // Creates an empty entry on first use; an MD5 digest has 16 bytes, so empty means not
    // computed. Map nodes do not move, so the returned reference holds until reset.
    digest_t& key = domain_keys_[level][path_length];
    if (!key.empty())
        return key;

    const std::string& host = url_.host();
    size_t begin = host.size(); // empty suffix
    if (!host.empty() && level != 0) {
        begin = 0; // the whole host unless the level-th full stop is found
        uint32_t seen = 0;
        // Walks from the right. For "a.b.c" and level 2 the full stops at 3 and 1 are counted,
        // begin becomes 2 and "b.c" is hashed. Index 0 is not examined, so a leading full stop
        // separates nothing.
        for (size_t i = host.size() - 1; i >= 1; --i) {
            if (host[i] == '.' && ++seen == level) {
                begin = i + 1;
                break;
            }
        }
    }
    md5_context_t ctx;
    ctx.update(host.data() + begin, host.size() - begin);
    ctx.update(path.data(), path_length);
    key = ctx.digest();
    return key;
}

const url_t::digest_t& url_t::ip_hash(const std::shared_ptr<ip_t>& address, uint32_t path_length)
{
    const std::string& path = url_.path();
    if (path_length > path.size())
        path_length = uint32_t(path.size());
    // Keyed by object, not by address value. The key shares ownership, so the pointer cannot be
    // reused while its entry exists. A null address hashes the path alone.
    digest_t& key = address_keys_[address][path_length];
    if (!key.empty())
        return key;
    md5_context_t ctx;
    if (address)
        ctx.update(address->bytes());
    ctx.update(path.data(), path_length);
    key = ctx.digest();
    return key;
}

const std::set<url_t::digest_t>& url_t::param_hashes()
{
    const auto& params = url_.params();
    // Equal sizes mean the set is complete, or that there are no parameters. Repeated parameters
    // collapse into one digest, so their set is rebuilt on a later call, with equal contents.
    if (param_hashes_.size() == params.size())
        return param_hashes_;
    param_hashes_.clear();
    for (const auto& [k, v] : params) {
        md5_context_t ctx;
        ctx.update(k);
        if (!v.empty()) {
            ctx.update("=", 1);
            ctx.update(v);
        }
        param_hashes_.insert(ctx.digest());
    }
    return param_hashes_;
}

// References from hash and ip_hash end here. The serial, the addresses and the label count stay,
// as the host does not change.
void url_t::reset()
{
    domain_keys_.clear();
    address_keys_.clear();
    param_hashes_.clear();
    url_.clear_cache();
}

} // namespace kuv
