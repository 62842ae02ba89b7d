// A share of the daemon's message budget for what the parts below the front
// ends hold for a message: the parsed model and the converted text of the
// rules engine, a sibling's answer while it arrives. The budget itself is
// the front ends' (net/message_budget.h); they install it here when their
// first server is made, so that these parts count into the same counter as
// the text itself. With none installed (a tool, a test of these parts
// alone) every lease is granted and nothing is counted.
//
// A lease is taken from the installed budget, counting against a share of
// its own, or from an account (`account_t`: a front end's connection),
// counting with every other lease of that account against the account's
// one share: what one connection's message holds in the front end and
// below it is bounded together.
//
// `resize` grows or shrinks the lease (false, leaving it as it was, when
// growing would pass the budget or the share it counts against); the
// destructor gives it back. A lease is used on one thread at a time; the
// budget's counters are atomic. Its share is made when it first grows (or
// is asked for the budget's figures), from what the lease was made with:
// a lease that never holds a byte costs no share.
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
        // The budget's limit, what all of its leases hold now, and the most
        // the share this lease counts against may hold (for the logs; 0
        // where a budget does not tell).
        virtual std::uint64_t budget_limit() const noexcept { return 0; }
        virtual std::uint64_t budget_in_use() const noexcept { return 0; }
        virtual std::uint64_t share_cap() const noexcept { return 0; }
    };
    using make_share_t = std::unique_ptr<share_t> (*)();

    // One holder's share of the budget, for every lease made from it.
    class account_t {
    public:
        virtual ~account_t() = default;
        virtual std::unique_ptr<share_t> make_share() = 0;
    };

    // While one lives on a thread, the leases made there without an account
    // are made from `account` rather than from the installed budget: a
    // processing sets its connection's around what its conditions start, so
    // that the sibling answers they lease count against that connection's
    // share too. Scopes nest.
    class account_scope_t {
    public:
        explicit account_scope_t(std::shared_ptr<account_t> account) noexcept;
        ~account_scope_t();
        account_scope_t(const account_scope_t&) = delete;
        account_scope_t& operator=(const account_scope_t&) = delete;

    private:
        std::shared_ptr<account_t> previous_;
    };

    // The budget leases are taken from from now on (nullptr: none). Leases
    // made before keep what they were made with.
    static void install(make_share_t make) noexcept;

    cf_budget_lease_t();
    // From `account`; without one, from the account in scope on this
    // thread, else from the installed budget.
    explicit cf_budget_lease_t(const std::shared_ptr<account_t>& account);
    cf_budget_lease_t(cf_budget_lease_t&& other) noexcept;
    cf_budget_lease_t& operator=(cf_budget_lease_t&& other) noexcept;
    ~cf_budget_lease_t() { release(); }

    bool resize(std::uint64_t bytes) noexcept;
    // Grows the lease by `bytes` (false, as it was, on overflow or refusal).
    bool grow(std::uint64_t bytes) noexcept { return bytes <= UINT64_MAX - size_ && resize(size_ + bytes); }
    void release() noexcept { resize(0); }
    std::uint64_t size() const noexcept { return size_; }
    // As share_t's; 0 without a budget.
    std::uint64_t budget_limit() const noexcept { return share() ? share_->budget_limit() : 0; }
    std::uint64_t budget_in_use() const noexcept { return share() ? share_->budget_in_use() : 0; }
    std::uint64_t share_cap() const noexcept { return share() ? share_->share_cap() : 0; }

private:
    // The share, made at the first call; null without a budget, or when
    // there was no memory for it (the lease is broken).
    share_t* share() const noexcept;

    mutable std::unique_ptr<share_t> share_;
    // Until the share is made: the account the lease was made from, else
    // the budget installed then (null: none).
    mutable std::shared_ptr<account_t> account_;
    mutable make_share_t make_ = nullptr;
    std::uint64_t size_ = 0;
    mutable bool broken_ = false;
};
