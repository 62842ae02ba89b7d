// The process entry: standalone command line without COM_TAVRI_MONITOR,
// otherwise the root object on the inherited socket to KoraD. Every way
// out goes through `exit_with_status`, except the standalone endings.
#include "core/inventory.h"
#include "framework/error.h"
#include "framework/process.h"
#include "framework/stream_log.h"
#include "framework/version.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    open_standard_descriptors();
    raise_descriptor_limit();
    install_terminate_handler();
    install_protobuf_log_handler();
    install_stream_log();
    const char* monitor = std::getenv(qd::monitor_variable);
    int status = qz::EC_OK;
    try {
        if (monitor == nullptr)
            run_standalone(qd::program_name, qd::version, argc, argv);
        const int fd = parse_monitor_fd(monitor);
        close_inherited_descriptors(fd);
        set_close_on_exec(fd);
        qd::inventory_t inventory(fd);
        inventory.run();
    } catch (qz::ErrorCode code) {
        status = code;
    } catch (const std::exception& e) {
        status = report_exception(e);
    }
    exit_with_status(status);
}
