/*
 * Turns the growing audio of a speaker's unfinished turn into running transcripts, each split into
 * a settled start and a tail that may still change. The service does the blocking recognition and
 * the word comparison; the session decides on its loop when a recognition starts and which results
 * reach a handler. A schedule call either starts a worker, replaces the waiting request or is
 * refused, and when a recognition completes, the same worker takes up the waiting request or ends.
 * A turn runs start_turn, schedule, finish_scheduling, flush_latest, finish_turn. Turn number and
 * worker id let late completions be recognised and dropped.
 */
#include "backend/realtime/partial_transcription.hpp"

#include <algorithm>
#include <system_error>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "engine/bootstrap/audio_factory.hpp"

namespace quorvel::backend {

namespace fs = std::filesystem;

namespace {

// A word as compared between hypotheses: case-folded, without leading and trailing characters that
// are neither letters, digits nor "_"; a word of punctuation alone keeps its folded form.
std::string comparable_word(const std::string& word) {
    // Folding comes before trimming, so "Hello," and "hello" both compare as "hello", while
    // characters inside a word stay: "don't" keeps its apostrophe.
    const std::string folded = text::casefold(word);
    const std::u32string points = text::to_code_points(folded);
    auto keep = [](char32_t c) { return text::is_letter(c) || text::is_digit(c) || c == U'_'; };
    std::size_t begin = 0;
    std::size_t end = points.size();
    while (begin < end && !keep(points[begin])) ++begin;
    while (end > begin && !keep(points[end - 1])) --end;
    // Without this, words made of punctuation alone would all become the empty string and match
    // one another.
    if (begin == end) return folded;
    return text::from_code_points(std::u32string_view(points).substr(begin, end - begin));
}

std::vector<std::string> comparable_words(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const auto& w : words) out.push_back(comparable_word(w));
    return out;
}

// Joins the half-open range [begin, end); the caller keeps begin <= end <= words.size(), and an
// empty range gives an empty string.
std::string joined(const std::vector<std::string>& words, std::size_t begin, std::size_t end) {
    return text::join(std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(begin),
                                               words.begin() + static_cast<std::ptrdiff_t>(end)),
                      " ");
}

// " .WAV " becomes "wav": one leading dot is dropped, so callers may pass the extension with or
// without it. A lone "." counts as empty and throws.
std::string normalized_extension(std::string_view file_extension) {
    std::string value = text::casefold(text::strip(file_extension));
    if (!value.empty() && value.front() == '.') value.erase(0, 1);
    if (value.empty()) throw ValueError("file_extension cannot be empty.");
    return value;
}

}  // namespace

std::string collapse_whitespace(std::string_view value) { return text::join(text::split_whitespace(value), " "); }

PartialTranscriptionResult::PartialTranscriptionResult(std::string_view text, long long revision,
                                                       long long turn_number, std::string_view stable_text,
                                                       std::string_view unstable_text)
    : text_(collapse_whitespace(text)),
      revision_(revision),
      turn_number_(turn_number),
      stable_text_(collapse_whitespace(stable_text)),
      unstable_text_(collapse_whitespace(unstable_text)) {
    // The checks run on the collapsed members, so a text of blanks alone is rejected as empty. The
    // two parts are not checked against the text: build_stable_parts can return a stable part that
    // the current text no longer begins with.
    if (text_.empty()) throw ValueError("text cannot be empty.");
    if (revision_ <= 0) throw ValueError("revision must be greater than zero.");
    if (turn_number_ <= 0) throw ValueError("turn_number must be greater than zero.");
    if (stable_text_.empty() && unstable_text_.empty()) unstable_text_ = text_;
}

