// An ordered list of the indexes 0..n-1 from which elements are deleted,
// addressed by position in the list as it is now.
//
// The reduction walks a rule set front to back and deletes at the position
// it stands on; erasing from a vector there would make one walk quadratic.
// This list is singly linked over the indexes and remembers the last
// position it resolved, so the walk's own pattern (the same position again,
// or the next one) costs O(1); any other position is found by walking from
// the front.
#pragma once

#include <boost/container/small_vector.hpp>

#include <cstddef>

namespace qd::rules {

class position_list_t {
public:
    position_list_t() = default;
    explicit position_list_t(std::size_t size);

    std::size_t size() const noexcept { return size_; }
    // The index at `position`, or -1 past the end (or for a negative one).
    int at(int position);
    // Deletes the element at `position`; nothing past the end.
    void erase(int position);
    // Deletes every element from `position` on.
    void truncate(int position);

    template <class F>
    void for_each(F&& f) const
    {
        for (int i = head_; i >= 0; i = next_[static_cast<std::size_t>(i)])
            f(i);
    }

private:
    // Moves the cursor onto `position`; false past the end.
    bool seek(int position);

    // A usual rule set's rules, or a rule's conditions, fit in place.
    boost::container::small_vector<int, 8> next_;
    int head_ = -1;
    std::size_t size_ = 0;
    // The cursor: the element at `position_` and the one before it (-1 at
    // the front).
    int position_ = 0;
    int node_ = -1;
    int previous_ = -1;
};

} // namespace qd::rules
