// Human-readable, multi-line dumps of DNS messages and records for debug
// log lines.
//
// Every value shows its symbolic name where one is known and the number
// form "15 (0xF)" otherwise; record data of known IN types is printed field
// by field, anything else as a hexdump of its wire form. Names and TXT
// strings show control bytes, bytes above 126 and the backslash as \DDD, so
// that what a server sent cannot forge log lines. Each output line
// starts with the given prefix; nested parts add a tab. The printers change
// the stream's base, case and fill flags and restore them before returning.
// Re-encoding data for a hexdump can throw FormErr (a TXT string too long
// to encode), which reaches the caller.
#pragma once

#include "dns/message.h"

#include <ostream>
#include <string>

namespace qz::dns {

std::ostream& print_number(std::ostream& os, uint64_t value);
std::ostream& print_rclass(std::ostream& os, rclass_t value);
std::ostream& print_rtype(std::ostream& os, rtype_t value);
std::ostream& print_opcode(std::ostream& os, unsigned value);
std::ostream& print_qr(std::ostream& os, unsigned value);
std::ostream& print_flags(std::ostream& os, uint16_t flags);
std::ostream& print_rcode(std::ostream& os, rcode_t value);
std::ostream& print_ocode(std::ostream& os, edns::ocode_t value);
std::ostream& print_edns_flags(std::ostream& os, uint16_t flags);
std::ostream& print_algorithm(std::ostream& os, unsigned value);
std::ostream& print_digest_type(std::ostream& os, unsigned value);
std::ostream& print_dnskey_flags(std::ostream& os, uint16_t flags);

std::ostream& hexdump(std::ostream& os, const std::vector<uint8_t>& bytes, const std::string& prefix);
std::ostream& dump_question(std::ostream& os, const question_t& question, const std::string& prefix);
std::ostream& dump_rrdata(std::ostream& os, rclass_t rclass, rtype_t type, const std::shared_ptr<rrdata_t>& data,
                          const std::string& prefix);
std::ostream& dump_rrecord(std::ostream& os, const rrecord_t& record, const std::string& prefix);
std::ostream& dump_section(std::ostream& os, const std::vector<rrecord_t>& records, const std::string& prefix);
std::ostream& dump_option(std::ostream& os, edns::ocode_t code, const std::shared_ptr<edns::option_t>& option,
                          const std::string& prefix);
std::ostream& dump_edns(std::ostream& os, const edns::record_t& record, const std::string& prefix);
std::ostream& dump_message(std::ostream& os, const message_t& message, const std::string& prefix);

std::ostream& operator<<(std::ostream& os, const message_t& message);
std::ostream& operator<<(std::ostream& os, const rrecord_t& record);

} // namespace qz::dns
