// Position-addressed deletions over a linked list; see position_list.h.
#include "rules/position_list.h"

namespace qd::rules {

position_list_t::position_list_t(std::size_t size) : next_(size), size_(size)
{
    // Each index links to its successor and -1 ends the chain, so size 3 gives 1, 2, -1.
    for (std::size_t i = 0; i < size; ++i)
        next_[i] = i + 1 < size ? static_cast<int>(i + 1) : -1;
    head_ = size > 0 ? 0 : -1;
    node_ = head_;
}

bool position_list_t::seek(int position)
{
    if (position < 0 || static_cast<std::size_t>(position) >= size_)
        return false;
    // Links lead only forward, so an earlier position has to restart from the head.
    if (position < position_ || node_ < 0) {
        position_ = 0;
        node_ = head_;
        previous_ = -1;
    }
    while (position_ < position) {
        previous_ = node_;
        node_ = next_[static_cast<std::size_t>(node_)];
        ++position_;
    }
    return true;
}

int position_list_t::at(int position) { return seek(position) ? node_ : -1; }

void position_list_t::erase(int position)
{
    if (!seek(position))
        return;
    const int following = next_[static_cast<std::size_t>(node_)];
    if (previous_ < 0)
        head_ = following;
    else
        next_[static_cast<std::size_t>(previous_)] = following;
    // The follower takes over the vacated position, so position_ and previous_ stay valid: erasing
    // position 1 of 0, 1, 2 makes at(1) return 2.
    node_ = following;
    --size_;
}

void position_list_t::truncate(int position)
{
    if (position <= 0) {
        head_ = -1;
        size_ = 0;
        position_ = 0;
        node_ = -1;
        previous_ = -1;
        return;
    }
    // Since position is at least 1 here, a successful seek leaves previous_ on a real element.
    if (!seek(position))
        return;
    // The element before `position` becomes the last one.
    next_[static_cast<std::size_t>(previous_)] = -1;
    size_ = static_cast<std::size_t>(position);
    // The cursor now stands past the end, so the next successful seek restarts from head_.
    node_ = -1;
}

} // namespace qd::rules
