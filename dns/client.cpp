// Queries, their wire forms and answer checks; the name-server set.
#include "dns/client.h"

#include "dns/random.h"

#include <boost/asio/ip/address.hpp>

namespace qz::dns::client {

namespace {
// UDP requests are kept to the classic DNS datagram size (RFC 1035 4.2.1).
constexpr size_t udp_request_limit = 512;
// The largest length that the 2-byte prefix of a TCP message can express.
constexpr size_t tcp_message_limit = 65535;
} // namespace

std::shared_ptr<query_t> query_t::make(const std::string& name, rtype_t type, rclass_t rclass, uint16_t flags)
{
    return make(name, type, rclass, flags, nullptr);
}

// The name is stored as given; one that cannot be encoded shows up only when a request form is
// built.
std::shared_ptr<query_t> query_t::make(const std::string& name, rtype_t type, rclass_t rclass, uint16_t flags,
                                       std::shared_ptr<edns::record_t> edns)
{
    auto q = std::make_shared<query_t>();
    q->request.id = random_u16();
    q->request.flags = flags;
    q->request.questions.push_back({name, type, rclass});
    q->request.edns = std::move(edns);
    return q;
}

const std::vector<uint8_t>& query_t::udp_request()
{
    // An empty vector means "not encoded yet". Code that edits the public request member directly
    // must clear udp_bytes as well, or the old bytes are returned.
    if (udp_bytes.empty()) {
        // The encoder cannot grow its vector, so it gets the full 512 bytes and the result is cut
        // to what was written. Working in a local keeps udp_bytes empty if encoding throws.
        std::vector<uint8_t> bytes(udp_request_limit, 0);
        encoder_t encoder(bytes, 0, bytes.size());
        request.encode(encoder, nullptr);
        bytes.resize(encoder.offset());
        udp_bytes = std::move(bytes);
    }
    return udp_bytes;
}

void query_t::tcp_request_append_to(std::vector<uint8_t>& out) const
{
    const size_t start = out.size();
    // Grows to the worst case first, then shrinks. With 10 bytes already in out and a 300-byte
    // request, the size goes from 10 to 65547 and ends at 10 + 2 + 300 = 312.
    out.resize(start + 2 + tcp_message_limit);
    try {
        encoder_t encoder(out, start, 2 + tcp_message_limit);
        encoder.write_block16([this](encoder_t& body) { request.encode(body, nullptr); });
        // The encoder began at start in the same vector, so its offset is already the absolute end
        // of the message.
        out.resize(encoder.offset());
    } catch (...) {
        // Cuts off the padding and any partly written request, so earlier messages in out survive
        // the error.
        out.resize(start);
        throw;
    }
}

bool query_t::answers_question(const message_t& reply) const
{
    if (reply.qr != 1 || reply.opcode != request.opcode)
        return false;
    if (reply.questions.empty()) {
        // Servers may leave the question out of an error reply (FormErr,
        // NotImp, Refused...). Such a reply can only make the query fail, so it
        // is taken; a NoError or NXDomain reply must carry the question.
        return reply.rcode != ERR_OK && reply.rcode != ERR_NOT_EXIST;
    }
    if (reply.questions.size() != 1)
        return false;
    const question_t& asked = question();
    const question_t& got = reply.questions.front();
    return got.type == asked.type && got.rclass == asked.rclass && dname_equal(got.name, asked.name);
}

query_t::answer_t query_t::set_response(const std::vector<uint8_t>& bytes, boost::system::error_code& ec)
{
    // Decoded into a local, so response changes only after every check has passed.
    message_t reply;
    try {
        decoder_t decoder(bytes);
        reply.decode(decoder);
        if (decoder.remaining()) {
            ec = make_error_code(ERR_BAD_FORMAT);
            return answer_t::malformed;
        }
    } catch (const boost::system::system_error& e) {
        ec = e.code();
        return answer_t::malformed;
    } catch (const std::exception&) {
        ec = make_error_code(ERR_BAD_FORMAT);
        return answer_t::malformed;
    }
    if (!answers_question(reply)) {
        // A foreign reply is not an error, so ec is cleared and the caller has to look at the
        // return value to tell it from an accepted one.
        ec.clear();
        return answer_t::foreign;
    }
    response = std::move(reply);
    ec.clear();
    return answer_t::accepted;
}

void query_t::set_id(uint16_t id)
{
    // The id is part of the encoded bytes, so they are dropped when it changes; setting the same
    // id again keeps them.
    if (request.id != id)
        udp_bytes.clear();
    request.id = id;
}

void query_t::set_question_name(const std::string& name)
{
    request.questions.front().name = name;
    udp_bytes.clear();
}

std::shared_ptr<ns_set_t> ns_set_t::make() { return std::make_shared<ns_set_t>(); }

std::shared_ptr<ns_set_t> ns_set_t::make(const endpoint_t& endpoint)
{
    auto set = make();
    set->add(endpoint);
    return set;
}

std::shared_ptr<ns_set_t> ns_set_t::make(const std::string& address, uint16_t port)
{
    auto set = make();
    set->add(address, port);
    return set;
}

void ns_set_t::add(const std::string& address, uint16_t port) { add(boost::asio::ip::make_address(address), port); }

// Returns the number of matching records, not the growth of the set. Two A records with the same
// address return 2 but add one endpoint.
size_t ns_set_t::add(const std::string& name, const std::vector<rrecord_t>& records)
{
    size_t count = 0;
    // Asking for ANY lets one pass pick up both address types. The casts skip a record whose data
    // is null or of another class.
    rrecord_enumerate(records, name, rtype_t::ANY, rclass_t::IN, [&](const rrecord_t& r, bool&) {
        if (r.type == rtype_t::A) {
            if (auto* a = dynamic_cast<const a_rrdata_t*>(r.data.get())) {
                add(boost::asio::ip::address(a->address), 53);
                ++count;
            }
        } else if (r.type == rtype_t::AAAA) {
            if (auto* a = dynamic_cast<const aaaa_rrdata_t*>(r.data.get())) {
                add(boost::asio::ip::address(a->address), 53);
                ++count;
            }
        }
    });
    return count;
}

// The pointer refers into query.response.answers, so it must not be used after the response is
// replaced.
const rrecord_t* get_cname_rrecord(const query_t& query)
{
    const rrecord_t* found = nullptr;
    const question_t& q = query.question();
    rrecord_enumerate(query.response.answers, q.name, rtype_t::CNAME, q.rclass, [&](const rrecord_t& r, bool& stop) {
        if (dynamic_cast<const cname_rrdata_t*>(r.data.get())) {
            found = &r;
            stop = true;
        }
    });
    return found;
}

const rrecord_t* get_dname_rrecord(const query_t& query)
{
    const rrecord_t* found = nullptr;
    const question_t& q = query.question();
    // A DNAME is owned by an ancestor of the question name, so the search cannot filter by owner;
    // the callback checks the relation instead.
    rrecord_enumerate(query.response.answers, rtype_t::DNAME, q.rclass, [&](const rrecord_t& r, bool& stop) {
        if (dname_is_subdomain(q.name, r.name) && dynamic_cast<const dname_rrdata_t*>(r.data.get())) {
            found = &r;
            stop = true;
        }
    });
    return found;
}

std::string answer_name(const query_t& query)
{
    const question_t& q = query.question();
    // For these types the CNAME record is itself an answer, so the alias must not be followed.
    if (q.type == rtype_t::CNAME || q.type == rtype_t::ANY)
        return q.name;
    // Follows one alias only; a chain of CNAMEs is not walked to its end. The static_cast is
    // enough because get_cname_rrecord() has already checked the data's class.
    if (const rrecord_t* cname = get_cname_rrecord(query))
        return static_cast<const cname_rrdata_t&>(*cname->data).name;
    return q.name;
}

void enumerate_answers(const query_t& query, const rrecord_visitor_t& callback)
{
    const question_t& q = query.question();
    // If a.test is asked for type A and the answers hold a CNAME from a.test to b.test plus an A
    // record of b.test, that A record is the one visited.
    rrecord_enumerate(query.response.answers, answer_name(query), q.type, q.rclass, callback);
}

} // namespace qz::dns::client
