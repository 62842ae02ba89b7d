// The query ids in use on one socket or connection: a bitmap of the whole
// 16-bit range (8 KiB, made at the first id taken), so that finding a free
// id costs a bounded amount of work however many queries wait, and a full
// range is told at once instead of searched for ever.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qz::dns::client {

class query_ids_t {
public:
    static constexpr std::size_t range = 65536;

    bool taken(uint16_t id) const;
    // Takes `wanted` when it is free, else a random free id; none when every
    // id is taken.
    std::optional<uint16_t> take(uint16_t wanted);
    void release(uint16_t id);
    std::size_t size() const { return count_; }

private:
    void mark(uint16_t id);

    std::vector<uint64_t> words_;
    std::size_t count_ = 0;
};

// Gives `query` an id of `ids` (its own when free) and true; with every id
// taken, posts EAGAIN to `handler` on `io` and gives false, so that the
// next server is asked.
template <typename Io, typename Query, typename Handler>
bool take_query_id(query_ids_t& ids, Io& io, const Query& query, const Handler& handler)
{
    const std::optional<uint16_t> id = ids.take(query->id());
    if (!id) {
        boost::asio::post(io, [query, handler] {
            handler(query, boost::system::error_code(EAGAIN, boost::system::system_category()));
        });
        return false;
    }
    query->set_id(*id);
    return true;
}

} // namespace qz::dns::client