PartialTranscriptionService::PartialTranscriptionService(std::optional<engine::AppSettings> settings,
                                                         fs::path snapshot_directory, std::int64_t minimum_audio_bytes,
                                                         double interval_seconds, int stability_guard_words)
    : settings_(std::move(settings)),
      snapshot_directory_(std::move(snapshot_directory)),
      minimum_audio_bytes_(minimum_audio_bytes),
      interval_seconds_(interval_seconds),
      stability_guard_words_(stability_guard_words) {
    if (minimum_audio_bytes_ <= 0) throw ValueError("minimum_audio_bytes must be greater than zero.");
    // Written as a negated comparison so that NaN, for which every ordering comparison is false,
    // is rejected too.
    if (!(interval_seconds_ > 0.0)) throw ValueError("interval_seconds must be greater than zero.");
    if (stability_guard_words_ < 0) throw ValueError("stability_guard_words cannot be negative.");
}

// The error_code overloads keep a file that vanishes between the two calls from throwing; it
// simply counts as not ready.
bool PartialTranscriptionService::can_transcribe(const fs::path& recording_path) const {
    if (!is_configured()) return false;
    std::error_code ec;
    if (!fs::is_regular_file(recording_path, ec) || ec) return false;
    const auto size = fs::file_size(recording_path, ec);
    if (ec) return false;
    return static_cast<std::int64_t>(size) >= minimum_audio_bytes_;
}

// The lock is held while the recogniser is built, so connections that arrive together on first use
// share one instance. If creation throws, the pointer stays empty and the next call tries again.
// Callers check is_configured first, because settings_ is dereferenced here.
std::shared_ptr<engine::SpeechRecognizer> PartialTranscriptionService::recognizer() const {
    std::lock_guard lock(recognizer_mutex_);
    if (!recognizer_) recognizer_ = engine::AudioFactory(*settings_).create_speech_recognizer();
    return recognizer_;
}

std::string PartialTranscriptionService::transcribe_snapshot(const fs::path& recording_path,
                                                             std::string_view language_code,
                                                             std::string_view file_extension) const {
    if (!is_configured()) throw StateError("Partial transcription is not configured.");
    std::error_code ec;
    // A file system error also makes exists return false, so it is reported as not found too.
    if (!fs::exists(recording_path, ec)) {
        throw NotFoundError("Partial audio file was not found: " + recording_path.string());
    }
    return transcribe_snapshot(AudioTurnSnapshot::of_file(recording_path), language_code, file_extension);
}

std::string PartialTranscriptionService::transcribe_snapshot(const AudioTurnSnapshot& snapshot,
                                                             std::string_view language_code,
                                                             std::string_view file_extension) const {
    if (!is_configured()) throw StateError("Partial transcription is not configured.");
    // Each upload has a name of its own, as a copy of the file would.
    const std::string name = "partial_" + Uuid::random_v4().hex() + "." + normalized_extension(file_extension);
    // The recogniser's lock is released before transcribe_audio runs, so one connection's
    // recognition does not hold up another's.
    return collapse_whitespace(recognizer()->transcribe_audio(name, snapshot.read(), std::string(language_code)));
}

