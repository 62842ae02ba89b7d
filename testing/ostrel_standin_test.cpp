// The scanning-agent stand-in against the daemon's own scanner, client and
// link over a real local socket, in one I/O service.
#include "testing/ostrel_standin.h"
#include "testing/test_files.h"

#include "clients/ostrel/client_ipc.h"
#include "clients/ostrel/report_functions.h"
#include "clients/ostrel/scan_engine.h"
#include "clients/sibling_log.h"
#include "framework/test_log_lines.h"
#include "mime/message.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

namespace qd::standin {
namespace {

const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

TEST(OstrelStandin, FindsEicarAndTheMarker)
{
    EXPECT_EQ(find_test_virus("a " + eicar + " b"), "EICAR-Test-File");
    EXPECT_EQ(find_test_virus("x\r\nX-Test-Virus: Trojan.Test\r\ny"), "Trojan.Test");
    EXPECT_EQ(find_test_virus("not at a line start X-Test-Virus: no"), "");
    EXPECT_EQ(find_test_virus("clean"), "");
}

struct recorder_t final : scan::scanner_t::callback_t {
    std::map<std::string, std::string> parts;
    std::string finished;
    void on_scan_report(const scan::scanner_t::scan_report_t& r) override
    {
        std::string text = r.report ? scan::describe_report(*r.report) : "-";
        if (r.report && r.report->item_size() > 0)
            text += " nested";
        if (r.data)
            text += " cured=" + *r.data;
        parts[r.entity->id()] = text;
    }
    void on_finished(const boost::system::error_code& e) override { finished = e ? std::to_string(e.value()) : "ok"; }
};

class OstrelStandinScan : public ::testing::Test {
protected:
    boost::asio::io_service io;
    temp_dir_t dir{"ostrel-standin-"};
    std::vector<std::string> trace;

    std::string run(ostrel_options_t options, const std::string& text, recorder_t& recorder,
                    const ot::ScanOptions& scan_options = ot::ScanOptions())
    {
        options.socket_path = (dir.path / "agent.sock").string();
        options.trace = [this](const std::string& line) { trace.push_back(line); };
        ostrel_server_t server(io, options);
        const std::string path = options.socket_path;
        scan::engine_t engine(std::make_shared<ostrel::client_ipc_factory_t>(
            io, [this, path](ostrel::path_handler_t h) { boost::asio::post(io, [h, path] { h({}, path); }); }));
        auto message = mime::parse(text.data(), text.size());
        std::list<std::shared_ptr<mime::entity_t>> entities;
        message->for_each_entity(8, [&](const mime::message_t::entity_ptr& e) { entities.push_back(e); });
        auto scanner = engine.create_scanner(scan_options);
        scanner->add(entities);
        scanner->start(recorder);
        while (recorder.finished.empty() && io.run_one_for(std::chrono::seconds(5)))
            ;
        // The last RESET frames reach the stand-in.
        io.run_for(std::chrono::milliseconds(100));
        return recorder.finished;
    }
};

std::string parts(std::initializer_list<std::string> bodies)
{
    std::string text = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (const auto& body : bodies)
        text += "--b\r\n\r\n" + body + "\r\n";
    return text + "--b--\r\n";
}

TEST_F(OstrelStandinScan, VirusNestedErrorAndCleanParts)
{
    recorder_t r;
    EXPECT_EQ(run({}, parts({eicar, "X-Test-Virus: Foo\r\nX-Test-Ostrel: nested", "X-Test-Ostrel: error", "clean"}), r),
              "ok");
    EXPECT_EQ(r.parts, (std::map<std::string, std::string>{{"1.1", "EICAR-Test-File"},
                                                           {"1.2", "archive, virus count 1 nested"},
                                                           {"1.3", "Password protected"},
                                                           {"1.4", "ok"}}));
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(), [](auto& l) { return l.rfind("RESET", 0) == 0; }), 4);
}

