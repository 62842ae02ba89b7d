// The milter protocol's codes by name: the command bytes an MTA sends, the
// reply and modification bytes a filter answers with, the connection
// families of CONNECT, and the version and protocol step flags of the
// negotiation.
//
// Each constant is the byte that goes on the wire; the comment gives the
// protocol's own name for it, as MTAs and their logs spell it.
#pragma once

#include <cstdint>

namespace qd::milter {

// Commands, from the MTA.
namespace command {
constexpr char abort = 'A';    // SMFIC_ABORT
constexpr char body = 'B';     // SMFIC_BODY
constexpr char connect = 'C';  // SMFIC_CONNECT
constexpr char macro = 'D';    // SMFIC_MACRO
constexpr char body_eob = 'E'; // SMFIC_BODYEOB
constexpr char helo = 'H';     // SMFIC_HELO
constexpr char quit_nc = 'K';  // SMFIC_QUIT_NC
constexpr char header = 'L';   // SMFIC_HEADER
constexpr char mail = 'M';     // SMFIC_MAIL
constexpr char eoh = 'N';      // SMFIC_EOH
constexpr char optneg = 'O';   // SMFIC_OPTNEG
constexpr char quit = 'Q';     // SMFIC_QUIT
constexpr char rcpt = 'R';     // SMFIC_RCPT
constexpr char data = 'T';     // SMFIC_DATA
constexpr char unknown = 'U';  // SMFIC_UNKNOWN
} // namespace command

// Replies and modifications, from the filter.
namespace reply {
constexpr char add_rcpt = '+';     // SMFIR_ADDRCPT
constexpr char del_rcpt = '-';     // SMFIR_DELRCPT
constexpr char add_rcpt_par = '2'; // SMFIR_ADDRCPT_PAR
constexpr char shutdown = '4';     // SMFIR_SHUTDOWN
constexpr char accept = 'a';       // SMFIR_ACCEPT
constexpr char repl_body = 'b';    // SMFIR_REPLBODY
constexpr char continue_ = 'c';    // SMFIR_CONTINUE
constexpr char discard = 'd';      // SMFIR_DISCARD
constexpr char chg_from = 'e';     // SMFIR_CHGFROM
constexpr char conn_fail = 'f';    // SMFIR_CONN_FAIL
constexpr char add_header = 'h';   // SMFIR_ADDHEADER
constexpr char ins_header = 'i';   // SMFIR_INSHEADER
constexpr char set_symlist = 'l';  // SMFIR_SETSYMLIST
constexpr char chg_header = 'm';   // SMFIR_CHGHEADER
constexpr char progress = 'p';     // SMFIR_PROGRESS
constexpr char quarantine = 'q';   // SMFIR_QUARANTINE
constexpr char reject = 'r';       // SMFIR_REJECT
constexpr char skip = 's';         // SMFIR_SKIP
constexpr char tempfail = 't';     // SMFIR_TEMPFAIL
constexpr char reply_code = 'y';   // SMFIR_REPLYCODE
} // namespace reply

// The peer's family in CONNECT.
namespace family {
constexpr char inet = '4';    // SMFIA_INET
constexpr char inet6 = '6';   // SMFIA_INET6
constexpr char local = 'L';   // SMFIA_UNIX
constexpr char unknown = 'U'; // SMFIA_UNKNOWN
} // namespace family

// Protocol step flags (SMFIP_*) offered in the negotiation reply. None set:
// the MTA sends every command and waits for a reply to each.
namespace protocol_flags {
constexpr std::uint32_t every_step = 0;
} // namespace protocol_flags

// The version offered in the negotiation reply (SMFI_VERSION).
constexpr std::uint32_t offered_version = 2;

} // namespace qd::milter
