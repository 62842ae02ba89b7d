// A share of the daemon's message budget for what the parts below the front
// ends hold for a message: the parsed model and the converted text of the
// rules engine, a sibling's answer while it arrives. The budget itself is
// the front ends' (net/message_budget.h); they install it here when their
// first server is made, so that these parts count into the same counter as
// the text itself. With none installed (a tool, a test of these parts
// alone) every lease is granted and nothing is counted.
//
// `resize` grows or shrinks the lease (false, leaving it as it was, when
// growing would pass the budget or one lease's share of it); the
// destructor gives it back. A lease is used on one thread at a time; the
// budget's counter is atomic.
#pragma once

#include <cstdint>
#include <memory>

class cf_budget_lease_t {
public:
    // One lease of the installed budget.
    class share_t {
    public:
        virtual ~share_t() = default;
        virtual bool resize(std::uint64_t bytes) noexcept = 0;
    };
    using make_share_t = std::unique_ptr<share_t> (*)();

    // The budget leases are taken from from now on (nullptr: none). Leases
    // made before keep what they were made with.
    static void install(make_share_t make) noexcept;

    cf_budget_lease_t();
    cf_budget_lease_t(cf_budget_lease_t&&) noexcept = default;
    cf_budget_lease_t& operator=(cf_budget_lease_t&& other) noexcept;
    ~cf_budget_lease_t() { release(); }

    bool resize(std::uint64_t bytes) noexcept;
    void release() noexcept { resize(0); }
    std::uint64_t size() const noexcept { return size_; }

private:
    std::unique_ptr<share_t> share_;
    std::uint64_t size_ = 0;
    bool broken_ = false;
};
