// Scan jobs over one Ostrel link; see client.h.
#include "clients/ostrel/client.h"

#include "clients/sibling_log.h"
#include "framework/error.h"
#include "framework/log.h"

#include <boost/intrusive/list.hpp>

#include <new>
#include <set>

namespace qd::ostrel {

namespace {

const char* const prefix = "Ostrel client: ";

// Jobs of one state in arrival order, linked through their entries.
using job_list_t = boost::intrusive::list<
    job_entry_t, boost::intrusive::member_hook<job_entry_t, boost::intrusive::list_member_hook<>, &job_entry_t::hook>>;

// Null for an empty list, where front() would be undefined.
job_entry_t* first(job_list_t& list) noexcept { return list.empty() ? nullptr : &list.front(); }

// Searches one state only, so a reply that comes in the wrong state finds nothing, even when its
// serial belongs to a live job.
job_entry_t* find(job_list_t& list, std::uint32_t serial) noexcept
{
    for (job_entry_t& e : list)
        if (e.serial == serial)
            return &e;
    return nullptr;
}

// clear() would keep the capacity; swapping with an empty vector gives the memory back.
void release(std::vector<char>& buffer) { std::vector<char>().swap(buffer); }

} // namespace

const char* job_state_name(std::int32_t state) noexcept
{
    switch (state) {
    case job_stopped:
        return "Stopped";
    case job_wait_ready:
        return "WaitReady";
    case job_sending:
        return "Sending";
    case job_scanning:
        return "Scanning";
    case job_data_requested:
        return "DataRequested";
    case job_receiving:
        return "Receiving";
    default:
        return "?";
    }
}

// Each live job is linked into the one list that its state indexes, and set_state() moves it and
// changes the state together. The link's callbacks find jobs through these lists and hold no job
// pointer between calls. A callback that runs a delegate or the signal first takes a shared
// pointer to this object, since either may drop the client that owns it.
class client_t::Impl final : public ipc_t::delegate_t, public std::enable_shared_from_this<Impl> {
public:
    Impl(std::shared_ptr<ipc_t> ipc, std::size_t chunk_size, download_limits_t limits)
        : ipc_(std::move(ipc)), chunk_size_(chunk_size), limits_(limits)
    {
    }

    void add_job(job_entry_t& entry, job_delegate_t& delegate);
    void cancel_job(job_entry_t& entry);
    void detach_job(job_entry_t& entry);
    // Zero doubles as the mark of a dead client. add_job() does not check it, so the caller has to
    // ask first.
    bool is_alive() const noexcept { return next_serial_ != 0; }
    void retire() noexcept { next_serial_ = 0; }
    // Empties the lists without touching the jobs' states.
    void forget_jobs() noexcept
    {
        for (auto& list : lists_)
            list.clear();
        // The jobs forgotten here will not pass through set_state() again, which is where their
        // share is otherwise taken off.
        in_flight_ = 0;
    }

    std::shared_ptr<ipc_t> ipc_;
    // Fires with an empty code when a job finishes and with the error when one fails. A link
    // failure fires it once for all jobs together; cancelled and detached jobs do not fire it.
    boost::signals2::signal<void(const boost::system::error_code&)> outcome;

private:
    // qd::ostrel::ipc_t::delegate_t
    void on_ready() override;
    void on_ipc_error(const boost::system::error_code& error) override;
    void on_sent() override;
    void on_scan_response(std::uint32_t job_id, const qz::ScanReport& report) override;
    void on_data_response(std::uint32_t job_id, std::uint64_t size) override;
    void on_data_chunk(std::uint32_t job_id, const char* data, std::size_t size) override;
    void on_alarm(std::uint32_t job_id, const boost::system::error_code& error) override;

