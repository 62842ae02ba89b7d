// A type-erased forward iterator: `iterator_t` owns one backend and
// forwards increment, comparison and dereference to it; copying clones the
// backend. Two iterators compare equal through their backends, which must
// be of the same kind.
#pragma once
#include <memory>

namespace qd::utils {

template <class V, class R>
class iterator_backend_t {
public:
    virtual ~iterator_backend_t() = default;
    virtual void increment() = 0;
    virtual bool equal(const iterator_backend_t& other) const = 0;
    virtual R dereference() const = 0;
    virtual std::unique_ptr<iterator_backend_t> clone() const = 0;
};

template <class V, class R>
class iterator_t {
public:
    using backend_t = iterator_backend_t<V, R>;
    using value_type = V;
    using reference = R;

    explicit iterator_t(std::unique_ptr<backend_t> backend) : backend_(std::move(backend)) {}
    iterator_t(const iterator_t& other) : backend_(other.backend_->clone()) {}
    iterator_t(iterator_t&&) noexcept = default;
    iterator_t& operator=(const iterator_t& other)
    {
        if (this != &other)
            backend_ = other.backend_->clone();
        return *this;
    }
    iterator_t& operator=(iterator_t&&) noexcept = default;

    iterator_t& operator++()
    {
        backend_->increment();
        return *this;
    }
    R operator*() const { return backend_->dereference(); }
    bool operator==(const iterator_t& other) const { return backend_->equal(*other.backend_); }
    bool operator!=(const iterator_t& other) const { return !(*this == other); }

private:
    std::unique_ptr<backend_t> backend_;
};

} // namespace qd::utils