// Compares words by position. With a guard of 2, previous "we will meet on Monday" and current "we
// will meet on Tuesday morning" share 4 words, so 2 settle: stable "we will", unstable "meet on
// Tuesday morning". Had 3 words been committed already, "we will meet" would stay stable. The
// guard holds back the newest agreeing words, since the recogniser may still revise them.
std::pair<std::string, std::string> PartialTranscriptionService::build_stable_parts(std::string_view previous_text,
                                                                                    std::string_view current_text,
                                                                                    std::string_view committed_text) const {
    const auto previous = text::split_whitespace(previous_text);
    const auto current = text::split_whitespace(current_text);
    const auto committed = text::split_whitespace(committed_text);
    const std::string stable_given = text::join(committed, " ");
    // An empty hypothesis keeps what was settled and leaves no tail.
    if (current.empty()) return {stable_given, ""};
    const auto current_cmp = comparable_words(current);
    const auto committed_cmp = comparable_words(committed);
    const bool begins_with_stable =
        committed_cmp.size() <= current_cmp.size() &&
        std::equal(committed_cmp.begin(), committed_cmp.end(), current_cmp.begin());
    // The new hypothesis contradicts settled words or is shorter than them. The settled text
    // stands as it was and the whole hypothesis becomes the tail, so the two parts may overlap in
    // content.
    if (!begins_with_stable) return {stable_given, text::join(current, " ")};
    const auto previous_cmp = comparable_words(previous);
    std::size_t shared = 0;
    while (shared < previous_cmp.size() && shared < current_cmp.size() && previous_cmp[shared] == current_cmp[shared]) {
        ++shared;
    }
    // Signed arithmetic matters: with 1 shared word and a guard of 2 this is -1, which an unsigned
    // type would wrap to a huge count. The max below then falls back to the committed count.
    const long long guarded = static_cast<long long>(shared) - stability_guard_words_;
    long long stable_count = std::max(static_cast<long long>(committed.size()), guarded);
    stable_count = std::min(stable_count, static_cast<long long>(current.size()));
    const auto n = static_cast<std::size_t>(stable_count);
    // Both parts are cut from the current words, so settled words take on the newest spelling,
    // case and punctuation while their number does not drop.
    return {joined(current, 0, n), joined(current, n, current.size())};
}

PartialTranscriptionSession::PartialTranscriptionSession(std::shared_ptr<PartialTranscriptionService> service,
                                                         std::shared_ptr<TaskLoop> loop, std::string language_code,
                                                         const MonotonicClock& clock)
    : service_(std::move(service)), loop_(std::move(loop)), language_code_(std::move(language_code)), clock_(&clock) {}

// The constructor is private, which rules out make_shared. The object must be owned by a
// shared_ptr because process calls shared_from_this. The clock is kept as a pointer and has to
// outlive the session.
std::shared_ptr<PartialTranscriptionSession> PartialTranscriptionSession::create(
    std::shared_ptr<PartialTranscriptionService> service, std::shared_ptr<TaskLoop> loop, std::string_view language_code,
    const MonotonicClock& clock) {
    if (!service) throw TypeError("service must be an instance of PartialTranscriptionService.");
    if (!loop) throw TypeError("loop must be an instance of TaskLoop.");
    std::string code = text::casefold(text::strip(language_code));
    if (code.empty()) throw ValueError("language_code cannot be empty.");
    return std::shared_ptr<PartialTranscriptionSession>(
        new PartialTranscriptionSession(std::move(service), std::move(loop), std::move(code), clock));
}

// Raising the turn number makes any recognition still running for the previous turn stale.
// worker_running_ is left alone: such a worker is still out, so the new turn's first offer waits
// in pending_ and is taken up when that recognition completes. Clearing last_started_at_ frees the
// new turn from the old turn's interval.
long long PartialTranscriptionSession::start_turn() {
    if (closed_) throw StateError("Partial transcription session is closed.");
    ++turn_number_;
    scheduling_ = true;
    accepting_ = true;
    revision_ = 0;
    last_started_at_.reset();
    last_hypothesis_.clear();
    last_result_text_.clear();
    last_result_stable_text_.clear();
    turn_stable_text_.clear();
    pending_.reset();
    return turn_number_;
}

// Returns nothing when the file cannot be transcribed yet. The request carries the current turn
// number, against which it is checked before it runs and again before its result is delivered.
std::optional<PartialTranscriptionSession::Request> PartialTranscriptionSession::make_request(
    const fs::path& recording_path, std::string_view file_extension, ResultHandler on_result) const {
    if (!service_->is_configured()) return std::nullopt;
    if (!on_result) throw TypeError("on_result must be callable.");
    if (!service_->can_transcribe(recording_path)) return std::nullopt;
    return Request{recording_path, std::nullopt, normalized_extension(file_extension), std::move(on_result),
                   turn_number_};
}

// The interval counts from the start of the last recognition, not its end. At 0.5 seconds and a
// start at 10.0, the session rests at 10.3 but no longer at 10.5; a recognition that took longer
// than the interval leaves no rest at all.
bool PartialTranscriptionSession::resting() const {
    return !worker_running_ && last_started_at_ && clock_->now() - *last_started_at_ < service_->interval_seconds();
}

