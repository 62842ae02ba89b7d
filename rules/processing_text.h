// What the text conditions of one message read: the message's text cache
// (made once per message for every text condition), the share of the loop
// their searches may still take, where they go off the loop, and the
// reading of a large message's text on the worker pool before the walk.
//
// While the reading is out, nothing on the loop touches the message or the
// cache, and the job holds both: a processing dropped meanwhile leaves it
// nothing dangling; `stop_reading` makes it stop at its next entity.
#pragma once

#include "rules/conditions/body_search.h"
#include "rules/patterns/message_text.h"
#include "workers/pool.h"

#include "rules.pb.h"

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace qd::mime {
class message_t;
}

namespace qd::rules {

class processing_text_t {
public:
    using queue_ptr = std::shared_ptr<workers::pool_t::queue_t>;
    using message_ptr = std::shared_ptr<mime::message_t>;

    processing_text_t() = default;
    processing_text_t(const processing_text_t&) = delete;
    processing_text_t& operator=(const processing_text_t&) = delete;
    ~processing_text_t() { stop_reading(); }

    const std::shared_ptr<message_text_t>& text() const noexcept { return text_; }
    std::size_t message_size() const noexcept { return message_size_; }
    void set_message_size(std::size_t size) noexcept { message_size_ = size; }

    // Where the text conditions' searches go when they do not fit the loop.
    const off_loop_t& off_loop(const queue_ptr& jobs, const message_ptr& message);
    // The decoded texts go (the message may change now, or it is done).
    void drop();

    // Called on the loop when the reading is back, with the cache it read
    // and the job's failure, if any; it holds nothing of this object.
    using reading_done_t =
        std::function<void(const std::shared_ptr<message_text_t>& text, const std::exception_ptr& failure)>;

    // True when `message`'s text is read on `jobs` before the walk of
    // `rules`; `done` follows.
    bool read_off_loop(const queue_ptr& jobs, const message_ptr& message, const qz::RuleSet& rules, unsigned depth,
                       reading_done_t done);
    // Takes the reading back: false when `text` is no longer the cache of
    // this message (the result is dropped). A failed reading leaves a
    // fresh cache behind for the conditions.
    bool take_reading(const std::shared_ptr<message_text_t>& text, const std::exception_ptr& failure);
    void stop_reading();
    // Whether the text is out on the worker (its cache is the job's).
    bool reading() const noexcept { return reading_stop_ != nullptr; }

private:
    std::shared_ptr<message_text_t> text_ = std::make_shared<message_text_t>();
    std::size_t message_size_ = 0;
    std::shared_ptr<std::atomic<bool>> reading_stop_;
    // What the text searches of this message may still take of the loop.
    loop_share_t loop_share_;
    std::optional<off_loop_t> off_loop_;
};

} // namespace qd::rules
