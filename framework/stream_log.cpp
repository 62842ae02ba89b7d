// Library lines on std::cerr as log lines; see stream_log.h.
#include "framework/stream_log.h"

#include <iostream>

namespace {

std::string& pending_line()
{
    thread_local std::string line;
    return line;
}

void emit(std::string& line)
{
    const cf_log_t::level_t level = stream_log_buffer_t::level_of(line);
    if (!line.empty() && cf_log_t::enabled(level))
        cf_log_t::write(level, line);
    line.clear();
}

void take(char c)
{
    std::string& line = pending_line();
    if (c == '\n') {
        emit(line);
        return;
    }
    line.push_back(c);
    if (line.size() >= stream_log_buffer_t::max_line)
        emit(line);
}

} // namespace

cf_log_t::level_t stream_log_buffer_t::level_of(std::string& line)
{
    static const struct {
        const char* prefix;
        cf_log_t::level_t level;
    } prefixes[] = {{"ERROR: ", cf_log_t::Error},
                    {"FATAL: ", cf_log_t::Error},
                    {"WARNING: ", cf_log_t::Warning},
                    {"INFO: ", cf_log_t::Info}};
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    for (const auto& p : prefixes) {
        if (line.rfind(p.prefix, 0) == 0) {
            line.erase(0, std::char_traits<char>::length(p.prefix));
            return p.level;
        }
    }
    return cf_log_t::Warning;
}

stream_log_buffer_t::int_type stream_log_buffer_t::overflow(int_type c)
{
    if (!traits_type::eq_int_type(c, traits_type::eof()))
        take(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
}

std::streamsize stream_log_buffer_t::xsputn(const char* s, std::streamsize n)
{
    for (std::streamsize i = 0; i < n; ++i)
        take(s[i]);
    return n;
}

// A flush (std::endl, unitbuf) keeps a line that has no end yet.
int stream_log_buffer_t::sync() { return 0; }

// Never destroyed: the standard streams are flushed after every static
// object of the program is gone.
void install_stream_log()
{
    static stream_log_buffer_t* const buffer = new stream_log_buffer_t;
    std::cerr.rdbuf(buffer);
}
