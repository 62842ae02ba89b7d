/*
 * Turns protobuf text into configuration objects. The embedded text, files and callers' strings
 * all go through `parse_config_text`, which either returns a complete parse or throws with the
 * positions of the errors. `default_config` then adds what depends on the machine and the run: the
 * user, the template directory and the repack key. `load_config_file` adds nothing to the
 * configuration and only puts the path in front of an error.
 */
#include "testing/default_config.h"

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <openssl/rand.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace qd::standin {

// A raw string, so backslashes reach the protobuf parser as written, and that parser removes one
// level: "\\.exe$" becomes the pattern \.exe$. The first `milter_socket` entry must stay an `ip`
// one, because `default_milter_daemon_t` puts its own port into socket 0. The rule without a
// condition closes each rule set and passes what no earlier rule settled.
const char default_config_text[] = R"(# The supervisor stand-in's default configuration.
log_level: LOG_LEVEL_INFO
actual_log { type: STDERR }
actual_socket: "/tmp/quild-standin/quild.sock"

# The demo's rbldnsd (scripts/demo) answers for the DNS block lists.
dns_resolver_conf_path: "/tmp/quild-demo/resolv.conf"
# URL categories: signed databases (the demo writes a small one here).
kuv_dir: "/tmp/quild-demo/kuv"

# Repacked attachments go into quarantine.zip, its password derived from
# the quarantine id in the report and a secret key (set at start-up from
# QD_REPACK_SECRET_KEY, else random). templates_dir defaults to the
# checkout's own template set.
report_languages { item: "en" item: "de" }
template_contacts: "Contact your mail administrator at postmaster@example.test."
repack_password { type: HMAC }

# Scan options as a supervisor sets them: a minute per message, the
# schema's nesting limits and compression ratio.
milter_scan_timeout: 60000
milter_heuristic_analysis: true
milter_packer_max_level: 8
milter_archive_max_level: 8
milter_mail_max_level: 8
milter_container_max_level: 8
milter_max_compression_ratio: 500
milter_socket { socket { ip { address: "127.0.0.1" port: 17025 } } }
# What could not be checked (a scan or nesting limit reached, a sibling
# that failed or never answered) is tempfailed: the MTA keeps the message
# and tries again, nothing is delivered unchecked.
milter_block_unchecked: true
milter_rule_set {
  rule {
    condition {
      threat_category_in_list {
        item: KE_KNOWN_VIRUS item: KE_VIRUS_MODIFICATION item: KE_UNKNOWN_VIRUS item: KE_ADWARE
        item: KE_DIALER item: KE_JOKE item: KE_RISKWARE item: KE_HACKTOOL
      }
    }
    action { reject { description: "Threat found" } }
  }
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
  rule {
    condition { src_ip_lookup: "AD@Blocked relays" }
    action { reject { description: "Client listed by MelviD" } }
  }
  rule {
    condition { src_ip_dnsxl_in_list { item { zone: "bl.test" mask: 4294967295 value: 2130706434 } } }
    action { reject { description: "Client listed" } }
  }
  rule {
    condition { url_host_dnsxl_in_list { item { zone: "dbl.test" mask: 4294967295 value: 2130706434 } } }
    action { reject { description: "URL listed" } }
  }
  # The score of the anti-spam engine ULM, normalised into 0..1.
  rule {
    condition { total_spam_score_gt: 0.9 }
    action { reject { description: "Spam score" } }
  }
  rule {
    condition { total_spam_score_gt: 0.5 }
    action { add_header { name: "X-QuilD" value: "spam score" } }
  }
  rule {
    condition { attachment_name_match { item: "\\.exe$" } }
    action { repack { description: "Executable attachments are not delivered directly." } }
  }
  rule { action { pass {} } }
}

spamd_scan_timeout: 60000
spamd_heuristic_analysis: true
spamd_packer_max_level: 8
spamd_archive_max_level: 8
spamd_mail_max_level: 8
spamd_container_max_level: 8
spamd_max_compression_ratio: 500
spamd_socket { socket { ip { address: "127.0.0.1" port: 17783 } } }
spamd_block_unchecked: true
spamd_rule_set {
  rule {
    condition { header_match { item: "^subject:.*\\[spam\\]" } }
    action { reject { description: "Spam" } }
  }
  rule {
    condition { total_spam_score_gt: 0.5 }
    action { reject { description: "Spam score" } }
  }
  rule { action { pass {} } }
}

rspamd_scan_timeout: 60000
rspamd_heuristic_analysis: true
rspamd_packer_max_level: 8
rspamd_archive_max_level: 8
rspamd_mail_max_level: 8
rspamd_container_max_level: 8
rspamd_max_compression_ratio: 500
rspamd_socket { socket { ip { address: "127.0.0.1" port: 17333 } } }
rspamd_block_unchecked: true
rspamd_rule_set {
  rule {
    condition { header_match { item: "^subject:.*\\[spam\\]" } }
    action { reject { description: "Spam" } }
  }
  rule {
    condition { total_spam_score_gt: 0.5 }
    action { reject { description: "Spam score" } }
  }
  rule { action { pass {} } }
}
)";

namespace {

// Gathers the parser's complaints so that they can go into the exception's text; without a
// collector protobuf would only log them.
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

// No key is built in: without one given, each start makes its own.
std::string random_key()
{
    unsigned char bytes[16];
    // `RAND_bytes` returns 1 only on success. After any other result the buffer must not become a
    // key, so the start fails instead.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("no random bytes for the repack key");
    static const char* hex = "0123456789abcdef";
    std::string key;
    // Each byte gives two digits, high half first: 0xa7 gives 'a' (10) and then '7', so 16 bytes
    // make a key of 32 characters. With an unsigned type both indexes stay within 0..15.
    for (unsigned char b : bytes) {
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    return key;
}

} // namespace

// The parser keeps a pointer to `errors`, so the collector is declared first and outlives it. A
// failed parse can leave `config` half filled, and the throw keeps that from reaching a caller.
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

// The user is set whatever the text says, while the template directory and the key are set only
// where the text leaves them out.
qz::QuilDConfig default_config()
{
    qz::QuilDConfig config = parse_config_text(default_config_text);
    config.mutable_run_as_user()->set_uid(::getuid());
    if (!config.has_templates_dir())
        config.set_templates_dir(QD_TEMPLATES_DIR);
    // A configuration without `repack_password` stays without one; testing for it first keeps
    // `mutable_repack_password` from creating it.
    if (config.has_repack_password() && !config.repack_password().has_secret_key()) {
        const char* key = std::getenv("QD_REPACK_SECRET_KEY");
        // An empty variable counts as unset. `random_key` runs only in that case, and then two
        // calls of `default_config` give different keys; set the variable where passwords must be
        // reproducible.
        config.mutable_repack_password()->set_secret_key(key && *key ? key : random_key());
    }
    return config;
}

qz::QuilDConfig load_config_file(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    // Copying an empty file sets the fail bit on `text`, which does not matter here: only `str()`
    // is read, and it gives an empty string to parse.
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return parse_config_text(text.str());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

} // namespace qd::standin
