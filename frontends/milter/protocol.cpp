#include "frontends/milter/protocol.h"

#include "frontends/milter/codes.h"

#include "framework/error.h"
#include "framework/exception_text.h"
#include "framework/log.h"

#include <algorithm>
#include <cstring>

namespace qd::milter {

namespace {

[[noreturn]] void fail(const char* context)
{
    throw boost::system::system_error(qz::make_error_code(qz::EC_PROTOCOL_VIOLATION), context);
}

// Where the grammar wants text (header and macro names, the CONNECT host
// name and address), bytes above 127 are refused. One pass over the run,
// no branch a byte.
bool is_text(const char* data, std::size_t size) noexcept
{
    unsigned char high = 0;
    for (std::size_t i = 0; i < size; ++i)
        high |= static_cast<unsigned char>(data[i]);
    return high < 128;
}

bool is_macro_code(unsigned char c)
{
    switch (c) {
    case command::abort:
    case command::body:
    case command::connect:
    case command::macro:
    case command::body_eob:
    case command::helo:
    case command::quit_nc:
    case command::header:
    case command::mail:
    case command::eoh:
    case command::optneg:
    case command::quit:
    case command::rcpt:
    case command::data:
    // Postfix sends the macros of an unknown SMTP command under 'U' when
    // milter_unknown_command_macros names any.
    case command::unknown:
        return true;
    default:
        return false;
    }
}

// One outer pair of angle brackets taken off an address.
std::string_view without_brackets(std::string_view address) noexcept
{
    if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
        return address.substr(1, address.size() - 2);
    return address;
}

std::uint32_t be32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

} // namespace

protocol_t::protocol_t(delegate_t& delegate, std::uint32_t max_frame_size)
    : delegate_(delegate), max_frame_size_(max_frame_size)
{
    reset();
}

void protocol_t::reset()
{
    state_ = state_t::length;
    length_have_ = 0;
    count_ = 0;
}

void protocol_t::parse(const char* data, std::size_t size)
{
    if (failed_)
        return;
    try {
        while (size > 0) {
            std::size_t used = take_whole_frame(data, size);
            if (used == 0)
                used = step(data, size);
            data += used;
            size -= used;
        }
    } catch (const std::exception& e) {
        failed_ = true;
        try {
            log_failure(e);
            delegate_.error(qz::make_error_code(exception_to_code(&e)));
        } catch (const std::exception& inner) {
            log_failure(inner);
        }
    }
}

void protocol_t::log_failure(const std::exception& e) const
{
    const std::string text = std::string("Milter protocol parser error: ") + exception_text(e);
    if (error_log_)
        error_log_(text);
    else
        cf_log_t::log(cf_log_t::Error, text);
}

// Consumes at least one byte; fails at once when it was the frame's last
// and the field it belongs to is not complete.
std::size_t protocol_t::step(const char* data, std::size_t size)
{
    const std::size_t used = step_once(data, size);
    if (count_ == 0 && state_ != state_t::length && state_ != state_t::command)
        fail("bad command size");
    return used;
}

std::size_t protocol_t::step_once(const char* data, std::size_t size)
{
    const auto c = static_cast<unsigned char>(*data);
    switch (state_) {
    case state_t::length:
        parse_length(c);
        return 1;
    case state_t::command:
        parse_command(c);
        return 1;
    default:
        break;
    }
    // Inside a payload: the grammar wants another byte, and the frame has
    // none left. The byte belongs to the next frame.
    if (count_ == 0)
        fail("bad command size");
    switch (state_) {
    case state_t::counted:
        return parse_counted(data, size);
    case state_t::optneg_rest:
        return parse_optneg_rest(size);
    default:
        break;
    }
    // A NUL-ended string's bytes are taken as a run: what reaches the
    // switch in its states is the NUL that ends it.
    if (const std::size_t run = take_text_run(data, size); run > 0)
        return run;
    --count_;
    switch (state_) {
    case state_t::connect_host:
        end_connect_host();
        break;
    case state_t::connect_family:
        parse_connect_family(c);
        break;
    case state_t::connect_port:
        parse_connect_port(c);
        break;
    case state_t::connect_address:
        end_connect_address();
        break;
    case state_t::macro_code:
        parse_macro_code(c);
        break;
    case state_t::macro_name:
        end_macro_name();
        break;
    case state_t::macro_value:
        end_macro_value();
        break;
    case state_t::header_name:
        end_header_name();
        break;
    case state_t::header_value:
        end_header_value();
        break;
    case state_t::mail_address:
        end_mail_address();
        break;
    case state_t::mail_argument:
        end_mail_argument();
        break;
    case state_t::optneg:
        parse_optneg(c);
        break;
    default:
        fail("bad data");
    }
    return 1;
}

void protocol_t::parse_length(unsigned char c)
{
    length_bytes_[length_have_++] = c;
    if (length_have_ < 4)
        return;
    length_have_ = 0;
    const std::uint32_t length = be32(reinterpret_cast<const char*>(length_bytes_));
    if (length == 0)
        fail("command size: bad command size");
    // Checked before anything is collected: the length sizes every field.
    if (length > max_frame_size_)
        fail("command size: command too large");
    count_ = length - 1;
    state_ = state_t::command;
}

void protocol_t::parse_command(unsigned char c)
{
    if (c < 'A' || c > 'Z')
        fail("bad data");
    command_ = static_cast<char>(c);
    switch (c) {
    case command::abort:
        if (count_ != 0)
            fail("abort command: unexpected size");
        end_frame();
        delegate_.abort();
        return;
    case command::quit_nc:
        if (count_ != 0)
            fail("quit_nc command: unexpected size");
        end_frame();
        delegate_.quit_nc();
        return;
    case command::eoh:
        if (count_ != 0)
            fail("eoh command: unexpected size");
        end_frame();
        delegate_.eoh();
        return;
    case command::quit:
        if (count_ != 0)
            fail("quit command: unexpected size");
        end_frame();
        delegate_.quit();
        return;
    case command::data:
        if (count_ != 0)
            fail("data command: unexpected size");
        end_frame();
        delegate_.data();
        return;
    case command::connect:
        scratch_.clear();
        state_ = state_t::connect_host;
        return;
    case command::macro:
        state_ = state_t::macro_code;
        return;
    case command::header:
        field_.first.clear();
        field_.second.clear();
        state_ = state_t::header_name;
        return;
    case command::mail:
    case command::rcpt:
        scratch_.clear();
        state_ = state_t::mail_address;
        return;
    case command::optneg:
        buffer_.clear();
        state_ = state_t::optneg;
        return;
    default:
        // BODY, BODYEOB, HELO and the letters that name no command.
        buffer_.clear();
        if (count_ == 0)
            end_counted(buffer_);
        else
            state_ = state_t::counted;
        return;
    }
}

// The bytes of a NUL-ended string up to its NUL, taken at once; bytes
// above 127 are refused where the grammar wants text (header and macro
// names, the CONNECT host name and address). Returns 0 at the NUL and in
// the states that are no such string: those go byte by byte.
std::size_t protocol_t::take_text_run(const char* data, std::size_t size)
{
    std::string* into = nullptr;
    bool text_only = false;
    switch (state_) {
    case state_t::connect_host:
        into = &scratch_;
        text_only = true;
        break;
    case state_t::connect_address:
        into = &buffer_;
        text_only = true;
        break;
    case state_t::macro_name:
        into = &field_.first;
        text_only = true;
        break;
    case state_t::macro_value:
        into = &field_.second;
        break;
    case state_t::header_name:
        into = &field_.first;
        text_only = true;
        break;
    case state_t::header_value:
        into = &field_.second;
        break;
    case state_t::mail_address:
        into = &scratch_;
        break;
    case state_t::mail_argument:
        break; // dropped
    default:
        return 0;
    }
    const std::size_t available = std::min<std::size_t>(count_, size);
    const auto* nul = static_cast<const char*>(std::memchr(data, 0, available));
    const std::size_t run = nul ? static_cast<std::size_t>(nul - data) : available;
    if (text_only && !is_text(data, run))
        fail("bad data");
    if (into)
        into->append(data, run);
    count_ -= static_cast<std::uint32_t>(run);
    return run;
}

std::size_t protocol_t::parse_counted(const char* data, std::size_t size)
{
    const std::size_t n = std::min<std::size_t>(count_, size);
    switch (command_) {
    case command::body:
    case command::body_eob:
        // A chunk read whole goes to the delegate where it lies.
        if (buffer_.empty() && n == count_) {
            count_ = 0;
            end_counted(std::string_view(data, n));
            return n;
        }
        // A chunk cut by the reads is collected at its final size, up to
        // the size MTAs send, instead of growing (and being copied) a read
        // at a time; a larger one grows from there as its bytes arrive.
        if (buffer_.empty())
            buffer_.reserve(std::min<std::size_t>(count_, body_room));
        buffer_.append(data, n);
        break;
    case command::helo:
        for (std::size_t i = 0; i < n; ++i) {
            const bool last = count_ - i == 1;
            if (last) {
                if (data[i] != '\0')
                    fail("command helo: expected NUL");
            } else if (data[i] == '\0') {
                fail("command helo: unexpected NUL");
            } else {
                buffer_.push_back(data[i]);
            }
        }
        break;
    default:
        break; // unknown command: skipped
    }
    count_ -= static_cast<std::uint32_t>(n);
    if (count_ == 0)
        end_counted(buffer_);
    return n;
}

// The payload of BODY and BODYEOB; the others are collected in buffer_.
void protocol_t::end_counted(std::string_view payload)
{
    end_frame();
    switch (command_) {
    case command::body:
        delegate_.body(payload);
        break;
    case command::body_eob:
        delegate_.body_eob(payload);
        // The message is complete: between messages no body chunk is held.
        std::string().swap(buffer_);
        break;
    case command::helo:
        delegate_.helo(buffer_);
        break;
    default:
        delegate_.unknown();
        break;
    }
}

void protocol_t::end_connect_host() { state_ = state_t::connect_family; }

void protocol_t::parse_connect_family(unsigned char c)
{
    if (c != family::inet && c != family::inet6 && c != family::local && c != family::unknown)
        fail("bad data");
    family_ = static_cast<char>(c);
    // Postfix, sendmail and miltertest describe an unknown peer with the
    // family 'U' alone: no port and no address follow.
    if (c == family::unknown && count_ == 0) {
        peer_.set_local(std::string());
        end_frame();
        delegate_.connect(peer_);
        return;
    }
    buffer_.clear();
    state_ = state_t::connect_port;
}

void protocol_t::parse_connect_port(unsigned char c)
{
    buffer_.push_back(static_cast<char>(c));
    if (buffer_.size() < 2)
        return;
    port_ = static_cast<std::uint16_t>((static_cast<unsigned char>(buffer_[0]) << 8) |
                                       static_cast<unsigned char>(buffer_[1]));
    buffer_.clear();
    state_ = state_t::connect_address;
}

void protocol_t::end_connect_address()
{
    if (count_ != 0)
        fail("connect command: unexpected payload");
    if (family_ == family::inet || family_ == family::inet6) {
        auto* ip = peer_.mutable_ip();
        ip->set_address(buffer_);
        ip->set_port(port_);
    } else {
        peer_.set_local(buffer_);
    }
    end_frame();
    delegate_.connect(peer_);
}

void protocol_t::parse_macro_code(unsigned char c)
{
    if (!is_macro_code(c))
        fail("bad data");
    scratch_.assign(1, static_cast<char>(c));
    field_.first.clear();
    field_.second.clear();
    if (count_ == 0)
        end_frame();
    else
        state_ = state_t::macro_name;
}

void protocol_t::end_macro_name()
{
    if (field_.first.empty())
        fail("command macro: empty name");
    state_ = state_t::macro_value;
}

// Macro values are not text only: with SMTPUTF8 the {mail_addr} and
// {rcpt_addr} macros carry the same 8-bit addresses that MAIL and RCPT do.
void protocol_t::end_macro_value()
{
    store_macro(field_.first, field_.second);
    if (count_ == 0) {
        end_frame();
        return;
    }
    field_.first.clear();
    field_.second.clear();
    state_ = state_t::macro_name;
}

void protocol_t::store_macro(std::string_view name, std::string_view value)
{
    const std::size_t index = macros_.index_of(name);
    const bool known = index != macro_table_t::npos;
    const std::size_t old_bytes = known ? name.size() + macros_.value_at(index).size() : 0;
    const std::size_t new_bytes = name.size() + value.size();
    if (macros_.live_bytes() - old_bytes + new_bytes > max_macro_bytes || (!known && macros_.size() >= max_macros)) {
        macros_over_limit_ = true;
        return;
    }
    if (known)
        macros_.assign(index, value);
    else
        macros_.add(name, value);
}

void protocol_t::end_header_name() { state_ = state_t::header_value; }

void protocol_t::end_header_value()
{
    // Bytes after the value belong to this frame, not to the next one.
    if (count_ != 0)
        fail("header command: unexpected payload");
    end_frame();
    delegate_.header(field_.first, field_.second);
}

// The address runs to its NUL. One outer pair of angle brackets is taken
// off; anything else stays, brackets included: a quoted local part such as
// "odd<name"@client.test is a valid address that the MTA passes on as is.
void protocol_t::end_mail_address()
{
    if (without_brackets(scratch_).size() != scratch_.size()) {
        scratch_.pop_back();
        scratch_.erase(scratch_.begin());
    }
    end_mail();
}

void protocol_t::end_mail()
{
    if (count_ != 0) {
        state_ = state_t::mail_argument;
        return;
    }
    end_frame();
    if (command_ == command::mail)
        delegate_.mail(scratch_);
    else
        delegate_.rcpt(scratch_);
}

// ESMTP arguments are read and dropped. They may hold 8-bit bytes: an
// RFC 6533 ORCPT=utf-8;... argument carries the address as raw UTF-8, and
// Postfix passes the arguments on as the client sent them.
void protocol_t::end_mail_argument()
{
    if (count_ == 0)
        end_mail();
}

void protocol_t::parse_optneg(unsigned char c)
{
    buffer_.push_back(static_cast<char>(c));
    if (buffer_.size() < 12)
        return;
    options_.version = be32(buffer_.data());
    options_.actions = be32(buffer_.data() + 4);
    options_.protocol = be32(buffer_.data() + 8);
    if (count_ == 0)
        end_optneg();
    else
        state_ = state_t::optneg_rest;
}

// Later protocol versions may append fields to the negotiation; they are
// skipped so that they are never read as commands.
std::size_t protocol_t::parse_optneg_rest(std::size_t size)
{
    const std::size_t n = std::min<std::size_t>(count_, size);
    count_ -= static_cast<std::uint32_t>(n);
    if (count_ == 0)
        end_optneg();
    return n;
}

void protocol_t::end_optneg()
{
    end_frame();
    delegate_.optneg(options_);
}

// Whole frames

namespace {

// The offset of the first NUL of `text` at or after `from`, or npos.
std::size_t nul_at(std::string_view text, std::size_t from) noexcept
{
    if (from >= text.size())
        return std::string_view::npos;
    const auto* nul = static_cast<const char*>(std::memchr(text.data() + from, 0, text.size() - from));
    return nul ? static_cast<std::size_t>(nul - text.data()) : std::string_view::npos;
}

} // namespace

// A frame that lies whole in the input at a frame boundary and is well
// formed is read in one go: the same delegate calls and the same state as
// byte by byte. Anything else (a frame cut by the reads, a frame the
// grammar refuses) returns 0 before anything changed, and the byte-wise
// path reads it and reports its fault.
std::size_t protocol_t::take_whole_frame(const char* data, std::size_t size)
{
    if (state_ != state_t::length || length_have_ != 0 || size < 5)
        return 0;
    const std::uint32_t length = be32(data);
    if (length == 0 || length > max_frame_size_ || length > size - 4)
        return 0;
    const auto c = static_cast<unsigned char>(data[4]);
    const std::string_view payload(data + 5, length - 1);
    bool taken = false;
    switch (c) {
    case command::abort:
    case command::quit_nc:
    case command::eoh:
    case command::quit:
    case command::data:
        if (!payload.empty())
            return 0;
        count_ = 0;
        parse_command(c);
        return 5;
    case command::connect:
        taken = whole_connect(payload);
        break;
    case command::macro:
        taken = whole_macro(payload);
        break;
    case command::header:
        taken = whole_header(payload);
        break;
    case command::mail:
    case command::rcpt:
        taken = whole_mail(c, payload);
        break;
    case command::optneg:
        taken = whole_optneg(payload);
        break;
    default:
        if (c < 'A' || c > 'Z')
            return 0;
        taken = whole_counted(c, payload);
        break;
    }
    return taken ? 5 + payload.size() : 0;
}

// BODY, BODYEOB, HELO and the letters that name no command.
bool protocol_t::whole_counted(unsigned char c, std::string_view payload)
{
    if (c == command::helo && !payload.empty() && nul_at(payload, 0) != payload.size() - 1)
        return false;
    command_ = static_cast<char>(c);
    count_ = 0;
    buffer_.clear();
    switch (c) {
    case command::body:
    case command::body_eob:
        end_counted(payload);
        return true;
    case command::helo:
        if (!payload.empty()) {
            end_frame();
            delegate_.helo(payload.substr(0, payload.size() - 1));
            return true;
        }
        break;
    default:
        break;
    }
    end_counted(buffer_);
    return true;
}

bool protocol_t::whole_connect(std::string_view payload)
{
    const std::size_t host_end = nul_at(payload, 0);
    if (host_end == std::string_view::npos || !is_text(payload.data(), host_end) || host_end + 1 >= payload.size())
        return false;
    const auto kind = static_cast<unsigned char>(payload[host_end + 1]);
    if (kind != family::inet && kind != family::inet6 && kind != family::local && kind != family::unknown)
        return false;
    const std::size_t rest = payload.size() - host_end - 2;
    if (kind == family::unknown && rest == 0) {
        command_ = command::connect;
        count_ = 0;
        scratch_.assign(payload.data(), host_end);
        parse_connect_family(kind);
        return true;
    }
    // Two port bytes, then the address and its NUL, the frame's last byte.
    const std::size_t address_at = host_end + 4;
    if (rest < 3 || nul_at(payload, address_at) != payload.size() - 1 ||
        !is_text(payload.data() + address_at, payload.size() - 1 - address_at))
        return false;
    command_ = command::connect;
    count_ = 0;
    scratch_.assign(payload.data(), host_end);
    family_ = static_cast<char>(kind);
    port_ = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[host_end + 2]) << 8) |
                                       static_cast<unsigned char>(payload[host_end + 3]));
    buffer_.assign(payload.data() + address_at, payload.size() - 1 - address_at);
    end_connect_address();
    return true;
}

