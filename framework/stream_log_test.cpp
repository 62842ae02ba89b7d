// Library lines written to a stream become log lines with their level.
#include "framework/stream_log.h"

#include "framework/test_log_lines.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The table covers each prefix, a carriage return before the newline, an empty line, which logs
// nothing, and an unfinished line, which stays pending despite the flush.
TEST(StreamLog, EachLineBecomesALogLineAtItsLevel)
{
    const struct {
        std::string written;
        std::vector<std::string> logged;
    } cases[] = {
        {"WARNING: Unable to locate file en/plain.tpl\n", {"Warning: Unable to locate file en/plain.tpl"}},
        {"ERROR: Template syntax error\n", {"Error: Template syntax error"}},
        {"FATAL: gone\n", {"Error: gone"}},
        {"INFO: loaded\r\n", {"Info: loaded"}},
        {"no level here\n", {"Warning: no level here"}},
        {"one\ntwo\n\n", {"Warning: one", "Warning: two"}},
        {"no end yet", {}},
    };
    for (const auto& c : cases) {
        cf_log_testing::lines_t log;
        stream_log_buffer_t buffer;
        std::ostream out(&buffer);
        out << c.written << std::flush;
        EXPECT_EQ(log.lines(), c.logged) << c.written;
        out << "\n"; // the thread's pending line ends here, for the next case
    }
}

TEST(StreamLog, PiecesMakeOneLineAndLongLinesAreCut)
{
    cf_log_testing::lines_t log;
    stream_log_buffer_t buffer;
    std::ostream out(&buffer);
    // The level is decided when std::endl completes the line, so the prefix still counts although
    // the text arrives in pieces.
    out << "WARNING: "
        << "Unable to locate file " << 'x' << ".tpl" << std::endl;
    // Of these 4106 characters, the first 4096 are logged as soon as the limit is reached; the
    // other 10 wait for the newline.
    out << std::string(stream_log_buffer_t::max_line + 10, 'a') << "\n";
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Warning: Unable to locate file x.tpl");
    EXPECT_EQ(lines[1], "Warning: " + std::string(stream_log_buffer_t::max_line, 'a'));
    EXPECT_EQ(lines[2], "Warning: " + std::string(10, 'a'));
}

TEST(StreamLog, ThreadsKeepTheirLinesApart)
{
    cf_log_testing::lines_t log;
    stream_log_buffer_t buffer;
    std::ostream out(&buffer);
    // This half line stays pending while the worker writes and is joined, so the worker's complete
    // line is logged first.
    out << "WARNING: main ";
    std::thread([&buffer] {
        // The stream is the worker's own but the buffer is shared, so only the per-thread pending
        // line keeps the texts apart.
        std::ostream other(&buffer);
        other << "ERROR: worker\n";
    }).join();
    out << "line\n";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Error: worker", "Warning: main line"}));
}

} // namespace
