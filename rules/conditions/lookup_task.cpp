// Lookup request texts and the lookup task; see lookup_task.h.
#include "rules/conditions/lookup_task.h"

#include "framework/error.h"
#include "framework/exception_text.h"
#include "framework/log.h"
#include "mime/url_finder.h"

#include <cctype>

namespace qd::rules::conditions::detail {

namespace {

// Turns a request text into a MelviD lookup and the lookup's answer into a condition result. The
// text is parsed first and becomes a function that issues the request; the task holds that
// function, the request handle and the continuation. `start` sends the request, `on_answer` runs
// the continuation, and the result goes to the processing either as a value or through an inner
// task that gets the same callback. `stop` cuts both stages off, whichever is running.
const char* const prefix = "Lookup: ";

// The prefix compared without regard to case, then at least one character.
bool has_prefix(const std::string& text, const char* word)
{
    // Only the text is raised to upper case, so `word` must be given in capitals. With "AD@" the
    // loop ends at i = 3 and a text of size 3 fails the last test, while "ad@x" passes.
    std::size_t i = 0;
    for (; word[i] != '\0'; ++i)
        if (i >= text.size() || std::toupper(static_cast<unsigned char>(text[i])) != word[i])
            return false;
    return text.size() > i;
}

} // namespace

boost::optional<lookup_request_t> parse_lookup_request(const std::string& request)
{
    // Neither word begins with the other, so their order does not matter. Only the leading prefix
    // is cut: "AD@LDAP@name" is an AD request for the tag "LDAP@name".
    for (const auto& [word, ad] : {std::pair{"AD@", true}, std::pair{"LDAP@", false}}) {
        if (has_prefix(request, word)) {
            lookup_request_t parsed;
            parsed.ad = ad;
            parsed.tag = request.substr(std::char_traits<char>::length(word));
            return parsed;
        }
    }
    return boost::none;
}

request_method_t make_request_method(const std::string& request, std::chrono::milliseconds timeout)
{
    auto parsed = parse_lookup_request(request);
    if (!parsed) {
        cf_log_t::log(cf_log_t::Error, prefix, "Can not detect request type. Request string is: ", request);
        throw boost::system::system_error(qz::make_error_code(qz::EC_INVALID_ARGUMENT));
    }
    // The tag is captured by value because the function is called at `start`, when the request
    // text may be gone.
    if (parsed->ad)
        return [tag = parsed->tag, timeout](melvid::request_t& handle, const lookup_answer_t& answer) {
            handle.lookup_ad(tag, answer, timeout);
        };
    return [tag = parsed->tag, timeout](melvid::request_t& handle, const lookup_answer_t& answer) {
        handle.lookup_ldap(tag, answer, timeout);
    };
}

evaluation_result_t make_lookup_evaluation(const std::shared_ptr<melvid::proxy_t>& proxy, const std::string& request,
                                           continuation_t continuation, std::chrono::milliseconds timeout)
{
    // Parsed before the proxy is tested, so a bad text is logged and reported as such even without
    // a proxy.
    request_method_t method = make_request_method(request, timeout);
    if (!proxy)
        throw boost::system::system_error(qz::make_error_code(qz::EC_INVALID_STATE), "MelviD");
    evaluation_result_t result;
    result.task = std::make_shared<lookup_task_t>(proxy, std::move(method), std::move(continuation));
    return result;
}

lookup_task_t::lookup_task_t(const std::shared_ptr<melvid::proxy_t>& proxy, request_method_t method,
                             continuation_t continuation)
    : method_(std::move(method)), make_condition_(std::move(continuation))
{
    // Held in an optional so that `stop` can end the request while the task itself lives on.
    request_.emplace(proxy);
}

void lookup_task_t::start(const done_t& done)
{
    done_ = done;
    // After `stop` the handle is gone: a late `start` sends nothing and `done` is never called.
    if (!request_)
        return;
    // A plain pointer: `stop` and the destructor withdraw the request, so
    // the answer never outlives this task.
    lookup_task_t* self = this;
    method_(*request_, [self](const boost::system::error_code& error, const melvid::lines_t& lines) {
        self->on_answer(error, lines);
    });
}

void lookup_task_t::on_answer(const boost::system::error_code& error, const melvid::lines_t& lines)
{
    // The processing may drop this task from inside `done`: nothing of it
    // is touched after that call.
    if (error) {
        // Called through a local copy, since `done` may lead to `stop`, which clears `done_`, or
        // to the end of this task while the function is still running.
        done_t done = done_;
        if (done)
            done(utils::make_exception_ptr(error, "MelviD"), false);
        return;
    }
    boost::system::error_code failure;
    try {
        evaluation_result_t result = make_condition_(lines);
        // Stored before the inner task starts, so that a `stop` from then on reaches it.
        inner_ = result;
        if (result.value) {
            done_t done = done_;
            if (done)
                done(std::exception_ptr(), *result.value);
            return;
        }
        if (result.task) {
            // The inner task reports straight to the processing; this task takes no further part
            // except to pass on `stop`.
            result.task->start(done_);
            return;
        }
        // A continuation that gives neither value nor task would leave the processing waiting, so
        // it is reported as an error.
        failure = qz::make_error_code(qz::EC_INVALID_STATE);
    } catch (const boost::system::system_error& e) {
        log_condition_failure(e);
        failure = e.code();
    }
    done_t done = done_;
    if (done)
        done(utils::make_exception_ptr(failure, "MelviD"), false);
}

void log_condition_failure(const boost::system::system_error& error)
{
    cf_log_t::log(cf_log_t::Error, prefix,
                  "Can not create condition from lookup response. Error: ", exception_text(error));
}

void lookup_task_t::stop()
{
    // The request goes first, so no answer can start an inner task after this point.
    request_.reset();
    if (inner_ && inner_->task)
        inner_->task->stop();
    done_ = nullptr;
}

} // namespace qd::rules::conditions::detail