bool protocol_t::whole_macro(std::string_view payload)
{
    if (payload.empty() || !is_macro_code(static_cast<unsigned char>(payload[0])))
        return false;
    // Checked whole before the first pair is stored.
    for (std::size_t at = 1; at < payload.size();) {
        const std::size_t name_end = nul_at(payload, at);
        if (name_end == std::string_view::npos || name_end == at || !is_text(payload.data() + at, name_end - at))
            return false;
        const std::size_t value_end = nul_at(payload, name_end + 1);
        if (value_end == std::string_view::npos)
            return false;
        at = value_end + 1;
    }
    command_ = command::macro;
    count_ = 0;
    scratch_.assign(1, payload[0]);
    for (std::size_t at = 1; at < payload.size();) {
        const std::size_t name_end = nul_at(payload, at);
        const std::size_t value_end = nul_at(payload, name_end + 1);
        store_macro(payload.substr(at, name_end - at), payload.substr(name_end + 1, value_end - name_end - 1));
        at = value_end + 1;
    }
    end_frame();
    return true;
}

bool protocol_t::whole_header(std::string_view payload)
{
    const std::size_t name_end = nul_at(payload, 0);
    if (name_end == std::string_view::npos || !is_text(payload.data(), name_end) ||
        nul_at(payload, name_end + 1) != payload.size() - 1)
        return false;
    command_ = command::header;
    count_ = 0;
    end_frame();
    delegate_.header(payload.substr(0, name_end), payload.substr(name_end + 1, payload.size() - name_end - 2));
    return true;
}

// The address up to its NUL; ESMTP arguments after it, each ended by a NUL.
bool protocol_t::whole_mail(unsigned char c, std::string_view payload)
{
    const std::size_t address_end = nul_at(payload, 0);
    if (address_end == std::string_view::npos || payload.back() != '\0')
        return false;
    command_ = static_cast<char>(c);
    count_ = 0;
    end_frame();
    const std::string_view address = without_brackets(payload.substr(0, address_end));
    if (c == command::mail)
        delegate_.mail(address);
    else
        delegate_.rcpt(address);
    return true;
}

// Fields past the three known ones are skipped, as byte by byte.
bool protocol_t::whole_optneg(std::string_view payload)
{
    if (payload.size() < 12)
        return false;
    command_ = command::optneg;
    count_ = 0;
    options_.version = be32(payload.data());
    options_.actions = be32(payload.data() + 4);
    options_.protocol = be32(payload.data() + 8);
    end_optneg();
    return true;
}

} // namespace qd::milter
