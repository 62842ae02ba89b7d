// The text of a message for its conditions; see processing_text.h.
//
// Converting tens of megabytes of text, scanning it with the prefilter and
// searching its URLs would hold every other connection of the loop for
// hundreds of milliseconds. Before the walk starts, a job on the worker pool
// makes what the text and URL conditions read into the message's
// text cache; the walk then finds it there. While the job is out, nothing
// on the loop touches the message or the cache (the walk has not started),
// and the job holds both, so a processing dropped meanwhile leaves it
// nothing dangling; it stops at its next entity and its result is dropped.
#include "rules/processing_text.h"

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

// One for the whole walk: a text condition runs for every rule, and taking
// the queue, the cache and the message again for each would cost more than
// a condition the prefilter rules out.
const off_loop_t& processing_text_t::off_loop(const queue_ptr& jobs, const message_ptr& message)
{
    if (!off_loop_ || off_loop_->text != text_ || off_loop_->message != message) {
        off_loop_.reset();
        off_loop_.emplace(off_loop_t{jobs, text_, loop_share_, message});
    }
    return *off_loop_;
}

void processing_text_t::drop()
{
    off_loop_.reset();
    // A cache nothing else holds is emptied in place: the same as a fresh
    // one, without making one for every message.
    if (text_.use_count() == 1)
        *text_ = message_text_t();
    else
        text_ = std::make_shared<message_text_t>();
}

bool processing_text_t::read_off_loop(const queue_ptr& jobs, const message_ptr& message, const qz::RuleSet& rules,
                                      unsigned depth, reading_done_t done)
{
    if (!message || message_size_ < off_loop_message_size)
        return false;
    const text_reads_t reads = text_reads(rules);
    if (!reads.bodies && !reads.urls)
        return false;
    auto text = text_;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    reading_stop_ = stop;
    const bool urls = reads.urls;
    if (cf_log_t::enabled(cf_log_t::Debug))
        cf_log_t::log(cf_log_t::Debug, "Rules processing: ", "text of a ", message_size_,
                      "-byte message read off the loop");
    jobs->post([message, text, depth, urls, stop] { text->prepare(*message, depth, urls, *stop); },
               [done = std::move(done), text](const std::exception_ptr& failure) { done(text, failure); });
    return true;
}

bool processing_text_t::take_reading(const std::shared_ptr<message_text_t>& text, const std::exception_ptr& failure)
{
    if (text_ != text)
        return false;
    reading_stop_.reset();
    if (failure) {
        // What the job made is not known to be whole: the conditions make
        // it again.
        cf_log_t::log(cf_log_t::Notice, "Rules processing: ", "text not read ahead: ", describe_exception(failure));
        auto fresh = std::make_shared<message_text_t>();
        fresh->use_prefilter(text->shared_prefilter());
        text_ = std::move(fresh);
    }
    return true;
}

void processing_text_t::stop_reading()
{
    if (reading_stop_)
        *reading_stop_ = true;
    reading_stop_.reset();
}

} // namespace qd::rules
