// The DNS client scenarios of dns/scenarios/*.txt, read by one fixture.
//
// A scenario is a block of lines, one directive a line ('#' starts a
// comment line):
//
//   scenario NAME                  starts one; NAME is the test's name
//   via resolver|query_manager     async_resolve (attempts 0) or the query
//                                  manager alone; both with a 2 s time-out
//   option max_cnames|max_referrals|attempts|timeout N
//   server LABEL [at N]            a fake server on 127.0.0.1, whose servers
//                                  take their labels in ascending order of
//                                  their endpoints; with `at`, on port 53 of
//                                  the test's own loopback address N, as
//                                  referrals name servers (the scenario is
//                                  skipped where that cannot be bound)
//   set LABEL...                   the servers asked, in this order (all, as
//                                  declared, when absent)
//   reply LABEL QNAME RCODE [noquestion]
//                                  LABEL's answer to QNAME ('*': any name),
//                                  without the question section when asked;
//                                  a name without a reply gets none
//   record LABEL QNAME TYPE OWNER DATA
//                                  an answer record of that reply: A or AAAA
//                                  with an address (own:N for the test's own
//                                  loopback address N), CNAME, DNAME or NS
//                                  with a target name
//   authority|additional LABEL QNAME TYPE OWNER DATA
//                                  the same in the other two sections
//   ask QNAME [TYPE]               asks and waits for the end; the expect
//                                  lines after it are about this question
//   expect error none|formerr|nxdomain|refused|servfail|no_recovery
//   expect answered                the response answers the question
//   expect rcode RCODE             the response's rcode
//   expect question QNAME          the finished query's question
//   expect requests LABEL N        requests LABEL has seen so far
//   expect asked LABEL I QNAME [TYPE] [norecurse]
//                                  the question of LABEL's request I (from
//                                  0), its type, and that it asks for no
//                                  recursion
//   expect answers TYPE OWNER [DATA] | ...
//                                  the response's answers in order; '*'
//                                  matches any type, owner or data
//
// RCODE is NOERROR, SERVFAIL, NXDOMAIN or REFUSED.
#include "dns/fake_server.h"
#include "dns/query_manager.h"
#include "dns/resolver.h"
#include "dns/test_support.h"
#include "testing/own_address.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qz::dns::client {
namespace {

using namespace qz::dns::testing;
using qd::standin::own_loopback_address;

struct scenario_t {
    std::string name;
    std::string file;
    std::vector<std::pair<int, std::vector<std::string>>> lines; // line number, words
};

void PrintTo(const scenario_t& s, std::ostream* os) { *os << s.file << ": " << s.name; }

std::vector<scenario_t> load_scenarios()
{
    std::vector<scenario_t> all;
    const boost::filesystem::path dir = QD_SOURCE_DIR "/dns/scenarios";
    std::vector<boost::filesystem::path> files;
    for (const auto& entry : boost::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".txt")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::ifstream in(path.string());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            std::istringstream split(line);
            const std::vector<std::string> words{std::istream_iterator<std::string>(split), {}};
            if (words.empty() || words[0][0] == '#')
                continue;
            if (words[0] == "scenario" && words.size() == 2)
                all.push_back({path.stem().string() + "_" + words[1], path.filename().string(), {}});
            else if (!all.empty())
                all.back().lines.emplace_back(number, words);
        }
    }
    return all;
}

rcode_t rcode_of(const std::string& text)
{
    static const std::map<std::string, rcode_t> rcodes = {
        {"NOERROR", ERR_OK}, {"SERVFAIL", ERR_SERVER_FAILURE}, {"NXDOMAIN", ERR_NOT_EXIST}, {"REFUSED", ERR_REFUSED}};
    const auto it = rcodes.find(text);
    if (it == rcodes.end())
        throw std::invalid_argument("unknown rcode " + text);
    return it->second;
}

boost::system::error_code error_of(const std::string& text)
{
    if (text == "none")
        return {};
    if (text == "no_recovery")
        return boost::asio::error::no_recovery;
    if (text == "formerr")
        return make_error_code(ERR_BAD_FORMAT);
    if (text == "nxdomain")
        return make_error_code(ERR_NOT_EXIST);
    if (text == "refused")
        return make_error_code(ERR_REFUSED);
    if (text == "servfail")
        return make_error_code(ERR_SERVER_FAILURE);
    throw std::invalid_argument("unknown error " + text);
}

rtype_t type_of(const std::string& text)
{
    static const std::map<std::string, rtype_t> types = {{"A", rtype_t::A},
                                                         {"AAAA", rtype_t::AAAA},
                                                         {"CNAME", rtype_t::CNAME},
                                                         {"DNAME", rtype_t::DNAME},
                                                         {"NS", rtype_t::NS}};
    const auto it = types.find(text);
    if (it == types.end())
        throw std::invalid_argument("unknown type " + text);
    return it->second;
}

