/*
 * Translates a speaker's turn piece by piece while it is still being spoken, giving each recipient
 * the new words and the whole translation so far. schedule queues a piece, and one worker takes
 * the queue in order: it paces the request, has the service translate on a blocking thread, then
 * merges and delivers the result on the loop before taking the next piece. Source pieces and
 * translations already done are kept per turn and sent along as context, so that answers continue
 * earlier speech. start_turn must come before schedule. A piece leaves the queue when its
 * translation succeeds or its turn is dropped, so a failed one can be tried again.
 */
#include "backend/realtime/partial_translation.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "engine/bootstrap/ai_factory.hpp"

namespace quorvel::backend {

namespace {

// Trims before testing, so a value of blanks alone counts as empty; the name goes into the error
// message.
std::string trimmed_required(std::string_view value, const char* name) {
    std::string t = text::strip(value);
    if (t.empty()) throw ValueError(std::string(name) + " cannot be empty.");
    return t;
}

// Hands the value back so that it can check inside a constructor's initialiser list.
long long positive(long long value, const char* name) {
    if (value <= 0) throw ValueError(std::string(name) + " must be greater than zero.");
    return value;
}

std::string collapsed(std::string_view s) { return text::join(text::split_whitespace(s), " "); }

std::string fixed(double v, int decimals) {
    char buf[64];
    // snprintf writes within the buffer's size: a longer number would be cut to 63 characters, not
    // overrun it.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

bool strip_mark(char32_t c) {
    static const std::u32string marks = U" \t\r\n.,!?;:—–-()[]{}\"'";
    return marks.find(c) != std::u32string::npos;
}

// The key by which strip_already_given compares words: listed marks are cut from both ends and the
// rest is case-folded. "Nine," gives "nine", while "50%," keeps its sign as "50%". A word made of
// marks alone gives an empty key, so two such words count as equal.
std::string given_key(std::string_view word) {
    std::u32string cps = text::to_code_points(word);
    std::size_t b = 0, e = cps.size();
    while (b < e && strip_mark(cps[b])) ++b;
    while (e > b && strip_mark(cps[e - 1])) --e;
    return text::casefold(text::from_code_points(std::u32string_view(cps).substr(b, e - b)));
}

// k may equal the number of words, which gives an empty string, but must not exceed it.
std::string words_after(const std::vector<std::string>& words, std::size_t k) {
    return text::join(std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(k), words.end()), " ");
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------

PartialParticipantTranslation::PartialParticipantTranslation(domain::ParticipantId participant_id,
                                                             std::string_view target_language_code,
                                                             std::string_view text_value, std::string_view delta_text)
    : participant_id_(participant_id),
      target_language_code_(text::casefold(trimmed_required(target_language_code, "target_language_code"))),
      text_(trimmed_required(text_value, "text")),
      delta_text_(trimmed_required(delta_text, "delta_text")) {}

// The initialisers validate as they go, so no half-checked result can exist. The translations are
// taken as given, even an empty list; the session refuses that case before it builds a result.
PartialTranslationResult::PartialTranslationResult(domain::ParticipantId speaker_id, std::string_view source_language_code,
                                                   std::string_view source_text, std::string_view source_delta_text,
                                                   std::vector<PartialParticipantTranslation> translations,
                                                   long long segment_number, long long revision, long long turn_number)
    : speaker_id_(speaker_id),
      source_language_code_(text::casefold(trimmed_required(source_language_code, "source_language_code"))),
      source_text_(trimmed_required(source_text, "source_text")),
      source_delta_text_(trimmed_required(source_delta_text, "source_delta_text")),
      translations_(std::move(translations)),
      segment_number_(positive(segment_number, "segment_number")),
      revision_(positive(revision, "revision")),
      turn_number_(positive(turn_number, "turn_number")) {}

// ---- service ----------------------------------------------------------------------------------

std::string continuation_instruction(std::string_view language_name, std::string_view already_given) {
    return "LIVE TELEPHONE INTERPRETATION CONTINUATION. Already spoken in " + std::string(language_name) + ": \"" +
           std::string(already_given) +
           "\". The current source text is only the NEW fragment of the same speaker turn. Translate only information "
           "that is actually present in that new fragment. Use the previous source context only to resolve grammar, "
           "references, names and ambiguous pronouns. Return only the new spoken continuation. Do not repeat, "
           "restart, summarize, explain, embellish, correct earlier speech, or add politeness that is not present in "
           "the source. Keep numbers, names, dates, negation and modality exact.";
}

std::string strip_already_given(std::string_view already_given, std::string_view candidate) {
    const auto c = text::split_whitespace(collapsed(candidate));
    if (c.empty()) return {};
    const auto g = text::split_whitespace(collapsed(already_given));
    if (g.empty()) return text::join(c, " ");
    std::vector<std::string> ck, gk;
    for (const auto& w : c) ck.push_back(given_key(w));
    for (const auto& w : g) gk.push_back(given_key(w));
    // The size test comes first because std::equal reads as many candidate words as were given. An
    // answer that only repeats the given text leaves an empty string, which translate_delta treats
    // as a failure.
    if (c.size() >= g.size() && std::equal(gk.begin(), gk.end(), ck.begin())) return words_after(c, g.size());
    // Looks for the longest run of words that ends the given text and begins the candidate, up to
    // 16. It stops at two: a single matching word may be real new speech, so given "come
    // tomorrow", the answer "tomorrow at nine" stays whole. Both lists are non-empty here, so k
    // starts at 1 or more and cannot wrap below zero.
    for (std::size_t k = std::min({std::size_t{16}, g.size(), c.size()}); k >= 2; --k) {
        if (std::equal(gk.end() - static_cast<std::ptrdiff_t>(k), gk.end(), ck.begin())) return words_after(c, k);
    }
    return text::join(c, " ");
}

PartialTranslationService::PartialTranslationService(std::optional<engine::AppSettings> settings,
                                                     std::shared_ptr<engine::Translator> translator,
                                                     double interval_seconds, int minimum_text_characters)
    : settings_(std::move(settings)), translator_(std::move(translator)), interval_seconds_(interval_seconds) {
    // Zero is accepted and turns off the pacing in work. NaN is not below zero, so it is caught by
    // being unequal to itself.
    if (interval_seconds < 0 || interval_seconds != interval_seconds) {
        throw ValueError("interval_seconds must be greater than zero.");
    }
    // Checked while still an int: converted to size_t first, a negative value would turn into a
    // huge minimum.
    if (minimum_text_characters <= 0) throw ValueError("minimum_text_characters must be greater than zero.");
    minimum_text_characters_ = static_cast<std::size_t>(minimum_text_characters);
}

bool PartialTranslationService::is_configured() const { return translator_ != nullptr || settings_.has_value(); }

// The length is taken after trimming, so blanks around a short piece do not carry it over the
// minimum.
bool PartialTranslationService::can_translate(std::string_view text_value, const application::AudioTurnRoute& route) const {
    if (!is_configured()) return false;
    return text::length(text::strip(text_value)) >= minimum_text_characters_ && route.requires_translation();
}

// A translator passed to the constructor is used as it is; otherwise one is built from the
// settings on first use and kept. The lock covers the building, so concurrent callers share one.
// If building fails, nothing is kept and the next call tries again.
std::shared_ptr<engine::Translator> PartialTranslationService::translator() {
    std::lock_guard lock(mutex_);
    if (translator_) return translator_;
    if (!settings_) throw StateError("Partial translation is not configured.");
    engine::AIFactory factory(*settings_);
    translator_ = factory.create_translator(factory.create_ai_client());
    return translator_;
}

// Works for all target languages or none: when one language throws, the continuations already made
// for the others are lost with the exception, and a retry translates them again.
std::vector<LanguageContinuation> PartialTranslationService::translate_delta(
    std::string_view delta_text, const application::AudioTurnRoute& route, const std::vector<std::string>& source_context,
    const std::map<std::string, std::string>& translated_context_by_language) {
    if (!can_translate(delta_text, route)) throw StateError("Incremental translation cannot be performed.");
    std::vector<std::string> context_items;
    for (const auto& item : source_context) {
        std::string t = text::strip(item);
        if (!t.empty()) context_items.push_back(std::move(t));
    }
    // Drops the oldest items and keeps the newest, which lie closest to the new fragment.
    if (context_items.size() > static_cast<std::size_t>(MAX_TRANSLATION_CONTEXT_SEGMENTS)) {
        context_items.erase(context_items.begin(),
                            context_items.end() - MAX_TRANSLATION_CONTEXT_SEGMENTS);
    }
    const std::string delta = text::strip(delta_text);
    auto translator_ref = translator();
    std::vector<LanguageContinuation> out;
    for (const auto& language : route.target_languages()) {
        // The folded code is the key under which the session accumulates translations, so the
        // lookup needs the same folding.
        const std::string code = text::casefold(language->code());
        std::string given;
        if (const auto it = translated_context_by_language.find(code); it != translated_context_by_language.end()) {
            given = text::strip(it->second);
        }
        engine::TranslationContext context(context_items.begin(), context_items.end());
        // The first piece in a language goes without the instruction, as nothing has been spoken
        // that it could continue. Later pieces carry it as the last context item, after the source
        // pieces.
        if (!given.empty()) context.emplace_back(continuation_instruction(language->english_name(), given));
        std::string answer = text::strip(translator_ref->translate(delta, route.source_language()->english_name(),
                                                                   language->english_name(), context));
        // This and the check for a missing continuation below throw instead of returning a gap, so
        // that the session's retry loop asks the translator again.
        if (answer.empty()) throw StateError("Translator returned an empty translation.");
        std::string fresh = strip_already_given(given, answer);
        if (fresh.empty()) throw StateError("Translator returned no new translation continuation.");
        out.push_back(LanguageContinuation{code, std::move(fresh)});
    }
    return out;
}

// ---- session ----------------------------------------------------------------------------------

std::shared_ptr<PartialTranslationSession> PartialTranslationSession::create(std::shared_ptr<PartialTranslationService> service,
                                                                             std::shared_ptr<TaskLoop> loop, Pause pause,
                                                                             const MonotonicClock& clock) {
    return std::make_shared<PartialTranslationSession>(std::move(service), std::move(loop), std::move(pause), clock);
}

PartialTranslationSession::PartialTranslationSession(std::shared_ptr<PartialTranslationService> service,
                                                     std::shared_ptr<TaskLoop> loop, Pause pause,
                                                     const MonotonicClock& clock)
    : service_(std::move(service)), loop_(std::move(loop)), pause_(std::move(pause)), clock_(clock) {
    if (!service_) throw TypeError("service must be an instance of PartialTranslationService.");
    if (!loop_) throw TypeError("loop must be an instance of TaskLoop.");
    // The default pause blocks its thread. It is called from the blocking work in work(), so the
    // loop itself does not sleep.
    if (!pause_) {
        pause_ = [](double seconds) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        };
    }
}

// The number is checked before anything changes, so a bad one leaves the current turn intact.
// worker_running_ is not reset, since an earlier turn's worker may still be out; its completion
// sees a different turn number and ends without delivering.
void PartialTranslationSession::start_turn(long long turn_number) {
    positive(turn_number, "turn_number");
    active_ = true;
    scheduling_open_ = true;
    turn_number_ = turn_number;
    revision_ = 0;
    last_segment_number_ = 0;
    last_request_started_at_ = 0.0;
    any_request_ = false;
    delivered_ = 0;
    translated_sources_.clear();
    accumulated_.clear();
    queue_.clear();
}

// False means the piece is not wanted: the turn is over or another one, the number is not new, or
// the text is too short or needs no translation. Wrong arguments throw, though some are looked at
// only after the turn has been found open.
bool PartialTranslationSession::schedule(std::string_view delta_text, std::string_view committed_text,
                                         long long segment_number, std::shared_ptr<const application::AudioTurnRoute> route,
                                         long long turn_number, ResultHandler on_result) {
    if (!on_result) throw TypeError("on_result must be callable.");
    if (!active_ || !scheduling_open_) return false;
    if (turn_number != turn_number_) return false;
    positive(segment_number, "segment_number");
    // Numbers must rise but may skip: after 3, a second 3 is refused and 5 is taken.
    if (segment_number <= last_segment_number_) return false;
    const std::string committed = trimmed_required(committed_text, "committed_text");
    if (!route) throw TypeError("route must be an instance of AudioTurnRoute.");
    if (!service_->can_translate(delta_text, *route)) return false;
    // Recorded once the piece is accepted, so a number refused by can_translate can be offered
    // again with more text.
    last_segment_number_ = segment_number;
    queue_.push_back(Piece{text::strip(delta_text), committed, segment_number, turn_number_, std::move(route),
                           std::move(on_result), clock_.now()});
    // A running worker finds the new piece by itself when it finishes the present one.
    if (!worker_running_) start_worker();
    return true;
}

// Pieces already queued are still translated and delivered; wait_until_idle tells when they are
// done.
void PartialTranslationSession::finish_scheduling() { scheduling_open_ = false; }

// A translation already running is not stopped. Its completion finds the turn inactive, discards
// the text and releases the waiters.
void PartialTranslationSession::finish_turn() {
    scheduling_open_ = false;
    active_ = false;
    queue_.clear();
}

void PartialTranslationSession::wait_until_idle(std::function<void(std::exception_ptr)> done) {
    // A piece left by a worker that failed before anyone waited would otherwise end the turn
    // untranslated: it gets one more worker now, and a failure that remains is the turn's.
    if (!worker_running_ && active_ && !queue_.empty()) start_worker();
    if (!worker_running_) {
        loop_->post([done = std::move(done)] { done(nullptr); });
        return;
    }
    // The waiter receives the error that ended the worker, or null when the queue was worked off
    // or the turn was dropped.
    idle_waiters_.push_back(std::move(done));
}

void PartialTranslationSession::close(std::function<void()> done) {
    scheduling_open_ = false;
    active_ = false;
    queue_.clear();
    // Wraps done to fit the waiter list: the error is ignored, since closing ends the same way
    // either way, and an empty done is allowed.
    auto finish = [done = std::move(done)](std::exception_ptr) {
        if (done) done();
    };
    if (!worker_running_) {
        loop_->post([finish] { finish(nullptr); });
        return;
    }
    idle_waiters_.push_back(finish);
}

void PartialTranslationSession::start_worker() {
    // Set before the task is posted, so that further schedule calls made before it runs do not
    // start a second worker.
    worker_running_ = true;
    const long long turn = turn_number_;
    // A weak pointer lets the session be destroyed while tasks are outstanding; they then do
    // nothing.
    std::weak_ptr<PartialTranslationSession> weak = shared_from_this();
    loop_->post([weak, turn] {
        if (auto self = weak.lock()) self->work(turn);
    });
}

void PartialTranslationSession::work(long long turn) {
    if (!active_ || turn != turn_number_ || queue_.empty()) {
        end_worker(nullptr);
        return;
    }
    // A copy, not a removal: the piece stays first in the queue until its translation has
    // succeeded, so a failure leaves it for the next worker.
    const Piece piece = queue_.front();
    double wait = 0.0;
    const double now = clock_.now();
    // Spaces the starts of requests. With an interval of 0.5, a last start at 10.0 and now 10.2,
    // the wait is 0.3. any_request_ marks the turn's first request, which goes out at once.
    if (service_->interval_seconds() > 0 && any_request_) {
        wait = std::max(0.0, service_->interval_seconds() - (now - last_request_started_at_));
    }
    // Records the planned start, 10.5 in that case, not the moment of planning; otherwise the next
    // gap would be measured from before the pause and come out too short.
    last_request_started_at_ = now + wait;
    any_request_ = true;
    // queue_wait_ms covers the time from schedule until now; the pacing pause still to come is not
    // part of it.
    log_line("[latency] ts=" + fixed(now, 6) + " stage=translation_request_start turn=" + std::to_string(turn) +
             " segment=" + std::to_string(piece.segment_number) +
             " queue_wait_ms=" + fixed(std::max(0.0, (now - piece.enqueued_at) * 1000.0), 1));

    // The blocking thread gets its own copies of the context and the accumulated text, so it does
    // not read session state while the loop may change it.
    std::vector<std::string> context = translated_sources_;
    if (context.size() > static_cast<std::size_t>(PartialTranslationService::MAX_TRANSLATION_CONTEXT_SEGMENTS)) {
        context.erase(context.begin(), context.end() - PartialTranslationService::MAX_TRANSLATION_CONTEXT_SEGMENTS);
    }
    // Filled on the blocking thread and read by the completion. It is assigned once
    // translate_delta has returned for all languages, so a failed attempt leaves no partial
    // result.
    auto outcome = std::make_shared<std::vector<LanguageContinuation>>();
    auto request_ms = std::make_shared<double>(0.0);
    auto service = service_;
    auto pause = pause_;
    // A plain pointer to the clock goes to the other thread without the session, so the clock must
    // outlive the running request even if the session is gone.
    const MonotonicClock* clock = &clock_;
    std::weak_ptr<PartialTranslationSession> weak = shared_from_this();
    loop_->run_blocking(
        [service, pause, clock, piece, context, given = accumulated_, wait, outcome, request_ms] {
            if (wait > 0) pause(wait);
            const double started = clock->now();
            std::exception_ptr last;
            for (int attempt = 1; attempt <= MAX_TRANSLATION_ATTEMPTS; ++attempt) {
                try {
                    *outcome = service->translate_delta(piece.delta, *piece.route, context, given);
                    *request_ms = (clock->now() - started) * 1000.0;
                    return;
                } catch (...) {
                    last = std::current_exception();
                }
                // The pause grows with the attempt: the base time after the first failure, twice
                // that after the second. None follows the last attempt, where it would merely
                // delay the error.
                if (attempt < MAX_TRANSLATION_ATTEMPTS) pause(TRANSLATION_RETRY_BASE_SECONDS * attempt);
            }
            try {
                // Rethrown so that it is the exception being handled when throw_with_nested runs;
                // the StateError then carries the last attempt's cause inside it.
                std::rethrow_exception(last);
            } catch (...) {
                std::throw_with_nested(StateError("Incremental translation failed for segment " +
                                                  std::to_string(piece.segment_number) + " after " +
                                                  std::to_string(MAX_TRANSLATION_ATTEMPTS) + " attempts."));
            }
        },
        [weak, turn, outcome, request_ms, segment = piece.segment_number](std::exception_ptr error) {
            auto self = weak.lock();
            if (!self) return;
            if (error) {
                // The piece stays first in the queue: the next worker tries it again before the rest.
                self->end_worker(error);
                return;
            }
            // While the request ran, the turn may have been finished or replaced and the queue
            // emptied. The segment check makes sure that the piece removed below is the one this
            // answer belongs to.
            if (!self->active_ || turn != self->turn_number_ || self->queue_.empty() ||
                self->queue_.front().segment_number != segment) {
                self->end_worker(nullptr);
                return;
            }
            log_line("[latency] ts=" + fixed(self->clock_.now(), 6) + " stage=translation_request_done turn=" +
                     std::to_string(turn) + " segment=" + std::to_string(segment) + " request_ms=" + fixed(*request_ms, 1));
            // Removed before delivery, so a handler that throws does not cause the piece to be
            // translated a second time.
            Piece done = std::move(self->queue_.front());
            self->queue_.pop_front();
            ++self->revision_;
            // From here on the piece is source context for later ones, and the accumulated text
            // becomes what they must continue, even if the delivery below fails.
            self->translated_sources_.push_back(done.delta);
            std::map<std::string, std::string> fresh;
            for (const auto& c : *outcome) {
                auto& acc = self->accumulated_[c.language_code];
                acc = acc.empty() ? c.text : acc + " " + c.text;
                fresh[c.language_code] = c.text;
            }
            try {
                std::vector<PartialParticipantTranslation> translations;
                for (const auto& recipient : done.route->recipients()) {
                    const std::string code = text::casefold(recipient->language_code());
                    const auto it = fresh.find(code);
                    // Recipients whose language was not translated are left out. Those who share a
                    // language get the same text from a single request.
                    if (it == fresh.end()) continue;
                    translations.emplace_back(recipient->participant_id(), code, self->accumulated_[code], it->second);
                }
                // Thrown into the catch below, so it ends the worker just as a failing handler
                // does.
                if (translations.empty()) throw StateError("Translated segment has no recipient deliveries.");
                PartialTranslationResult result(done.route->speaker()->participant_id(), done.route->source_language_code(),
                                                done.committed, done.delta, std::move(translations), done.segment_number,
                                                self->revision_, done.turn_number);
                done.on_result(result);
            } catch (...) {
                // The error goes to the waiters. The remaining pieces stay queued until schedule
                // or wait_until_idle starts another worker.
                self->end_worker(std::current_exception());
                return;
            }
            ++self->delivered_;
            // The same worker goes on with worker_running_ still set, so pieces the handler
            // scheduled were simply queued. If the handler ended the turn, the check at the top of
            // work ends the worker.
            self->work(turn);
        });
}

void PartialTranslationSession::end_worker(std::exception_ptr error) {
    worker_running_ = false;
    // The list is emptied before the waiters are called, directly and not by posting. A waiter may
    // therefore start new work or register again without disturbing this loop.
    auto waiters = std::move(idle_waiters_);
    idle_waiters_.clear();
    // A failure nobody waits for is not reported later; the piece it left stays queued.
    for (auto& w : waiters) w(error);
}

}  // namespace quorvel::backend
