// Milter wire protocol parser: the commands an MTA sends, turned into events.
//
// A resumable, sans-I/O recogniser. `parse` takes whatever bytes the
// connection read, in any pieces, and calls one `delegate_t` operation per
// complete command (MACRO keeps its pairs to itself). A frame is a 4-byte
// big-endian length (command byte plus payload), the command byte and the
// payload. The layout of every payload is checked against its length;
// which command may follow which is the endpoint's business.
//
// A well-formed frame that lies whole in the bytes handed over is read in
// one go, its strings handed on as views of those bytes; a frame cut by the
// reads, and any frame the grammar refuses, goes byte by byte through the
// resumable path. Both give the same calls, failures and macro table.
//
// Failures raise boost::system::system_error EC_PROTOCOL_VIOLATION with a
// context naming the fault; `parse` catches every std::exception (its own
// and its delegate's), logs "Milter protocol parser error: " and the text at
// Error, hands the mapped code to `delegate_t::error` and drops the rest of
// its input: a parser that failed parses nothing more.
//
// A frame that ends inside a field (a string before its NUL, a number before
// its last byte) fails as soon as its last byte is read: the MTA waits for
// the reply to it and sends nothing more.
//
// Bounds: a frame longer than `max_frame_size` is refused before anything is
// collected (a body chunk cut by the reads takes at most `body_room` ahead
// of its bytes); the macro table (macro_table.h) keeps at most `max_macros`
// names and `max_macro_bytes` of names and values together: a macro past
// either is not stored, and `macros_over_limit` tells the endpoint so.
//
// Log: the failure line goes to the error log given (`set_error_log`, which
// names the peer and limits the lines per burst), else to the log itself.
#pragma once

#include "frontends/milter/macro_table.h"

#include "socket.pb.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace qd::milter {

class protocol_t {
public:
    struct options_t {
        std::uint32_t version = 0;
        std::uint32_t actions = 0;
        std::uint32_t protocol = 0;
    };

    // String arguments refer to the parser's own members or to the bytes
    // handed to parse(): valid only during the call.
    class delegate_t {
    public:
        virtual void abort() = 0;
        virtual void body(std::string_view chunk) = 0;
        virtual void body_eob(std::string_view chunk) = 0;
        virtual void connect(const qz::AnySocket& peer) = 0;
        virtual void data() = 0;
        virtual void eoh() = 0;
        virtual void header(std::string_view name, std::string_view value) = 0;
        virtual void helo(std::string_view name) = 0;
        virtual void mail(std::string_view sender) = 0;
        virtual void optneg(const options_t& options) = 0;
        virtual void rcpt(std::string_view recipient) = 0;
        virtual void quit() = 0;
        virtual void quit_nc() = 0;
        virtual void unknown() = 0;
        virtual void error(const boost::system::error_code& reason) = 0;

    protected:
        ~delegate_t() = default;
    };

    // Postfix sends body chunks of at most 64 KiB and header fields of at
    // most 100 KiB by default; 16 MiB leaves room for any sane MTA while a
    // hostile length cannot make the parser hold more than that.
    static constexpr std::uint32_t default_max_frame_size = 16u * 1024 * 1024;
    // Macro names are a small fixed set per MTA; a peer inventing new names
    // without end must not grow the table without end.
    static constexpr std::size_t max_macros = 256;
    // Postfix sends a few hundred bytes of macros per command stage.
    static constexpr std::size_t max_macro_bytes = 64 * 1024;
    // The body chunk size of libmilter and Postfix: the room taken at once
    // for a chunk that arrives in pieces.
    static constexpr std::size_t body_room = 65535;

    explicit protocol_t(delegate_t& delegate, std::uint32_t max_frame_size = default_max_frame_size);
    protocol_t(const protocol_t&) = delete;
    protocol_t& operator=(const protocol_t&) = delete;

    void reset();
    void parse(const char* data, std::size_t size);

    // True once a failure was reported; later input is ignored.
    bool failed() const noexcept { return failed_; }
    // The latest value of each macro the MTA defined, by name.
    const macro_table_t& macros() const noexcept { return macros_; }
    // The bytes of the names and values in the table.
    std::size_t macro_bytes() const noexcept { return macros_.live_bytes(); }
    // Whether a macro was dropped for passing the bounds.
    bool macros_over_limit() const noexcept { return macros_over_limit_; }
    void set_error_log(std::function<void(const std::string&)> log) { error_log_ = std::move(log); }
    std::uint32_t max_frame_size() const noexcept { return max_frame_size_; }

private:
    enum class state_t {
        length,
        command,
        counted, // BODY, BODYEOB, HELO, unknown commands: payload read by count
        connect_host,
        connect_family,
        connect_port,
        connect_address,
        macro_code,
        macro_name,
        macro_value,
        header_name,
        header_value,
        mail_address,
        mail_argument,
        optneg,
        optneg_rest,
    };

    std::size_t step(const char* data, std::size_t size);
    std::size_t step_once(const char* data, std::size_t size);
    void log_failure(const std::exception& e) const;
    void parse_length(unsigned char c);
    void parse_command(unsigned char c);
    std::size_t parse_counted(const char* data, std::size_t size);
    void end_connect_host();
    void parse_connect_family(unsigned char c);
    void parse_connect_port(unsigned char c);
    void end_connect_address();
    void parse_macro_code(unsigned char c);
    void end_macro_name();
    void end_macro_value();
    void end_header_name();
    void end_header_value();
    void end_mail_address();
    void end_mail_argument();
    void parse_optneg(unsigned char c);
    std::size_t parse_optneg_rest(std::size_t size);

    // A well-formed frame lying whole in the input, read at once; 0 (and
    // nothing changed) for anything else.
    std::size_t take_whole_frame(const char* data, std::size_t size);
    bool whole_counted(unsigned char c, std::string_view payload);
    bool whole_connect(std::string_view payload);
    bool whole_macro(std::string_view payload);
    bool whole_header(std::string_view payload);
    bool whole_mail(unsigned char c, std::string_view payload);
    bool whole_optneg(std::string_view payload);

    std::size_t take_text_run(const char* data, std::size_t size);
    void end_counted(std::string_view payload);
    void end_mail();
    void end_optneg();
    // The buffer stays as it is: the delegate may be handed a reference to it.
    void end_frame() { state_ = state_t::length; }
    void store_macro(std::string_view name, std::string_view value);

    delegate_t& delegate_;
    std::string scratch_; // CONNECT host name, MACRO code, MAIL sender, RCPT recipient
    std::pair<std::string, std::string> field_;
    macro_table_t macros_;
    bool macros_over_limit_ = false;
    std::function<void(const std::string&)> error_log_;
    qz::AnySocket peer_;
    std::string buffer_;
    std::uint32_t count_ = 0;
    std::uint32_t max_frame_size_;
    state_t state_ = state_t::length;
    unsigned char length_bytes_[4] = {};
    std::size_t length_have_ = 0;
    char command_ = 0;
    char family_ = 0;
    std::uint16_t port_ = 0;
    options_t options_;
    bool failed_ = false;
};

} // namespace qd::milter
