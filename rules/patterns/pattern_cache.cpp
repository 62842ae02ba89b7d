// Bounded cache of compiled patterns; see pattern_cache.h.
#include "rules/patterns/pattern_cache.h"

#include "rules/patterns/text_patterns.h"

#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace qd::rules {

namespace {

// A least-recently-used cache over two structures that must change together under mutex_: order_
// holds the entries, the most recently used at the front, and index_ maps each key to its list
// node.
class cache_t {
public:
    template <class Compile>
    std::shared_ptr<const void> get(char kind, const std::string& pattern, Compile&& compile)
    {
        // The kind leads the key, so one text used as both kinds gets two entries: "foo" is kept
        // as "tfoo" and "afoo".
        std::string key;
        key.reserve(pattern.size() + 1);
        key.push_back(kind);
        key.append(pattern);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = index_.find(key);
            if (it != index_.end()) {
                // Splicing relinks the node without copying it, so the iterator held in index_
                // stays valid.
                order_.splice(order_.begin(), order_, it->second);
                return it->second->second;
            }
        }
        // Compiled outside the lock; a compile error throws past the cache.
        std::shared_ptr<const void> compiled = compile();
        std::lock_guard<std::mutex> lock(mutex_);
        // Another thread may have added the same key while the lock was released. Its object is
        // returned and this one dropped, so callers share one object and the key is neither listed
        // nor counted twice.
        auto it = index_.find(key);
        if (it != index_.end())
            return it->second->second;
        bytes_ += key.size();
        order_.emplace_front(key, compiled);
        index_.emplace(std::move(key), order_.begin());
        // A key larger than the byte limit evicts even itself, yet the caller still gets its
        // pattern through the local pointer.
        while (!order_.empty() && (index_.size() > pattern_cache_max_entries || bytes_ > pattern_cache_max_bytes)) {
            bytes_ -= order_.back().first.size();
            // The key is read from the list node, so the index entry goes before the node does.
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        return compiled;
    }

    std::size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return index_.size();
    }

private:
    using entry_t = std::pair<std::string, std::shared_ptr<const void>>;
    std::mutex mutex_;
    std::list<entry_t> order_;
    std::unordered_map<std::string, std::list<entry_t>::iterator> index_;
    // Sum of the key sizes, kind character included; the size of the compiled objects is not
    // counted.
    std::size_t bytes_ = 0;
};

cache_t& cache()
{
    static cache_t instance;
    return instance;
}

} // namespace

std::shared_ptr<const boost::u32regex> cached_text_pattern(const std::string& pattern)
{
    auto compiled = cache().get('t', pattern, [&] {
        return std::shared_ptr<const void>(std::make_shared<const boost::u32regex>(compile_text_pattern(pattern)));
    });
    // The cast relies on kind 't' being stored only here, with this type.
    return std::static_pointer_cast<const boost::u32regex>(compiled);
}

bool text_pattern_compiles(const std::string& pattern)
{
    try {
        cached_text_pattern(pattern);
        return true;
    } catch (...) {
        return false;
    }
}

std::shared_ptr<const boost::regex> cached_address_pattern(const std::string& pattern)
{
    auto compiled = cache().get('a', pattern, [&] {
        // Checked only on a miss; a pattern over the limit throws, so it never gets an entry.
        if (pattern.size() > max_pattern_size)
            throw boost::regex_error(boost::regex_constants::error_complexity);
        return std::shared_ptr<const void>(std::make_shared<const boost::regex>(
            pattern, boost::regex_constants::perl | boost::regex_constants::icase));
    });
    return std::static_pointer_cast<const boost::regex>(compiled);
}

bool address_pattern_compiles(const std::string& pattern)
{
    try {
        cached_address_pattern(pattern);
        return true;
    } catch (...) {
        return false;
    }
}

std::size_t pattern_cache_size() { return cache().size(); }

} // namespace qd::rules
