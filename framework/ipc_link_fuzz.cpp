// libFuzzer target for the framed IPC link as the supervisor's and the
// siblings' bytes reach it: the input is written to the far end of a real
// socket pair and read by a link until end of input; every frame is parsed
// as the supervisor's message (partially, then checked, as the daemon does).
// Seeds in framework/fuzz/ipc_link/.
#include "framework/fuzz_peer.h"
#include "framework/fuzz_quiet_log.h"
#include "framework/ipc_link.h"

#include "korad_quild_ipc.pb.h"

#include <cstdint>
#include <memory>

namespace {

class link_t final : public cf_ipc_link_t, public std::enable_shared_from_this<link_t> {
public:
    explicit link_t(std::shared_ptr<socket_type> socket) : cf_ipc_link_t(16 * 1024) { socket_ = std::move(socket); }
    void start() { start_read(); }
    bool ended = false;
    std::size_t frames = 0;

private:
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override
    {
        ++frames;
        qz::Korad2QuilDMessage message;
        if (message.ParsePartialFromZeroCopyStream(&input) && message.IsInitialized())
            (void)message.ShortDebugString();
    }
    void on_error(const boost::system::error_code&) override
    {
        ended = true;
        close();
    }
    std::shared_ptr<cf_ipc_link_t> keep_alive() override { return shared_from_this(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qd::fuzz::quiet_log_once();
    if (size > qd::fuzz::max_fed_size)
        return 0;
    boost::asio::io_service io;
    qd::fuzz::fed_pair_t pair(io, data, size);
    auto link = std::make_shared<link_t>(pair.ours);
    link->start();
    qd::fuzz::run_until(io, [&] { return link->ended; });
    return 0;
}