    // Only for states 0 to 4: job_stopped is -1 and has no list.
    job_list_t& list(std::int32_t state) { return lists_[static_cast<std::size_t>(state)]; }
    void set_state(job_entry_t& job, std::int32_t state);
    void start_job(job_entry_t& job);
    // These two call into the delegate last: the entry may be gone after.
    void finish_job(job_entry_t& job);
    void fail_job(job_entry_t& job, const boost::system::error_code& error);
    // An answer for no job in that state; silent for a withdrawn one.
    void not_found(const char* what, std::uint32_t job_id) const;
    // Whether the job may download `size` cured bytes; `error` says why
    // not.
    bool admit_download(job_entry_t& job, std::uint64_t size, boost::system::error_code& error);

    job_list_t lists_[5];
    std::uint32_t next_serial_ = 1;
    // True between on_ready() and a link failure; RESET frames for cancelled or refused jobs are
    // sent only while it holds.
    bool ready_ = false;
    std::size_t chunk_size_;
    download_limits_t limits_;
    // Announced cured bytes of the jobs now receiving.
    std::uint64_t in_flight_ = 0;
    // Jobs withdrawn while the agent knew them: what it still sends for
    // them is dropped without a line. Serials only grow, so the oldest
    // go first when the set is full.
    std::set<std::uint32_t> withdrawn_;
};

// Withdrawn jobs remembered per client.
constexpr std::size_t max_withdrawn = 65536;

// Passing the state the job already has is allowed and moves it to the back of its list; on_sent()
// relies on that to take turns.
void client_t::Impl::set_state(job_entry_t& job, std::int32_t state)
{
    if (cf_log_t::enabled(cf_log_t::Debug))
        cf_log_t::log(cf_log_t::Debug, prefix, "state changing (serial=", job.serial, "): ", job_state_name(job.state),
                      " -> ", job_state_name(state));
    // Unlinked before it is linked again, since the one hook can be in a single list at a time.
    if (job.state != job_stopped)
        list(job.state).erase(list(job.state).iterator_to(job));
    // Whichever way a job leaves Receiving (done, failed, cancelled or detached), its announced
    // bytes come off the total here. With 3000 in flight and 1000 announced, 2000 remain.
    if (job.state == job_receiving && state != job_receiving) {
        in_flight_ -= job.announced;
        job.announced = 0;
        release(job.buffer);
        job.download.release();
    }
    if (state != job_stopped)
        list(state).push_back(job);
    job.state = state;
}

// The entry must not be in a list: its state is overwritten here without unlinking it. It must
// also stay at its address until it is stopped, because the lists link the entry itself.
void client_t::Impl::add_job(job_entry_t& entry, job_delegate_t& delegate)
{
    entry.delegate = &delegate;
    entry.offset = 0;
    entry.state = job_stopped;
    entry.serial = next_serial_;
    // Serial 4294967295 is still handed out; the counter then becomes 0 instead of wrapping to
    // serials already used, and the client counts as dead.
    next_serial_ = next_serial_ == 0xffffffffu ? 0 : next_serial_ + 1;
    if (ready_)
        start_job(entry);
    else
        set_state(entry, job_wait_ready);
}

// Sends nothing of the object itself: the job only queues in Sending, and on_sent() hands out the
// first chunk.
void client_t::Impl::start_job(job_entry_t& job)
{
    ipc_->init(job.serial);
    job.delegate->get_data(job.buffer);
    // Kept apart because the buffer is freed after the upload, while admit_download() still needs
    // the size to bound the cured object.
    job.object_size = job.buffer.size();
    job.offset = 0;
    set_state(job, job_sending);
}

void client_t::Impl::cancel_job(job_entry_t& entry)
{
    if (entry.state == job_stopped)
        return;
    // A job still in WaitReady was never announced with init(), so the agent has nothing to reset
    // and no late reply can come for it.
    if (entry.state != job_wait_ready && ready_) {
        ipc_->reset(entry.serial);
        // Replies already on their way will find no job; not_found() sees the serial here and
        // stays silent.
        withdrawn_.insert(entry.serial);
        if (withdrawn_.size() > max_withdrawn)
            withdrawn_.erase(withdrawn_.begin());
    }
    set_state(entry, job_stopped);
    entry.delegate = nullptr;
}

// Unlike cancel_job(), this neither sends RESET nor remembers the serial, so a late reply for the
// job is logged as unknown.
void client_t::Impl::detach_job(job_entry_t& entry)
{
    set_state(entry, job_stopped);
    entry.delegate = nullptr;
}

void client_t::Impl::finish_job(job_entry_t& job)
{
    auto self = shared_from_this();
    ipc_->reset(job.serial);
    // Stopped and unlinked before the delegate hears of it, so that finished() may destroy the
    // entry or add it again.
    set_state(job, job_stopped);
    job_delegate_t* delegate = job.delegate;
    if (delegate)
        delegate->finished({});
    // Touches only this object, which `self` keeps alive; the job may be gone by now.
    outcome({});
}

// Sends no RESET and does not fire `outcome`; callers do what their case needs. They must not
// touch the job afterwards.
void client_t::Impl::fail_job(job_entry_t& job, const boost::system::error_code& error)
{
    set_state(job, job_stopped);
    job_delegate_t* delegate = job.delegate;
    if (delegate)
        delegate->finished(error);
}

void client_t::Impl::not_found(const char* what, std::uint32_t job_id) const
{
    if (withdrawn_.count(job_id))
        return;
    // An agent may send these as fast as it can write.
    static cf_burst_log_t stray = clients::sibling_burst_log(cf_log_t::Error);
    // The limiter is static, so all clients share its allowance of lines.
    stray.log(prefix, what, ": job not found: ", job_id, ": ignoring");
}

void client_t::Impl::on_ready()
{
    auto self = shared_from_this();
    // Set before the waiting jobs are started, so that a job added from within get_data() starts
    // at once instead of joining the list being emptied.
    ready_ = true;
    // get_data may not leave the list; each start moves one job out.
    while (!list(job_wait_ready).empty())
        start_job(*first(list(job_wait_ready)));
}

// Sends one chunk for the job at the head. With jobs A and B uploading, the chunks go out as A, B,
// A, B.
void client_t::Impl::on_sent()
{
    auto self = shared_from_this();
    job_entry_t* job = first(list(job_sending));
    if (!job)
        return;
    // An object of 10 bytes with chunks of 4 goes out as 4, 4 and 2. An empty one sends a single
    // chunk of no bytes and then asks for the scan. The chunk size must be above zero, or the
    // offset would not move.
    const std::size_t n = std::min(job->buffer.size() - job->offset, chunk_size_);
    ipc_->data_chunk(job->serial, job->buffer.data() + job->offset, n);
    job->offset += n;
    if (job->offset == job->buffer.size()) {
        // Frees the upload before the scan, so waiting for the report costs no object memory.
        release(job->buffer);
        ipc_->scan_request(job->serial, job->delegate->scan_options());
        set_state(*job, job_scanning);
    } else {
        // Same state, but now last in the list: the next call serves another upload first.
        set_state(*job, job_sending);
    }
}

void client_t::Impl::on_scan_response(std::uint32_t job_id, const qz::ScanReport& report)
{
    auto self = shared_from_this();
    job_entry_t* job = find(list(job_scanning), job_id);
    if (!job) {
        not_found("scan response", job_id);
        return;
    }
    job->delegate->set_report(report);
    // The delegate only stores the report; look again all the same, so a
    // job that went away meanwhile is never touched.
    job = find(list(job_scanning), job_id);
    if (!job)
        return;
    // Only a cured object has bytes to fetch; any other report ends the job here.
    if (report.cured()) {
        ipc_->get_data_request(job->serial);
        set_state(*job, job_data_requested);
    } else {
        finish_job(*job);
    }
}

void client_t::Impl::on_data_response(std::uint32_t job_id, std::uint64_t size)
{
    auto self = shared_from_this();
    // A second data response for the same job finds nothing, as the first has moved it on or ended
    // it.
    job_entry_t* job = find(list(job_data_requested), job_id);
    if (!job) {
        not_found("data response", job_id);
        return;
    }
    boost::system::error_code error;
    if (!admit_download(*job, size, error)) {
        release(job->buffer);
        // Tells the agent to drop the job, which otherwise still has the cured bytes to send.
        if (ready_)
            ipc_->reset(job->serial);
        fail_job(*job, error);
        outcome(error);
        return;
    }
    job->offset = 0;
    release(job->buffer);
    if (size != 0) {
        // From here the announced size, the total in flight and the state belong together;
        // set_state() undoes the first two when the job leaves Receiving.
        set_state(*job, job_receiving);
        job->announced = static_cast<std::size_t>(size);
        in_flight_ += size;
        return;
    }
    // With a size of 0 no chunk completes the download, so the empty result is delivered at once.
    // The job is looked up again afterwards because set_data() may have cancelled or destroyed it.
    job->delegate->set_data(job->buffer);
    job = find(list(job_data_requested), job_id);
    if (job)
        finish_job(*job);
}

void client_t::Impl::on_data_chunk(std::uint32_t job_id, const char* data, std::size_t size)
{
    auto self = shared_from_this();
    job_entry_t* job = find(list(job_receiving), job_id);
    if (!job) {
        not_found("data chunk", job_id);
        return;
    }
    // Cannot wrap, since the offset is kept at or below the announced size. With 100 announced and
    // 90 received, a chunk of 11 is refused.
    const std::size_t remaining = job->announced - job->offset;
    if (size > remaining) {
        cf_log_t::log(cf_log_t::Error, prefix, "data chunk: invalid size: ", size, ", expected less or equal than ",
                      remaining, ", (job id: ", job_id, ")");
        throw qz::EC_DATA_CORRUPTED;
    }
    // Grown as the bytes come, doubling but never past the announced size.
    const std::size_t needed = job->offset + size;
    // With 1000 announced and room for 300, needing 350 reserves 600; needing 650 after that would
    // double to 1200 and is held to 1000.
    if (needed > job->buffer.capacity()) {
        try {
            job->buffer.reserve(std::min(job->announced, std::max(needed, 2 * job->buffer.capacity())));
        } catch (const std::bad_alloc&) {
            static cf_burst_log_t no_memory = clients::sibling_burst_log(cf_log_t::Error);
            no_memory.log(prefix, "data chunk: no memory for ", job->announced, " bytes, (job id: ", job_id, ")");
            // Running out of memory ends this job alone, with EC_NO_MEMORY; the link and the other
            // jobs go on.
            const auto error = qz::make_error_code(qz::EC_NO_MEMORY);
            if (ready_)
                ipc_->reset(job->serial);
            fail_job(*job, error);
            outcome(error);
            return;
        }
    }
    // The room was reserved above, so this insert does not allocate.
    job->buffer.insert(job->buffer.end(), data, data + size);
    job->offset = needed;
    if (job->offset != job->announced)
        return;
    // The job is still in Receiving during this call, so the lookup after it tells whether the
    // delegate let it live.
    job->delegate->set_data(job->buffer);
    job = find(list(job_receiving), job_id);
    if (!job)
        return;
    release(job->buffer);
    finish_job(*job);
}

// Checks the job's own limit, then the client's total, then the message budget. The budget comes
// last because it is the only check that takes something, so an earlier refusal has nothing to
// give back. The caller adds the size to in_flight_.
bool client_t::Impl::admit_download(job_entry_t& job, std::uint64_t size, boost::system::error_code& error)
{
    // The size is the agent's word: never trust it to size memory blindly,
    // never cut it to fit.
    const std::uint64_t own_limit = std::min<std::uint64_t>(
        limits_.max_size, limits_.growth * static_cast<std::uint64_t>(job.object_size) + limits_.slack);
    static cf_burst_log_t refused = clients::sibling_burst_log(cf_log_t::Error);
    // With the default limits an object of 1 MiB may come back with up to 4,259,840 bytes (four
    // times its size plus 64 KiB), and one of 100 MiB is held to the cap of 256 MiB.
    if (size > own_limit) {
        refused.log(prefix, "data response: invalid size: ", size, ", (job id: ", job.serial, ")");
        error = qz::make_error_code(qz::EC_BAD_MESSAGE_FORMAT);
        return false;
    }
    // Compares with the room left instead of adding, so a huge size cannot overflow the sum. With
    // a total of 100 and 70 in flight, 30 passes and 31 is refused.
    if (size > limits_.max_in_flight - std::min(in_flight_, limits_.max_in_flight)) {
        refused.log(prefix, "data response: ", size, " bytes past the ", limits_.max_in_flight,
                    " cured bytes in flight, (job id: ", job.serial, ")");
        error = qz::make_error_code(qz::EC_LIMIT_REACHED);
        return false;
    }
    if (!job.download.resize(size)) {
        refused.log(prefix, "data response: ", size, " bytes past the message budget, (job id: ", job.serial, ")");
        error = qz::make_error_code(qz::EC_LIMIT_REACHED);
        return false;
    }
    return true;
}

void client_t::Impl::on_alarm(std::uint32_t job_id, const boost::system::error_code& error)
{
    auto self = shared_from_this();
    // WaitReady is left out: the agent has not been told of those jobs.
    for (std::int32_t state : {job_sending, job_scanning, job_data_requested, job_receiving}) {
        if (job_entry_t* job = find(list(state), job_id)) {
            fail_job(*job, error);
            outcome(error);
            // Returns at once, as the callbacks may have changed the lists and a serial is in one
            // of them at most.
            return;
        }
    }
    not_found("alarm", job_id);
}

void client_t::Impl::on_ipc_error(const boost::system::error_code& error)
{
    auto self = shared_from_this();
    static cf_burst_log_t failed = clients::sibling_burst_log(cf_log_t::Error);
    failed.log(prefix, "IPC error: ", error.message());
    // Both marks are set before any callback runs: a job cancelled from one then sends no RESET
    // over the broken link, and is_alive() already says no to new jobs.
    ready_ = false;
    next_serial_ = 0;
    // The outcome goes first: a failed job's owner may scan again at once,
    // and the proxy then listens to the new client only.
    outcome(error);
    // Callbacks may cancel or destroy other jobs: they leave their lists
    // and are not failed; always take the head again.
    for (std::int32_t state : {job_wait_ready, job_sending, job_scanning, job_data_requested, job_receiving})
        while (!list(state).empty())
            fail_job(*first(list(state)), error);
}

// ---------------------------------------------------------------------------

client_t::client_t(std::shared_ptr<ipc_t> ipc, std::size_t chunk_size, download_limits_t limits)
    : impl_(std::make_shared<Impl>(std::move(ipc), chunk_size, limits))
{
    // Done here and not in the constructor of Impl, where no shared pointer to it exists yet to
    // hand to the link.
    impl_->ipc_->start(impl_);
}

client_t::~client_t()
{
    // The link is stopped before the jobs are forgotten. Impl may outlive this object when a
    // callback further up the stack holds it, so the lists are emptied now; the entries belong to
    // others and may go at any time. No delegate is called.
    impl_->ipc_->stop();
    impl_->forget_jobs();
}

void client_t::add_job(job_entry_t& entry, job_delegate_t& delegate) { impl_->add_job(entry, delegate); }

void client_t::cancel_job(job_entry_t& entry) { impl_->cancel_job(entry); }

void client_t::detach_job(job_entry_t& entry) { impl_->detach_job(entry); }

bool client_t::is_alive() const { return impl_->is_alive(); }

void client_t::retire() { impl_->retire(); }

boost::signals2::connection client_t::subscribe(std::function<void(const boost::system::error_code&)> handler)
{
    // Dropping the returned connection does not disconnect the handler; it stays until it is
    // disconnected or Impl goes.
    return impl_->outcome.connect(std::move(handler));
}

} // namespace qd::ostrel