rrecord_t record_of(const std::string& type, const std::string& owner, const std::string& written)
{
    const std::string data =
        written.rfind("own:", 0) == 0 ? own_loopback_address(unsigned(std::stoul(written.substr(4)))) : written;
    switch (type_of(type)) {
    case rtype_t::A:
        return a_record(owner, data);
    case rtype_t::AAAA:
        return aaaa_record(owner, data);
    case rtype_t::CNAME:
        return cname_record(owner, data);
    case rtype_t::DNAME:
        return dname_record(owner, data);
    default:
        return ns_record(owner, data);
    }
}

// The data of an answer record as a scenario writes it.
std::string data_text(const rrecord_t& r)
{
    if (auto* a = dynamic_cast<const a_rrdata_t*>(r.data.get()))
        return a->address.to_string();
    if (auto* a = dynamic_cast<const aaaa_rrdata_t*>(r.data.get()))
        return a->address.to_string();
    if (auto* n = dynamic_cast<const cname_rrdata_t*>(r.data.get()))
        return n->name;
    if (auto* n = dynamic_cast<const dname_rrdata_t*>(r.data.get()))
        return n->name;
    if (auto* n = dynamic_cast<const ns_rrdata_t*>(r.data.get()))
        return n->name;
    return "?";
}

bool matches(const std::string& pattern, const std::string& value) { return pattern == "*" || pattern == value; }

class DnsScenario : public ::testing::TestWithParam<scenario_t> {
protected:
    struct server_t {
        std::unique_ptr<fake_server_t> fake;
        std::map<std::string, message_t> replies; // by question name, "*" for any
        std::set<std::string> without_question;
    };

    void run(const scenario_t& s)
    {
        std::vector<std::string> labels, set;
        std::map<std::string, unsigned> fixed; // label: own loopback address
        for (const auto& [number, w] : s.lines) {
            if (w[0] != "server")
                continue;
            labels.push_back(w.at(1));
            if (w.size() == 4 && w[2] == "at")
                fixed[w[1]] = unsigned(std::stoul(w[3]));
        }
        if (!make_servers(labels, fixed))
            GTEST_SKIP() << "cannot bind a loopback address on port 53 (needs root)";
        for (const auto& [number, w] : s.lines) {
            SCOPED_TRACE(s.file + ":" + std::to_string(number));
            const std::string& what = w[0];
            if (what == "via") {
                resolver_ = w.at(1) == "resolver";
                if (resolver_)
                    options_.attempts = 0;
            } else if (what == "option") {
                const auto n = std::stoll(w.at(2));
                if (w[1] == "max_cnames")
                    options_.max_cnames = uint32_t(n);
                else if (w[1] == "max_referrals")
                    options_.max_referrals = uint32_t(n);
                else if (w[1] == "attempts")
                    options_.attempts = uint32_t(n);
                else if (w[1] == "timeout")
                    options_.timeout = n;
                else
                    FAIL() << "unknown option " << w[1];
            } else if (what == "set") {
                set.assign(w.begin() + 1, w.end());
            } else if (what == "reply") {
                message_t& m = servers_.at(w.at(1)).replies[w.at(2)];
                m.qr = 1;
                m.rcode = rcode_of(w.at(3));
                if (w.size() > 4 && w[4] == "noquestion")
                    servers_.at(w[1]).without_question.insert(w[2]);
            } else if (what == "record" || what == "authority" || what == "additional") {
                message_t& m = servers_.at(w.at(1)).replies.at(w.at(2));
                auto& section = what == "record" ? m.answers : what == "authority" ? m.authority : m.additional;
                section.push_back(record_of(w.at(3), w.at(4), w.at(5)));
            } else if (what == "ask") {
                ask(set.empty() ? labels : set, w.at(1), w.size() > 2 ? type_of(w[2]) : rtype_t::A);
                if (::testing::Test::HasFatalFailure())
                    return;
            } else if (what == "expect") {
                expect(w);
            } else if (what != "server") {
                FAIL() << "unknown directive " << what;
            }
        }
    }

private:
    // Servers on 127.0.0.1 named in ascending order of their endpoints, the
    // others on port 53 of their own address; false when one of those
    // cannot be bound.
    bool make_servers(const std::vector<std::string>& labels, const std::map<std::string, unsigned>& fixed)
    {
        std::vector<std::unique_ptr<fake_server_t>> made;
        for (size_t i = 0; i < labels.size() - fixed.size(); ++i)
            made.push_back(std::make_unique<fake_server_t>(io_, "127.0.0.1"));
        std::sort(made.begin(), made.end(), [](const auto& a, const auto& b) { return a->endpoint() < b->endpoint(); });
        auto next = made.begin();
        for (const auto& label : labels) {
            server_t& s = servers_[label];
            if (const auto at = fixed.find(label); at != fixed.end()) {
                try {
                    s.fake = std::make_unique<fake_server_t>(io_, own_loopback_address(at->second), 53);
                } catch (const boost::system::system_error&) {
                    return false;
                }
            } else {
                s.fake = std::move(*next++);
            }
            s.fake->script = [&s](const fake_server_t::request_t& r) {
                auto it = s.replies.find(r.message.questions.empty() ? "" : r.message.questions[0].name);
                if (it == s.replies.end())
                    it = s.replies.find("*");
                if (it == s.replies.end())
                    return;
                auto m = reply_to(r.message, rcode_t(it->second.rcode));
                m.answers = it->second.answers;
                m.authority = it->second.authority;
                m.additional = it->second.additional;
                if (s.without_question.count(it->first))
                    m.questions.clear();
                r.answer(m);
            };
        }
        return true;
    }

