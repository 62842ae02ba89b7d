// quild-client: submits one message file with a rule set to the daemon's
// native socket and prints the verdict and the report.
//
//   quild-client --socket PATH --rules RULES.txt --message MAIL.eml [options]
//
// The rule set is a text-format qz.RuleSet. Exit status: 0 for READY, 1 for
// ALARM, 2 for a usage, file or connection failure.
#include "frontends/native/client_tool.h"

#include "framework/exception_text.h"
#include "framework/fd.h"

#include <boost/program_options.hpp>

#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace po = boost::program_options;
using namespace qd::client::tool;

namespace {

// Reads a whole file ("-" for standard input) of at most `limit` bytes.
std::string read_file(const std::string& path, std::uint64_t limit)
{
    // Declared before the pointer and at function scope, so the stream that `in` may point to
    // lives until the last read.
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        file.open(path, std::ios::binary);
        if (!file)
            throw std::runtime_error("cannot open " + path);
        in = &file;
    }
    std::string text;
    char buffer[65536];
    // A read that ends short of a full buffer sets failbit although it delivered bytes, so
    // gcount() has to be asked as well or the tail would be lost. A file of 70000 bytes gives
    // 65536, then 4464 on a failed read, then 0, which ends the loop.
    while (in->read(buffer, sizeof buffer) || in->gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in->gcount()));
        // Checked per block because a pipe has no size to ask for beforehand. Text of exactly
        // `limit` bytes passes, and no more than one block beyond the limit is ever held.
        if (text.size() > limit)
            throw std::runtime_error(path + ": larger than " + std::to_string(limit) + " bytes");
    }
    // The end of the file also sets failbit, so only bad() tells a real read error from a normal
    // end.
    if (in->bad())
        throw std::runtime_error("cannot read " + path);
    return text;
}

template <typename T>
void take(const po::variables_map& vm, const char* name, boost::optional<T>& to)
{
    // An option that was not given leaves `to` unset, which keeps "not given" apart from a given
    // 0. T must be exactly the type the option was declared with, or as<T>() throws.
    if (vm.count(name))
        to = vm[name].as<T>();
}

} // namespace

// Options are parsed and both files are read before the socket is opened, so a usage or file error
// ends the run without contacting the daemon. Failures arrive as exceptions at the two handlers
// below, which turn them into status 2.
int main(int argc, char** argv)
{
    // Without this, writing to a connection the daemon has closed would kill the process by
    // signal. Ignored, the write fails with EPIPE and the program can still choose its exit
    // status.
    std::signal(SIGPIPE, SIG_IGN);
    po::options_description options("quild-client options");
    // clang-format off
    options.add_options()
        ("help,h", "this text")
        ("socket,s", po::value<std::string>()->required(), "the daemon's native local socket")
        ("rules,r", po::value<std::string>()->required(), "text-format qz.RuleSet file")
        ("message,m", po::value<std::string>()->required(), "message file, - for standard input")
        ("output,o", po::value<std::string>(), "write the changed message here (when it changed)")
        ("serial", po::value<std::uint32_t>()->default_value(1), "request serial")
        ("client-address", po::value<std::string>(), "address of the SMTP client")
        ("client-port", po::value<std::uint32_t>()->default_value(25), "port of the SMTP client")
        ("helo", po::value<std::string>(), "HELO name")
        ("from,f", po::value<std::string>(), "envelope sender")
        ("rcpt,t", po::value<std::vector<std::string>>()->composing(), "envelope recipient (repeatable)")
        ("block-unchecked", po::bool_switch(), "answer a failed processing with ALARM")
        ("scan-timeout", po::value<std::uint32_t>(), "scan time limit, milliseconds")
        ("heuristic-analysis", po::value<bool>(), "heuristic analysis (0 or 1)")
        ("packer-max-level", po::value<std::uint32_t>(), "scan option")
        ("archive-max-level", po::value<std::uint32_t>(), "scan option")
        ("mail-max-level", po::value<std::uint32_t>(), "scan option")
        ("container-max-level", po::value<std::uint32_t>(), "scan option")
        ("max-compression-ratio", po::value<std::uint32_t>(), "scan option")
        ("chunk-size", po::value<std::size_t>()->default_value(default_chunk_size),
         "bytes of message text per frame");
    // clang-format on
    try {
        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, options), vm);
        // Has to come before notify(), which throws when a required option is missing: `--help`
        // alone would otherwise end as a usage error.
        if (vm.count("help")) {
            std::cout << options << "\n";
            return 0;
        }
        po::notify(vm);

        request_t request;
        request.serial = vm["serial"].as<std::uint32_t>();
        request.rule_set = parse_rule_set(read_file(vm["rules"].as<std::string>(), max_message_size));
        request.message = read_file(vm["message"].as<std::string>(), max_message_size);
        // The address alone decides whether a client socket is sent. The port has a default and so
        // is always present in the map; given without an address it has no effect.
        if (vm.count("client-address")) {
            qz::IPSocket socket;
            socket.set_address(vm["client-address"].as<std::string>());
            socket.set_port(vm["client-port"].as<std::uint32_t>());
            request.client_address = socket;
        }
        take(vm, "helo", request.helo);
        take(vm, "from", request.mail_from);
        if (vm.count("rcpt"))
            request.rcpt_to = vm["rcpt"].as<std::vector<std::string>>();
        // A bool_switch option holds false when it is absent, so no count() test is needed before
        // as<bool>().
        request.block_unchecked = vm["block-unchecked"].as<bool>();
        take(vm, "scan-timeout", request.scan_timeout_ms);
        take(vm, "heuristic-analysis", request.heuristic_analysis);
        take(vm, "packer-max-level", request.packer_max_level);
        take(vm, "archive-max-level", request.archive_max_level);
        take(vm, "mail-max-level", request.mail_max_level);
        take(vm, "container-max-level", request.container_max_level);
        take(vm, "max-compression-ratio", request.max_compression_ratio);
        request.chunk_size = vm["chunk-size"].as<std::size_t>();

        fd_holder_t fd(connect_local(vm["socket"].as<std::string>()));
        for (const auto& frame : build_frames(request))
            send_frame(fd.get(), frame);
        const qd::ServerMessage reply = receive_reply(fd.get(), request.serial);
        std::cout << format_reply(reply);
        // When the reply carries no data the output file is neither created nor truncated, and an
        // existing one keeps its content.
        if (vm.count("output") && reply.has_data()) {
            std::ofstream out(vm["output"].as<std::string>(), std::ios::binary | std::ios::trunc);
            out << reply.data();
            // Forces buffered bytes out while an error can still be seen; a failure in the
            // stream's destructor, such as on a full disk, would go unnoticed.
            if (!out.flush())
                throw std::runtime_error("cannot write " + vm["output"].as<std::string>());
        }
        // Reached only after the output has been written, so a failed write gives status 2 even
        // though the verdict is already printed.
        return exit_status(reply);
    } catch (const po::error& e) {
        // po::error derives from std::exception, so its handler must stay first for the option
        // list to be printed with usage errors.
        std::cerr << "quild-client: " << e.what() << "\n" << options << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "quild-client: " << exception_text(e) << "\n";
        return 2;
    }
}
