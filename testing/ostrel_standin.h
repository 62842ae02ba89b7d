// A stand-in for the scanning agent Ostrel, for tests and for running the
// daemon by hand: a server on a local socket that accepts many links
// (framework/ipc_link.h, the `ot` protocol), keeps jobs by id per link,
// and answers each SCAN_REQUEST from what the uploaded object holds:
//
//   the EICAR test string            a report with KE_KNOWN_VIRUS "EICAR-Test-File"
//   a line "X-Test-Virus: NAME"      a report with KE_KNOWN_VIRUS NAME
//   a line "X-Test-Ostrel: WORD"     per job: "nested" (the virus inside an
//                                    archive item), "error" (a report with
//                                    KE_PASSWORD_PROTECTED), "alarm" (ALARM
//                                    EC_SCAN_LIMIT_REACHED), "hang" (no
//                                    answer), "close" (closes the link),
//                                    "malformed" (a frame that does not parse),
//                                    "alarm-zero" (ALARM with code 0),
//                                    "huge-cure" (a cured report whose data
//                                    is announced as 200 MiB, none sent),
//                                    "time-out" (a report with the error
//                                    KE_SCAN_TIMEOUT once the scan options'
//                                    time-out has passed)
//   anything else                    a clean report
//
// Options apply to every job: a delay before each answer, ALARM for every
// scan, closing the link at the first scan, malformed answers, and curing
// (infected reports say cured; GET_DATA_REQUEST returns the object with the
// infection replaced, in 7-byte pieces), and a flood of answers for jobs
// that do not exist. Frames from the daemon are bounded
// by the link's own limit; a frame that does not parse closes that link.
#pragma once

#include <boost/asio/io_service.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <functional>
#include <memory>
#include <string>

namespace qd::standin {

struct ostrel_options_t {
    std::string socket_path;
    unsigned delay_ms = 0;
    int alarm_code = 0; // 0: no ALARM
    bool close_on_scan = false;
    bool malformed = false;
    bool cure = false;
    // Floods each link, from its HELLO on, with SCAN_RESPONSEs for jobs
    // nobody asked for (a batch each time its write queue runs empty);
    // real jobs are answered in between.
    bool stray_answers = false;
    // One line per request and answer ("INIT job=1", "SCAN job=1 size=68
    // answer=EICAR-Test-File"); empty: quiet.
    std::function<void(const std::string&)> trace;
};

class ostrel_server_t {
public:
    // Binds and listens (an old socket file is replaced); throws
    // boost::system::system_error on failure.
    ostrel_server_t(boost::asio::io_service& io, ostrel_options_t options);
    ~ostrel_server_t();
    ostrel_server_t(const ostrel_server_t&) = delete;
    ostrel_server_t& operator=(const ostrel_server_t&) = delete;

    struct state_t;

private:
    std::shared_ptr<state_t> state_;
};

// What the stand-in finds in an object: empty for a clean one.
std::string find_test_virus(const std::string& object);

} // namespace qd::standin