    void ask(const std::vector<std::string>& labels, const std::string& name, rtype_t type)
    {
        if (!manager_)
            manager_ = query_manager_t::make(io_, options_);
        auto set = ns_set_t::make();
        for (const auto& l : labels)
            set->add(servers_.at(l).fake->endpoint());
        outcome_ = std::make_shared<outcome_t>();
        const auto query = query_t::make(name, type, rclass_t::IN, FLAG_RD);
        if (resolver_)
            async_resolve(manager_, set, query, record_into(outcome_));
        else
            manager_->async_query(set, query, record_into(outcome_));
        const auto outcome = outcome_;
        ASSERT_TRUE(run_until(io_, [outcome] { return outcome->done; })) << name;
    }

    void expect(const std::vector<std::string>& w)
    {
        ASSERT_TRUE(outcome_) << "expect before ask";
        const std::string& what = w.at(1);
        if (what == "error") {
            EXPECT_EQ(outcome_->ec, error_of(w.at(2))) << outcome_->ec.message();
        } else if (what == "answered") {
            EXPECT_TRUE(has_answer(*outcome_->query));
        } else if (what == "rcode") {
            EXPECT_EQ(outcome_->query->response.rcode, rcode_of(w.at(2)));
        } else if (what == "question") {
            EXPECT_EQ(outcome_->query->question().name, w.at(2));
        } else if (what == "requests") {
            EXPECT_EQ(servers_.at(w.at(2)).fake->requests.size(), std::stoul(w.at(3)));
        } else if (what == "asked") {
            const auto& requests = servers_.at(w.at(2)).fake->requests;
            const size_t index = std::stoul(w.at(3));
            ASSERT_LT(index, requests.size());
            EXPECT_EQ(requests[index].message.questions.at(0).name, w.at(4));
            for (size_t i = 5; i < w.size(); ++i) {
                if (w[i] == "norecurse") {
                    EXPECT_EQ(requests[index].message.flags & FLAG_RD, 0);
                } else {
                    EXPECT_EQ(requests[index].message.questions.at(0).type, type_of(w[i]));
                }
            }
        } else if (what == "answers") {
            std::vector<std::vector<std::string>> wanted(1);
            for (size_t i = 2; i < w.size(); ++i) {
                if (w[i] == "|")
                    wanted.emplace_back();
                else
                    wanted.back().push_back(w[i]);
            }
            const auto& answers = outcome_->query->response.answers;
            ASSERT_EQ(answers.size(), wanted.size());
            for (size_t i = 0; i < answers.size(); ++i) {
                const auto& want = wanted[i];
                ASSERT_GE(want.size(), 2u) << "answer " << i;
                if (want[0] != "*") {
                    EXPECT_EQ(answers[i].type, type_of(want[0])) << "answer " << i;
                }
                EXPECT_TRUE(matches(want[1], answers[i].name)) << "answer " << i << ": " << answers[i].name;
                if (want.size() > 2) {
                    EXPECT_TRUE(matches(want[2], data_text(answers[i])))
                        << "answer " << i << ": " << data_text(answers[i]);
                }
            }
        } else {
            FAIL() << "unknown expectation " << what;
        }
    }

    boost::asio::io_service io_;
    options_t options_ = [] {
        options_t o;
        o.timeout = 2;
        return o;
    }();
    bool resolver_ = true;
    std::shared_ptr<query_manager_t> manager_;
    std::map<std::string, server_t> servers_;
    std::shared_ptr<outcome_t> outcome_;
};

TEST_P(DnsScenario, Runs) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Dns, DnsScenario, ::testing::ValuesIn(load_scenarios()),
                         [](const ::testing::TestParamInfo<scenario_t>& info) { return info.param.name; });

TEST(DnsScenarios, EveryFileHoldsScenarios)
{
    const auto all = load_scenarios();
    for (const char* file : {"resolver.txt", "query_manager.txt"})
        EXPECT_TRUE(std::any_of(all.begin(), all.end(), [file](const scenario_t& s) { return s.file == file; }))
            << file;
}

} // namespace
} // namespace qz::dns::client