bool PartialTranscriptionSession::schedule(const fs::path& recording_path, std::string_view file_extension,
                                           ResultHandler on_result) {
    if (closed_) throw StateError("Partial transcription session is closed.");
    if (!scheduling_) return false;
    return offer(make_request(recording_path, file_extension, std::move(on_result)));
}

bool PartialTranscriptionSession::schedule(const AudioTurnSnapshot& snapshot, std::string_view file_extension,
                                           ResultHandler on_result) {
    if (closed_) throw StateError("Partial transcription session is closed.");
    if (!scheduling_ || !service_->is_configured()) return false;
    if (!on_result) throw TypeError("on_result must be callable.");
    // Most frames of a turn arrive while the session rests between recognitions: they cost nothing.
    if (resting() || snapshot.size_bytes() < service_->minimum_audio_bytes()) return false;
    return offer(Request{snapshot.path(), snapshot, normalized_extension(file_extension), std::move(on_result),
                         turn_number_});
}

// While a worker runs, the newest request replaces the waiting one and the interval is not
// consulted. True means taken, not delivered: a waiting request can still be replaced, or dropped
// when the turn ends.
bool PartialTranscriptionSession::offer(std::optional<Request> request) {
    if (!request) return false;
    if (worker_running_) {
        pending_ = std::move(request);
        return true;
    }
    if (resting()) return false;
    start_worker(std::move(*request));
    return true;
}

void PartialTranscriptionSession::finish_scheduling() { scheduling_ = false; }

// The final request takes the one waiting slot. Call finish_scheduling first, since a later
// schedule call while the worker runs would replace it there. done(true) tells that the work is
// over, not that the recognition succeeded or gave a result.
void PartialTranscriptionSession::flush_latest(const fs::path& recording_path, std::string_view file_extension,
                                               ResultHandler on_result, std::function<void(bool)> done) {
    if (closed_) throw StateError("Partial transcription session is closed.");
    if (!accepting_) {
        // Posted rather than called here, so done does not run inside the caller's own call;
        // wait_until_idle does the same.
        loop_->post([done = std::move(done)] { done(false); });
        return;
    }
    auto request = make_request(recording_path, file_extension, std::move(on_result));
    if (!request) {
        // No final request was made, but an earlier recognition may still be running and deliver,
        // so done(false) waits for it.
        wait_until_idle([done = std::move(done)] { done(false); });
        return;
    }
    request->final_state = true;
    pending_ = std::move(request);
    // Starts directly instead of through offer, which would refuse while the session rests.
    if (!worker_running_) {
        Request next = std::move(*pending_);
        pending_.reset();
        start_worker(std::move(next));
    }
    wait_until_idle([done = std::move(done)] { done(true); });
}

void PartialTranscriptionSession::wait_until_idle(std::function<void()> idle) {
    if (!worker_running_) {
        loop_->post(std::move(idle));
        return;
    }
    idle_waiters_.push_back(std::move(idle));
}

// A running recognition goes on, but its result fails the accepted check, and after_request then
// ends the worker and releases the waiters.
void PartialTranscriptionSession::finish_turn() {
    scheduling_ = false;
    accepting_ = false;
    pending_.reset();
}

void PartialTranscriptionSession::close() {
    if (closed_) return;
    closed_ = true;
    scheduling_ = false;
    accepting_ = false;
    pending_.reset();
    // The recognition on its thread cannot be stopped; the worker is given up, so whatever it
    // brings back finds a stale worker id and is thrown away.
    if (worker_running_) end_worker();
}

void PartialTranscriptionSession::start_worker(Request request) {
    worker_running_ = true;
    // Starting and ending both raise the id: a first worker gets 1, its end moves the id to 2, the
    // next worker gets 3. A completion holding 1 can thus not pass for the later worker.
    const std::uint64_t worker = ++worker_id_;
    last_started_at_ = clock_->now();
    process(std::move(request), worker);
}

