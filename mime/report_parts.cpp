// The report parts that the repacker adds to a message: the attachment,
// the summary (text and HTML with inline images) and the replacement of
// the whole content by a summary. All first make the top entity a
// multipart/mixed container.
#include "mime/codec.h"
#include "mime/mimetic_field.h"
#include "mime/mimetic_message.h"
#include <regex>
#include <string_view>
#include <vector>

namespace qd::mime {

namespace {

bool is_content_field(const std::string& name)
{
    static const std::regex re("content-(type|transfer-encoding|disposition|description|id)", std::regex::icase);
    return std::regex_match(name, re);
}

// Whether `b` occurs in what the container `e` wraps (its preamble,
// epilogue and parts, headers and bodies), searched where the text lies:
// a writer's copy of a message with a large attachment would double it.
// A boundary holds no blank, colon or line end, so it cannot span a field
// name and its value or two lines of the written text.
bool occurs_in(const mimetic::MimeEntity& e, const std::string& b)
{
    auto in = [&](std::string_view text) { return text.find(b) != std::string_view::npos; };
    if (in(e.body().preamble()) || in(e.body().epilogue()))
        return true;
    std::vector<const mimetic::MimeEntity*> pending(e.body().parts().begin(), e.body().parts().end());
    while (!pending.empty()) {
        const mimetic::MimeEntity* p = pending.back();
        pending.pop_back();
        for (const mimetic::Field& f : p->header())
            if (in(std::string_view(f.name().data(), f.name().size())) || in(f.value()))
                return true;
        const mimetic::Body& body = p->body();
        if (in(body) || in(body.preamble()) || in(body.epilogue()))
            return true;
        pending.insert(pending.end(), body.parts().begin(), body.parts().end());
    }
    return false;
}

// A fresh boundary (cryptographic random, see the patched generator) for
// `e`, drawn again in the unlikely case that it occurs in what it wraps.
void set_boundary(mimetic::MimeEntity& e)
{
    std::string b;
    do {
        b = std::string(mimetic::ContentType::Boundary());
    } while (occurs_in(e, b));
    e.header().contentType().param("boundary", b);
}

// A repacked message is written whole: a multipart whose closing delimiter
// was missing gets one, so that the parts added after it are not read as
// belonging to its last part.
void close_multiparts(mimetic::MimeEntity& top)
{
    std::vector<mimetic::MimeEntity*> pending{&top};
    while (!pending.empty()) {
        mimetic::MimeEntity* e = pending.back();
        pending.pop_back();
        e->body().closed(true);
        pending.insert(pending.end(), e->body().parts().begin(), e->body().parts().end());
    }
}

mimetic::MimeEntity* new_part(const std::string& type, const std::string& subtype)
{
    auto* e = new mimetic::MimeEntity;
    e->header().contentType().set(type, subtype);
    return e;
}

void set_description(mimetic::MimeEntity& e, const std::string& text)
{
    static_cast<mimetic::FieldValue&>(e.header().contentDescription()).set_value_text(text);
}

mimetic::MimeEntity* text_part(const std::string& subtype, const std::string& text)
{
    mimetic::MimeEntity* e = new_part("text", subtype);
    e->header().contentType().param("charset", "utf-8");
    e->header().contentTransferEncoding().mechanism("Base64");
    e->body().assign(codec::base64_t::encode(text));
    return e;
}

mimetic::MimeEntity* summary_part(const std::string& text, const std::string& html, const std::vector<image_t>& images)
{
    mimetic::MimeEntity* summary = new_part("multipart", "alternative");
    set_description(*summary, "Tavri summary");
    summary->body().parts().push_back(text_part("plain", text));
    mimetic::MimeEntity* related = new_part("multipart", "related");
    summary->body().parts().push_back(related);
    related->body().parts().push_back(text_part("html", html));
    for (const image_t& img : images) {
        mimetic::MimeEntity* e = new_part("image", img.subtype);
        related->body().parts().push_back(e);
        mimetic::Header& h = e->header();
        h.contentTransferEncoding().mechanism(mimetic_message_t::transfer_encoding_);
        static_cast<mimetic::FieldValue&>(h.contentId()).set_value(img.content_id);
        h.contentDisposition().type("inline");
        h.contentDisposition().param("filename", img.filename);
        set_description(*e, "Tavri image");
        e->body().assign(img.data);
    }
    // boundaries last, when the content they wrap is complete
    set_boundary(*related);
    set_boundary(*summary);
    return summary;
}

} // namespace

bool mimetic_message_t::make_top_multipart_mixed()
{
    close_multiparts(top_);
    mimetic::Header& h = top_.header();
    // A multipart/mixed the parser kept opaque (no usable boundary) has no
    // delimiters readers split on: it is wrapped like any other content.
    if (h.hasField("Content-Type") && !top_.body().opaque()) {
        const mimetic::ContentType& ct = static_cast<const mimetic::Header&>(h).contentType();
        if (to_lower(ct.type()) == "multipart" && to_lower(ct.subtype()) == "mixed")
            return false;
    }
    auto* child = new mimetic::MimeEntity;
    mimetic::Header rest;
    for (const mimetic::Field& f : h) {
        if (is_content_field(std::string(f.name())))
            child->header().push_back(f);
        else
            rest.push_back(f);
    }
    static_cast<std::deque<mimetic::Field>&>(h).swap(rest);
    mimetic::Body& body = top_.body();
    static_cast<std::string&>(child->body()).swap(body);
    child->body().parts().swap(body.parts());
    child->body().preamble().swap(body.preamble());
    child->body().epilogue().swap(body.epilogue());
    child->body().opaque(body.opaque());
    child->body().closed(body.closed());
    child->body().cut(body.cut());
    child->body().closingLineEnd(body.closingLineEnd());
    body.closingLineEnd(std::string());
    child->headerCut(top_.headerCut());
    // the new container is written whole: empty line after the header,
    // closing delimiter and a line end after it
    body.opaque(false);
    body.closed(true);
    body.cut(false);
    body.epilogue() = "\r\n";
    top_.headerEnd(mimetic::MimeEntity::heEmptyLine);
    // A message that becomes MIME says so.
    if (!h.hasField("MIME-Version"))
        add_field("MIME-Version", "1.0");
    h.contentType().set("multipart", "mixed");
    bool empty_container = false;
    if (child->header().hasField("Content-Type")) {
        const mimetic::ContentType& cct = static_cast<const mimetic::Header&>(child->header()).contentType();
        empty_container = to_lower(cct.type()) == "multipart" && child->body().parts().empty() && child->body().empty();
    }
    if (empty_container)
        delete child;
    else
        top_.body().parts().push_front(child);
    return true;
}

void mimetic_message_t::add_attachment(std::string type, std::string subtype, std::string filename, std::string data)
{
    changing();
    bool created = make_top_multipart_mixed();
    mimetic::MimeEntity* e = new_part("application", "octet-stream");
    mimetic::Header& h = e->header();
    h.contentType().set(type, subtype);
    h.contentTransferEncoding().mechanism("Base64");
    h.contentDisposition().type("attachment");
    h.contentDisposition().param("filename", filename);
    set_description(*e, "Tavri attachment");
    e->body().assign(codec::base64_t::encode(data));
    top_.body().parts().push_back(e);
    // an existing container keeps its boundary
    if (created)
        set_boundary(top_);
}

void mimetic_message_t::add_summary(std::string text, std::string html, std::vector<image_t> images)
{
    changing();
    bool created = make_top_multipart_mixed();
    top_.body().parts().push_front(summary_part(text, html, images));
    // an existing container keeps its boundary
    if (created)
        set_boundary(top_);
}

void mimetic_message_t::replace_with_summary(std::string text, std::string html, std::vector<image_t> images)
{
    changing();
    bool created = make_top_multipart_mixed();
    top_.body().clear();
    for (mimetic::MimeEntity* p : top_.body().parts())
        delete p;
    top_.body().parts().clear();
    top_.body().parts().push_front(summary_part(text, html, images));
    // an existing container keeps its boundary
    if (created)
        set_boundary(top_);
}

} // namespace qd::mime