TEST_F(OstrelStandinScan, CuredBytesComeBackInPieces)
{
    recorder_t r;
    ostrel_options_t o;
    o.cure = true;
    ot::ScanOptions cure;
    cure.set_cure(true);
    EXPECT_EQ(run(o, parts({"before " + eicar + " after", "clean"}), r, cure), "ok");
    EXPECT_EQ(r.parts["1.1"], "EICAR-Test-File cured=before [cured] after");
    EXPECT_EQ(r.parts["1.2"], "ok");
}

TEST_F(OstrelStandinScan, AlarmAndClosedLinkFailTheScan)
{
    recorder_t alarm;
    EXPECT_EQ(run({}, parts({"clean", "X-Test-Ostrel: alarm"}), alarm), std::to_string(qz::EC_SCAN_LIMIT_REACHED));
    recorder_t closed;
    ostrel_options_t o;
    o.close_on_scan = true;
    EXPECT_NE(run(o, parts({"clean"}), closed), "ok");
    EXPECT_TRUE(closed.parts.empty());
}

// What a hostile agent may do to one part fails the whole scan, so the
// message is never taken as checked: an ALARM saying success, a cured
// size far beyond the part, no answer at all (the scan time-out ends it).
TEST_F(OstrelStandinScan, HostileAnswersFailTheScan)
{
    const std::pair<const char*, int> cases[] = {
        {"alarm-zero", qz::EC_PROTOCOL_VIOLATION},
        {"huge-cure", qz::EC_BAD_MESSAGE_FORMAT},
        {"hang", ETIMEDOUT},
    };
    for (const auto& [word, code] : cases) {
        SCOPED_TRACE(word);
        recorder_t r;
        ot::ScanOptions options;
        options.set_scan_timeout_ms(200);
        EXPECT_EQ(run({}, parts({"clean", std::string("X-Test-Ostrel: ") + word}), r, options), std::to_string(code));
        EXPECT_FALSE(r.parts.count("1.2"));
    }
}

// The agent is given the scan time-out itself and reports a scan that
// reached it; that report, which comes within the margin the daemon waits
// over the limit, is what the part gets, not the daemon's own time-out.
TEST_F(OstrelStandinScan, TheAgentsTimeOutReportDecides)
{
    recorder_t r;
    ot::ScanOptions options;
    options.set_scan_timeout_ms(200);
    EXPECT_EQ(run({}, parts({"X-Test-Ostrel: time-out"}), r, options), "ok");
    EXPECT_EQ(r.parts, (std::map<std::string, std::string>{{"1.1", "Scan timeout expired"}}));
}

// An agent that floods its link with answers for jobs nobody asked for:
// the real parts are scanned all the same, and the flood gets a bounded
// number of log lines, not one each.
TEST_F(OstrelStandinScan, StrayAnswerFloodIsLoggedInBursts)
{
    cf_log_testing::lines_t log;
    recorder_t r;
    ostrel_options_t o;
    o.stray_answers = true;
    EXPECT_EQ(run(o, parts({"clean", eicar}), r), "ok");
    EXPECT_EQ(r.parts, (std::map<std::string, std::string>{{"1.1", "ok"}, {"1.2", "EICAR-Test-File"}}));
    EXPECT_GE(log.count("scan response: job not found: "), 1);
    EXPECT_LE(log.count("Error: "), static_cast<int>(clients::sibling_log_lines));
}

TEST_F(OstrelStandinScan, MalformedAnswerIsFatal)
{
    recorder_t r;
    ostrel_options_t o;
    o.malformed = true;
    int code = 0;
    try {
        run(o, parts({"clean"}), r);
    } catch (const boost::system::system_error& e) {
        code = e.code().value();
    }
    EXPECT_EQ(code, qz::EC_BAD_MESSAGE_FORMAT);
}

} // namespace
} // namespace qd::standin