void PartialTranscriptionSession::process(Request request, std::uint64_t worker) {
    if (!accepted(request.turn_number)) {
        after_request(worker);
        return;
    }
    // Counted before the recognition runs, so a failed, empty or unchanged one uses up a number:
    // handlers see revisions rise, possibly with gaps.
    ++revision_;
    const long long revision = revision_;
    // The blocking thread writes the text and the completion reads it afterwards. The work holds
    // copies and shared pointers but no session, so it touches no session state off the loop; self
    // is held by the completion and keeps the session alive until then.
    auto text = std::make_shared<std::string>();
    auto self = shared_from_this();
    // Copied before the request moves into the completion below.
    auto work = [service = service_, text, path = request.recording_path, snapshot = request.snapshot,
                 language = language_code_, ext = request.file_extension] {
        *text = snapshot ? service->transcribe_snapshot(*snapshot, language, ext)
                         : service->transcribe_snapshot(path, language, ext);
    };
    loop_->run_blocking(
        std::move(work),
        [self, worker, revision, text, request = std::move(request)](std::exception_ptr error) {
            // After close, or once another worker has taken over, nothing may be changed here, not
            // even through after_request.
            if (worker != self->worker_id_ || !self->worker_running_) return;
            // A failed recognition loses just this snapshot: the error is not reported, and the
            // worker goes on with the waiting request if there is one.
            if (error || !self->accepted(request.turn_number) || text->empty()) {
                self->after_request(worker);
                return;
            }
            auto [stable, unstable] =
                self->service_->build_stable_parts(self->last_hypothesis_, *text, self->turn_stable_text_);
            // Updated even when the result is held back below, because the next comparison needs
            // the latest hypothesis as its previous one.
            self->last_hypothesis_ = *text;
            self->turn_stable_text_ = stable;
            // A preview that repeats the last one in both text and stable part is skipped. The
            // same text with more words settled still goes out.
            if (!request.final_state && *text == self->last_result_text_ &&
                self->turn_stable_text_ == self->last_result_stable_text_) {
                self->after_request(worker);
                return;
            }
            try {
                request.on_result(PartialTranscriptionResult(*text, revision, request.turn_number,
                                                             self->turn_stable_text_, unstable));
            } catch (...) {
                // A failed handler loses this one result; the next snapshot tries again.
            }
            // The handler may have closed the session, which ends this worker, so the state is
            // checked again before it is used.
            if (worker != self->worker_id_ || !self->worker_running_) return;
            // If the handler ended the turn or began another, the fields start_turn cleared must
            // not be filled with the old turn's text.
            if (self->accepted(request.turn_number)) {
                self->last_result_text_ = *text;
                self->last_result_stable_text_ = self->turn_stable_text_;
            }
            self->after_request(worker);
        });
}

void PartialTranscriptionSession::after_request(std::uint64_t worker) {
    if (worker != worker_id_ || !worker_running_) return;
    if (!closed_ && accepting_ && pending_ && pending_->turn_number == turn_number_) {
        Request next = std::move(*pending_);
        pending_.reset();
        // A waiting request runs at once under the same worker id, whatever the interval; this is
        // how a final request queued by flush_latest avoids a delay. The start time is renewed so
        // that resting measures from this run.
        last_started_at_ = clock_->now();
        process(std::move(next), worker);
        return;
    }
    pending_.reset();
    end_worker();
}

void PartialTranscriptionSession::end_worker() {
    worker_running_ = false;
    ++worker_id_;
    // The list is taken over before posting, and clear puts the moved-from vector into a known
    // state. Waiters run later on the loop, when worker_running_ is already false.
    auto waiters = std::move(idle_waiters_);
    idle_waiters_.clear();
    for (auto& waiter : waiters) loop_->post(std::move(waiter));
}

}  // namespace quorvel::backend
