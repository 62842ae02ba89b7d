// The configuration reference; see reference.h.
#include "doc/reference.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <deque>
#include <set>
#include <sstream>
#include <stdexcept>

namespace qd::doc {

const char* const documented_files[] = {
    "quild_config.proto", "rules.proto", "log.proto",     "local_user.proto",   "password.proto", "list.proto",
    "socket.proto",       "dnsxl.proto", "network.proto", "url_category.proto", "protocol.proto", "pair.proto",
    "scan_report.proto",  nullptr};

namespace {

namespace pb = google::protobuf;

const char* const root_message = "qz.QuilDConfig";
// Reached from rule sets, but written by the daemon, not configured:
// named, not documented.
const char* const not_documented = "qz.RuleVariable";

bool is_documented(const pb::FileDescriptor* file)
{
    for (const char* const* name = documented_files; *name; ++name)
        if (file->name() == *name)
            return true;
    return false;
}

// A leading comment as one line of a table cell.
template <class Descriptor>
std::string comment_of(const Descriptor* d)
{
    pb::SourceLocation location;
    if (!d->GetSourceLocation(&location) || location.leading_comments.empty())
        return "—";
    std::string text;
    std::istringstream lines(location.leading_comments);
    for (std::string line; std::getline(lines, line);) {
        line.erase(0, std::min(line.find_first_not_of(' '), line.size()));
        if (line.empty())
            continue;
        if (!text.empty())
            text += ' ';
        text += line;
    }
    std::string cell;
    for (char c : text) {
        if (c == '|')
            cell += '\\';
        cell += c;
    }
    return cell;
}

const char* label_of(const pb::FieldDescriptor* field)
{
    if (field->is_repeated())
        return "repeated";
    if (field->is_required())
        return "required";
    if (field->real_containing_oneof())
        return "oneof";
    return "optional";
}

std::string type_of(const pb::FieldDescriptor* field)
{
    if (field->message_type())
        return "`" + field->message_type()->full_name() + "`";
    if (field->enum_type())
        return "`" + field->enum_type()->full_name() + "`";
    return field->type_name();
}

class writer_t {
public:
    explicit writer_t(const pb::Descriptor* root) { queue_message(root); }

    std::string text()
    {
        out_ << "# Configuration reference\n\n"
             << "Generated from the schema (`proto/quild_config.proto` and the files it imports) by\n"
             << "`quild-config-reference`; do not edit by hand. Every field is optional unless it\n"
             << "says required; \"oneof\" fields exclude each other.\n";
        while (!messages_.empty()) {
            const pb::Descriptor* message = messages_.front();
            messages_.pop_front();
            write_message(message);
        }
        for (const pb::EnumDescriptor* e : enums_)
            write_enum(e);
        return out_.str();
    }

private:
    void queue_message(const pb::Descriptor* message)
    {
        if (is_documented(message->file()) && message->full_name() != not_documented &&
            seen_.insert(message->full_name()).second)
            messages_.push_back(message);
    }

    void queue_enum(const pb::EnumDescriptor* e)
    {
        if (is_documented(e->file()) && seen_.insert(e->full_name()).second)
            enums_.push_back(e);
    }

    void write_message(const pb::Descriptor* message)
    {
        out_ << "\n## `" << message->full_name() << "`\n\n";
        const std::string about = comment_of(message);
        if (about != "—")
            out_ << about << "\n\n";
        if (message->field_count() == 0) {
            out_ << "No fields.\n";
            return;
        }
        out_ << "| No. | Field | Label | Type | What it does |\n|---|---|---|---|---|\n";
        for (int i = 0; i < message->field_count(); ++i) {
            const pb::FieldDescriptor* field = message->field(i);
            out_ << "| " << field->number() << " | `" << field->name() << "` | " << label_of(field) << " | "
                 << type_of(field) << " | " << comment_of(field) << " |\n";
            if (field->message_type())
                queue_message(field->message_type());
            if (field->enum_type())
                queue_enum(field->enum_type());
        }
        for (int i = 0; i < message->nested_type_count(); ++i)
            queue_message(message->nested_type(i));
    }

    void write_enum(const pb::EnumDescriptor* e)
    {
        out_ << "\n## `" << e->full_name() << "` (enumeration)\n\n";
        const std::string about = comment_of(e);
        if (about != "—")
            out_ << about << "\n\n";
        out_ << "| Value | Name |\n|---|---|\n";
        for (int i = 0; i < e->value_count(); ++i)
            out_ << "| " << e->value(i)->number() << " | `" << e->value(i)->name() << "` |\n";
    }

    std::ostringstream out_;
    std::deque<const pb::Descriptor*> messages_;
    std::vector<const pb::EnumDescriptor*> enums_;
    std::set<std::string> seen_;
};

} // namespace

std::string config_reference(const google::protobuf::FileDescriptorSet& set)
{
    pb::DescriptorPool pool;
    for (const pb::FileDescriptorProto& file : set.file())
        if (!pool.BuildFile(file))
            throw std::runtime_error("the schema does not build: " + file.name());
    const pb::Descriptor* root = pool.FindMessageTypeByName(root_message);
    if (!root)
        throw std::runtime_error(std::string("no ") + root_message + " in the schema");
    return writer_t(root).text();
}

} // namespace qd::doc
