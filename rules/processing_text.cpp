// The text of a large message read off the event loop; see processing.h.
//
// Converting tens of megabytes of text, scanning it with the prefilter and
// searching its URLs would hold every other connection of the loop for
// hundreds of milliseconds. Before the walk starts, a job on the worker pool
// makes what the text and URL conditions read into the message's
// text cache; the walk then finds it there. While the job is out, nothing
// on the loop touches the message or the cache (the walk has not started),
// and the job holds both, so a processing dropped meanwhile leaves it
// nothing dangling; it stops at its next entity and its result is dropped.
#include "rules/processing.h"

#include "rules/conditions/host.h"
#include "rules/task.h"

#include "framework/exception_text.h"
#include "framework/log.h"

namespace qd::rules {

namespace {

// Below this the text is read on the loop, as each condition asks for it:
// a megabyte of text costs about a millisecond.
constexpr std::size_t off_loop_message_size = 1 << 20;

struct text_reads_t {
    bool bodies = false;
    bool urls = false;
};

text_reads_t text_reads(const qz::RuleSet& rules)
{
    text_reads_t reads;
    for (const auto& rule : rules.rule())
        for (const auto& condition : rule.condition())
            switch (condition.condition_case()) {
            case qz::RuleCondition::kBodyMatch:
                reads.bodies = true;
                break;
            case qz::RuleCondition::kUrlHostDnsxlInList:
            case qz::RuleCondition::kUrlCategoryInList:
            case qz::RuleCondition::kUrlCategoryLookup:
                reads.urls = true;
                break;
            default:
                break;
            }
    return reads;
}

} // namespace

void processing_t::walk()
{
    if (!read_text_off_loop())
        reduce();
}

bool processing_t::read_text_off_loop()
{
    if (!message_ || !task_.rule_set || message_size_ < off_loop_message_size)
        return false;
    const text_reads_t reads = text_reads(rules());
    if (!reads.bodies && !reads.urls)
        return false;
    auto message = message_;
    auto text = message_text_;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    text_reading_stop_ = stop;
    const unsigned depth = task_.scan_options.mail_max_level();
    const bool urls = reads.urls;
    std::weak_ptr<processing_t> weak = shared_from_this();
    if (cf_log_t::enabled(cf_log_t::Debug))
        cf_log_t::log(cf_log_t::Debug, "Rules processing: ", "text of a ", message_size_,
                      "-byte message read off the loop");
    jobs()->post([message, text, depth, urls, stop] { text->prepare(*message, depth, urls, *stop); },
                 [weak, text](const std::exception_ptr& failure) {
                     auto self = weak.lock();
                     if (!self || !self->callback_ || self->message_text_ != text)
                         return;
                     self->text_reading_stop_.reset();
                     if (self->end_if_text_refused())
                         return;
                     if (failure) {
                         // What the job made is not known to be whole: the
                         // conditions make it again.
                         cf_log_t::log(cf_log_t::Notice,
                                       "Rules processing: ", "text not read ahead: ", describe_exception(failure));
                         auto fresh = std::make_shared<message_text_t>();
                         fresh->use_prefilter(text->shared_prefilter());
                         fresh->use_lease(self->task_lease());
                         self->message_text_ = std::move(fresh);
                     }
                     // From an I/O service handler: whatever the walk throws
                     // ends this processing, not the event loop.
                     try {
                         self->reduce();
                     } catch (const std::exception& e) {
                         cf_log_t::log(cf_log_t::Error, "Rules processing: ", exception_text(e));
                         self->finish_call(std::current_exception());
                     }
                 });
    return true;
}

void processing_t::stop_text_reading()
{
    if (text_reading_stop_)
        *text_reading_stop_ = true;
    text_reading_stop_.reset();
}

} // namespace qd::rules
