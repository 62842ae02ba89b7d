#include "testing/default_config.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace qd::standin {

const char default_config_text[] = R"(# The supervisor stand-in's default configuration.
log_level: LOG_LEVEL_INFO
actual_log { type: STDERR }
actual_socket: "/tmp/quild-standin/quild.sock"

# URL categories: signed databases (the demo writes a small one here).
kuv_dir: "/tmp/quild-demo/kuv"

milter_socket { socket { ip { address: "127.0.0.1" port: 17025 } } }
milter_block_unchecked: false
milter_mail_max_level: 8
milter_rule_set {
  rule {
    condition { header_match { item: "^subject:.*\\[spam\\]" } }
    action { reject { description: "Spam" } }
  }
  rule {
    condition { url_category_in_list { item: UC_ADULT_CONTENT } }
    action { reject { description: "Adult content URL" } }
  }
  rule {
    condition { header_match { item: "^x-spam-flag:\\s*yes" } }
    action { add_header { name: "X-QuilD" value: "spam" } }
  }
  rule { action { pass {} } }
}

spamd_socket { socket { ip { address: "127.0.0.1" port: 17783 } } }
spamd_rule_set {
  rule {
    condition { header_match { item: "^subject:.*\\[spam\\]" } }
    action { reject { description: "Spam" } }
  }
  rule { action { pass {} } }
}

rspamd_socket { socket { ip { address: "127.0.0.1" port: 17333 } } }
rspamd_rule_set {
  rule {
    condition { header_match { item: "^subject:.*\\[spam\\]" } }
    action { reject { description: "Spam" } }
  }
  rule { action { pass {} } }
}
)";

namespace {

class collector_t final : public google::protobuf::io::ErrorCollector {
public:
    void AddError(int line, int column, const std::string& message) override
    {
        text_ << "line " << line + 1 << ", column " << column + 1 << ": " << message << "\n";
    }
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
};

} // namespace

qz::QuilDConfig parse_config_text(const std::string& text)
{
    qz::QuilDConfig config;
    collector_t errors;
    google::protobuf::TextFormat::Parser parser;
    parser.RecordErrorsTo(&errors);
    if (!parser.ParseFromString(text, &config))
        throw std::runtime_error("bad configuration: " + errors.text());
    return config;
}

qz::QuilDConfig default_config()
{
    qz::QuilDConfig config = parse_config_text(default_config_text);
    config.mutable_run_as_user()->set_uid(::getuid());
    return config;
}

qz::QuilDConfig load_config_file(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return parse_config_text(text.str());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

} // namespace qd::standin
