// quild-config-reference: writes the configuration reference (Markdown) on
// standard output, from a descriptor set that protoc wrote with
// --include_imports and --include_source_info. The build writes that set
// as doc/schema.desc in the build tree:
//
//   build/release/doc/quild-config-reference build/release/doc/schema.desc > doc/configuration.md
//
// Exit status: 0; 1 when the set cannot be read or does not build; 2 for
// bad usage.
#include "doc/reference.h"

#include <boost/program_options.hpp>

#include <fstream>
#include <iostream>

int main(int argc, char** argv)
{
    namespace po = boost::program_options;
    const char usage[] = "usage: quild-config-reference DESCRIPTOR_SET\n";
    po::options_description visible("Switches");
    visible.add_options()("help", "print this help and exit");
    po::options_description all;
    all.add(visible).add_options()("set", po::value<std::string>()->required());
    po::positional_options_description positional;
    positional.add("set", 1);
    po::variables_map options;
    try {
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(), options);
        if (options.count("help")) {
            std::cout << usage << "\n" << visible;
            return 0;
        }
        po::notify(options);
    } catch (const po::error& e) {
        std::cerr << "quild-config-reference: " << e.what() << "\n" << usage;
        return 2;
    }
    const std::string path = options["set"].as<std::string>();
    google::protobuf::FileDescriptorSet set;
    std::ifstream in(path, std::ios::binary);
    if (!in || !set.ParseFromIstream(&in)) {
        std::cerr << "quild-config-reference: cannot read " << path << "\n";
        return 1;
    }
    try {
        std::cout << qd::doc::config_reference(set);
    } catch (const std::exception& e) {
        std::cerr << "quild-config-reference: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
