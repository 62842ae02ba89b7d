// The I/O service's worker pool; see shared_pool.h.
#include "workers/shared_pool.h"

namespace qd::workers {

namespace {

class pool_service_t final : public boost::asio::io_service::service {
public:
    static boost::asio::io_service::id id;

    explicit pool_service_t(boost::asio::io_service& io_service) : service(io_service), pool(io_service) {}

    pool_t pool;

private:
    // Runs as the I/O service is torn down, so the workers are joined while the service they post
    // completions to still exists.
    void shutdown() override { pool.stop(); }
};

boost::asio::io_service::id pool_service_t::id;

} // namespace

pool_t& shared_pool(boost::asio::io_service& io_service)
{
    // Creates the service on the first call and finds the same one afterwards.
    return boost::asio::use_service<pool_service_t>(io_service).pool;
}

} // namespace qd::workers
