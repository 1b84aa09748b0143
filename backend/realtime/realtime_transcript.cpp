/*
 * Marks speech turns in both directions of a call from audio energy, joins the transcript deltas
 * arriving during each turn and writes them to the call's metadata, first as a partial entry and
 * later as a final one. track_turn opens a turn with empty texts and cleared times; deltas fill
 * that view and mark it unpublished, and publish collects such views under the direction's mutex
 * before writing them. finalize publishes first, then puts the final entry in the partial one's
 * place and marks the turn committed. Transcript edits go through transcript_list, which keeps the
 * list and its index in step; metrics are computed from the index.
 */
#include "backend/realtime/realtime_transcript.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>

#include "backend/realtime/audio_conditioning.hpp"
#include "backend/realtime/realtime_turn_text.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "domain/call/call_session.hpp"

namespace quorvel::backend {

namespace {

constexpr double BYTES_PER_SECOND = 32000.0;  // 16 kHz mono PCM16
// The position in this array is also the bit in Item::numbers and the slot in Item::figures, so
// item_of and metrics_of depend on one shared order. Another key needs a larger figures array, and
// the eight-bit mask has room for eight at most.
constexpr std::array<const char*, 5> LATENCY_KEYS = {"endpoint_latency_ms", "stt_latency_ms",
                                                     "translation_latency_ms", "tts_latency_ms",
                                                     "end_to_end_latency_ms"};
constexpr std::array<const char*, 4> TOP_LEVEL_LATENCY_KEYS = {"stt_latency_ms", "translation_latency_ms",
                                                               "tts_latency_ms", "end_to_end_latency_ms"};

void log(const std::string& line) { log_line("[sip-realtime-translate] " + line); }

// One decimal place of the value as stored, an exact half to the even neighbour: printf rounds the
// exact binary value, so 0.35 (just under) gives 0.3 and 0.25 (exact) gives 0.2.
double round1(double value) {
    // The largest double prints as 309 digits before the point, so with sign, point, one decimal
    // and the terminator it still fits and is not cut short.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return std::strtod(buffer, nullptr);
}

// Milliseconds from one moment of the turn to another; null while either has not come.
Json latency_ms(double from, double to) {
    // 0.0 stands for "not reached yet" in the turn's times. When both are set, a negative span is
    // clamped: output that came before the first input gives 0.0, not a negative latency.
    if (from == 0.0 || to == 0.0) return nullptr;
    return round1(std::max(0.0, (to - from) * 1000.0));
}

std::string seconds6(double t) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6f", t);
    return buffer;
}

std::string ms1(double ms) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", round1(ms));
    return buffer;
}

// The key under which an item is found by its text id.
std::string id_key(const std::string& id) { return "i" + id; }

// The key under which an item is found by its direction and turn.
std::string turn_key(const std::string& direction, std::uint64_t turn) {
    // The NUL keeps the direction and the number apart: without it, direction "a1" with turn 2 and
    // direction "a" with turn 12 would both give "ta12". The leading "t" keeps these keys distinct
    // from the "i" keys of ids, since both kinds share one map.
    std::string key = "t" + direction;
    key.push_back('\0');
    return key + std::to_string(turn);
}

// A turn number as an item may hold it: any JSON number equal to a whole, non-negative value
// matches the turn of that value, as JSON equality has it (1, 1u and 1.0 are equal).
std::optional<std::uint64_t> whole_turn(const Json& v) {
    // This test has to come first, because is_number_integer is also true for unsigned values; one
    // above the int64 range would then be read as negative and rejected.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        return i >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(i)) : std::nullopt;
    }
    if (v.is_number_float()) {
        const double f = v.get<double>();
        // Written as !(f >= 0.0) so that NaN is refused along with negatives. The upper bound lies
        // just below 2^53, so an accepted double holds its whole number exactly; 2.5 fails the
        // floor test.
        if (!(f >= 0.0) || f >= 9.0e15 || f != std::floor(f)) return std::nullopt;
        return static_cast<std::uint64_t>(f);
    }
    return std::nullopt;
}

// Takes the recorder's deque as well as the vector built by realtime_metrics_of. Partial entries
// count like final ones, while list items that are not objects are left out of every figure,
// turns_count included.
template <typename Items>
Json metrics_of(const Items& items) {
    // One pass over the items; each figure is still summed oldest first, as the list reads.
    constexpr std::size_t N = LATENCY_KEYS.size();
    std::array<double, N> sum{}, low, high;
    std::array<std::size_t, N> count{};
    // Starting from the infinities lets the first figure set both bounds. They cannot reach the
    // output, as a key without any figure is skipped below.
    low.fill(std::numeric_limits<double>::infinity());
    high.fill(-std::numeric_limits<double>::infinity());
    std::int64_t turns = 0, operator_turns = 0, customer_turns = 0;
    for (const auto& item : items) {
        if (!item.is_object) continue;
        ++turns;
        if (item.role == 1) ++operator_turns;
        if (item.role == 2) ++customer_turns;
        if (item.numbers == 0) continue;
        for (std::size_t k = 0; k < N; ++k) {
            if ((item.numbers & (1u << k)) == 0) continue;
            const double v = item.figures[k];
            sum[k] += v;
            low[k] = std::min(low[k], v);
            high[k] = std::max(high[k], v);
            ++count[k];
        }
    }
    Json out = Json::object();
    out["turns_count"] = turns;
    out["operator_turns_count"] = operator_turns;
    out["customer_turns_count"] = customer_turns;
    for (std::size_t k = 0; k < N; ++k) {
        if (count[k] == 0) continue;
        const std::string key = LATENCY_KEYS[k];
        // Rounding comes after the division, so the mean is taken from the figures as stored:
        // 100.0 and 200.5 give 150.25, written as 150.2, with min 100.0 and max 200.5.
        out[key] = round1(sum[k] / static_cast<double>(count[k]));
        out["min_" + key] = round1(low[k]);
        out["max_" + key] = round1(high[k]);
    }
    return out;
}

}  // namespace

// Reduces a transcript item to what lookups and metrics need, tolerating missing or mistyped
// fields by leaving the defaults. An item without a boolean "partial" counts as final, which is
// how entries written by finalize are recognised. One without usable keys is still counted in the
// metrics but cannot be matched by an upsert.
RealtimeTranscriptRecorder::Item RealtimeTranscriptRecorder::item_of(const Json& v) {
    Item item;
    if (!v.is_object()) return item;
    item.is_object = true;
    const auto partial = v.find("partial");
    item.partial = partial != v.end() && partial->is_boolean() && partial->get<bool>();
    const auto role = v.find("speaker_role");
    if (role != v.end() && role->is_string()) {
        const auto& r = role->get_ref<const std::string&>();
        if (r == "operator") item.role = 1;
        if (r == "client" || r == "customer") item.role = 2;
    }
    for (std::size_t k = 0; k < LATENCY_KEYS.size(); ++k) {
        const auto found = v.find(LATENCY_KEYS[k]);
        if (found == v.end() || !found->is_number()) continue;  // booleans are not numbers in nlohmann
        item.numbers = static_cast<std::uint8_t>(item.numbers | (1u << k));
        item.figures[k] = found->get<double>();
    }
    const auto id = v.find("id");
    if (id != v.end() && id->is_string()) item.id_key = id_key(id->get_ref<const std::string&>());
    const auto direction = v.find("direction");
    const auto turn = v.find("turn_number");
    if (direction != v.end() && direction->is_string() && turn != v.end()) {
        if (const auto t = whole_turn(*turn)) item.turn_key = turn_key(direction->get_ref<const std::string&>(), *t);
    }
    return item;
}

// Reads items with the same item_of and metrics_of as the recorder, so both give the same
// aggregates for the same list. Anything but an array yields zero counts and no latency keys.
Json realtime_metrics_of(const Json& transcript) {
    std::vector<RealtimeTranscriptRecorder::Item> items;
    if (transcript.is_array()) {
        items.reserve(transcript.size());
        for (const auto& v : transcript) items.push_back(RealtimeTranscriptRecorder::item_of(v));
    }
    return metrics_of(items);
}

RealtimeTranscriptRecorder::RealtimeTranscriptRecorder(std::shared_ptr<domain::CallSession> call,
                                                       TranscriptParty operator_party, TranscriptParty client_party,
                                                       const MonotonicClock& monotonic, const WallClock& wall,
                                                       double publish_interval_seconds, PublishScheduler scheduler)
    : call_(std::move(call)),
      monotonic_(monotonic),
      wall_(wall),
      publish_interval_(std::max(0.0, publish_interval_seconds)),
      scheduler_(std::move(scheduler)) {
    auto make = [](BridgeDirection d, TranscriptParty party, double rms, double silence) {
        auto s = std::make_unique<Direction>();
        s->direction = d;
        s->party = std::move(party);
        s->rms_threshold = rms;
        s->end_silence_seconds = silence;
        return s;
    };
    // state() finds a direction through direction_index, so these two slots have to follow its
    // numbering. The operator's side gets the higher energy threshold and the shorter closing
    // silence.
    directions_[0] = make(BridgeDirection::operator_to_client, std::move(operator_party), LOCAL_STT_SPEECH_RMS,
                          LOCAL_STT_SPEECH_END_SILENCE_SECONDS);
    directions_[1] = make(BridgeDirection::client_to_operator, std::move(client_party), REMOTE_STT_SPEECH_RMS,
                          REMOTE_STT_SPEECH_END_SILENCE_SECONDS);
}

RealtimeTranscriptRecorder::~RealtimeTranscriptRecorder() = default;

// A small state machine per direction: idle until enough speech chunks come in a row, then active
// until enough silence has built up. The start is counted in chunks but the end in seconds of
// audio, so chunk size affects how long a start takes, not how much silence ends a turn.
TurnEvent RealtimeTranscriptRecorder::track_turn(BridgeDirection direction, ByteView gated_pcm16) {
    Direction& d = state(direction);
    const bool speech = has_speech_energy(gated_pcm16, d.rms_threshold);
    // Silence is measured by the audio's own length, not by arrival time. A chunk of 3200 bytes is
    // 0.1 s, so with a limit of 0.22 s the third silent chunk in a row ends the turn (0.1, 0.2,
    // 0.3).
    const double duration = static_cast<double>(gated_pcm16.size()) / BYTES_PER_SECOND;
    std::uint64_t started_turn = 0;
    {
        std::lock_guard lock(d.mutex);
        if (!d.speech_active) {
            if (!speech) {
                // One quiet chunk discards the candidates gathered so far, so short clicks spread
                // over time do not add up to a turn.
                d.candidate_frames = 0;
                return TurnEvent::none;
            }
            if (++d.candidate_frames < STT_START_REQUIRED_FRAMES) return TurnEvent::none;
            d.candidate_frames = 0;
            d.speech_active = true;
            d.silence_seconds = 0.0;
            // The chunks that opened the turn count as voiced too: it begins at 6 and needs two
            // more speech chunks to reach the minimum of 8.
            d.voiced_frames = STT_START_REQUIRED_FRAMES;
            started_turn = ++d.turn_number;
            d.times = TurnTimes{.started_at = monotonic_.now()};
            // The previous turn's texts go with the new turn; what it showed last and was not yet
            // published still is, at the next publish.
            if (d.live.unpublished) d.superseded.push_back(std::move(d.live));
            d.live = LiveView{.turn_number = started_turn};
        } else if (speech) {
            d.silence_seconds = 0.0;
            ++d.voiced_frames;
            return TurnEvent::none;
        } else {
            d.silence_seconds += duration;
            if (d.silence_seconds < d.end_silence_seconds) return TurnEvent::none;
            d.speech_active = false;
            d.silence_seconds = 0.0;
            d.candidate_frames = 0;
            const int voiced = d.voiced_frames;
            d.voiced_frames = 0;
            // A turn too short to count closes without an ended event and without a speech_end_at,
            // so its endpoint latency stays null. Its number is not given back; the next turn
            // takes the following one.
            if (voiced < STT_MIN_VOICED_FRAMES) return TurnEvent::none;
            d.times.speech_end_at = monotonic_.now();
            return TurnEvent::ended;
        }
    }
    // Logged after the mutex is released, so that log output does not hold up the loop's access to
    // this direction.
    log("speech started direction=" + std::string(direction_text(direction)) +
        " turn=" + std::to_string(started_turn));
    return TurnEvent::started;
}

std::uint64_t RealtimeTranscriptRecorder::turn_number(BridgeDirection direction) const {
    const Direction& d = state(direction);
    std::lock_guard lock(d.mutex);
    return d.turn_number;
}

bool RealtimeTranscriptRecorder::turn_in_progress(BridgeDirection direction) const {
    const Direction& d = state(direction);
    std::lock_guard lock(d.mutex);
    return d.speech_active;
}

namespace {

// The five latency figures of a turn, in their order.
void put_figures(Json& entry, const double started, const double speech_end, const double first_input,
                 const double first_output, const double first_audio) {
    // With start 1.0, first input 1.5, first output 1.8 and first audio 2.0, the figures are stt
    // 500, translation 300, tts 200 and end-to-end 1000 ms. The three stages add up to the last
    // only while the moments come in that order, because latency_ms clamps each one separately.
    entry["endpoint_latency_ms"] = latency_ms(started, speech_end);
    entry["stt_latency_ms"] = latency_ms(started, first_input);
    entry["translation_latency_ms"] = latency_ms(first_input, first_output);
    entry["tts_latency_ms"] = latency_ms(first_output, first_audio);
    entry["end_to_end_latency_ms"] = latency_ms(started, first_audio);
}

}  // namespace

void RealtimeTranscriptRecorder::on_input_transcript(BridgeDirection direction, std::string_view delta) {
    on_delta(direction, delta, true);
}

void RealtimeTranscriptRecorder::on_output_transcript(BridgeDirection direction, std::string_view delta) {
    on_delta(direction, delta, false);
}

void RealtimeTranscriptRecorder::on_delta(BridgeDirection direction, std::string_view delta, bool input) {
    if (delta.empty()) return;
    Direction& d = state(direction);
    {
        std::lock_guard lock(d.mutex);
        const double now = monotonic_.now();
        double& first = input ? d.times.first_input_at : d.times.first_output_at;
        // Set by the first non-empty delta of the turn, even one of white space only, which does
        // not yet produce an entry.
        if (first == 0.0) first = now;
        LiveView& view = d.live;
        (input ? view.source : view.translated).append(delta);
        // A delta that arrives after its turn was written down final changes nothing: the final
        // entry stays final, and no live view of a finished turn comes back.
        if (d.turn_number > 0 && d.turn_number <= d.committed_turn) return;
        if (view.order == 0) {
            if (text::is_blank(delta)) return;  // both texts still trim to nothing: no entry yet
            view.order = next_order_++;
        }
        view.unpublished = true;
        // A copy taken at this delta. Times set afterwards, such as the end of speech or the first
        // audio, show in the live entry only after a further delta, or in the final entry.
        view.times = d.times;
        view.updated_mono = now;
        view.updated_wall = wall_.now();
    }
    // Called once the mutex is released, because publish may run at once and locks the same
    // non-recursive mutex.
    request_publish();
}

void RealtimeTranscriptRecorder::request_publish() {
    const double now = monotonic_.now();
    // last_publish_at_ starts at minus infinity, so the first change goes out at once. With an
    // interval of 0.25 and the last publish at 10.00, a delta at 10.10 schedules one 0.15 s later,
    // and a delta at 10.20 joins it.
    if (!scheduler_ || publish_interval_ <= 0.0 || now - last_publish_at_ >= publish_interval_) {
        publish();
        return;
    }
    if (publish_scheduled_) return;
    // Set before the scheduler is called: should it run the callback straight away, the callback's
    // reset would otherwise be overwritten and later deltas would wait for a publish that has
    // already happened.
    publish_scheduled_ = true;
    try {
        scheduler_(last_publish_at_ + publish_interval_ - now, [this, alive = std::weak_ptr<char>(alive_)] {
            // Has to stand before any use of a member, since `this` may no longer exist when the
            // callback runs.
            if (alive.expired()) return;
            publish_scheduled_ = false;
            publish();
        });
    } catch (const std::exception& e) {
        // Nothing would publish it later: now, then.
        publish_scheduled_ = false;
        log(std::string("live transcript publish could not be scheduled error=") + e.what());
        publish();
    }
}

void RealtimeTranscriptRecorder::publish_pending() { publish(); }

void RealtimeTranscriptRecorder::on_first_audio(BridgeDirection direction) {
    Direction& d = state(direction);
    double now = 0.0, started = 0.0;
    std::uint64_t turn = 0;
    {
        std::lock_guard lock(d.mutex);
        // Only the first audio of a turn counts; track_turn clears the time when the next turn
        // starts. Audio before any turn is recorded too, but is not logged, as there is no start
        // to measure from.
        if (d.times.first_audio_at != 0.0) return;
        now = monotonic_.now();
        d.times.first_audio_at = now;
        started = d.times.started_at;
        turn = d.turn_number;
    }
    if (started == 0.0) return;
    log_line("[latency] ts=" + seconds6(now) + " stage=realtime_translation_first_audio direction=" +
             std::string(direction_text(direction)) + " turn=" + std::to_string(turn) +
             " from_speech_start_ms=" + ms1((now - started) * 1000.0));
}

void RealtimeTranscriptRecorder::publish() {
    struct Pending {
        const Direction* direction;
        LiveView view;
    };
    std::vector<Pending> pending;
    for (const auto& holder : directions_) {
        Direction& d = *holder;
        std::lock_guard lock(d.mutex);
        for (auto& view : d.superseded) pending.push_back({&d, std::move(view)});
        d.superseded.clear();
        if (d.live.unpublished) {
            // The current view is copied, because later deltas go on extending its texts;
            // superseded views are finished and can be moved out. The metadata is written after
            // these mutexes are released, so audio threads do not wait for it.
            pending.push_back({&d, d.live});
            d.live.unpublished = false;
        }
    }
    if (pending.empty()) return;
    // Moved only when there is something to write, so an empty publish does not delay the next
    // delta.
    last_publish_at_ = monotonic_.now();
    // In the order the entries first had text, as writing every delta through would have put them.
    std::sort(pending.begin(), pending.end(),
              [](const Pending& a, const Pending& b) { return a.view.order < b.view.order; });

    bool transcript_changed = false;
    std::string failed_direction;
    for (const auto& [d, view] : pending) {
        const std::string direction(direction_text(d->direction));
        try {
            const std::string source = text::strip(view.source), translated = text::strip(view.translated);
            if (source.empty() && translated.empty()) continue;
            const TurnTimes& t = view.times;
            Json entry = Json::object();
            entry["id"] = direction + ":realtime-live:" + std::to_string(view.turn_number);
            entry["turn_number"] = view.turn_number;
            entry["direction"] = direction;
            entry["speaker_role"] = d->party.speaker_role;
            entry["source_language"] = d->party.source_language;
            entry["target_language"] = d->party.target_language;
            entry["source_text"] = source;
            entry["translated_text"] = translated;
            put_figures(entry, t.started_at, t.speech_end_at, t.first_input_at, t.first_output_at, t.first_audio_at);
            entry["live_age_ms"] = t.started_at == 0.0 ? Json(nullptr) : latency_ms(t.started_at, view.updated_mono);
            entry["updated_at"] = to_iso(view.updated_wall);

            // Held across both updates, so the live entry and its transcript item change together
            // for whoever takes the call's lock.
            auto lock = call_->hold();
            call_->update_metadata("live_translation", [&](Json& live) {
                if (!live.is_object()) live = Json::object();
                live[direction] = entry;
            });
            // Added after the live entry was stored, so only the transcript item carries the mark,
            // which later tells upsert_partial that it may still be changed.
            entry["partial"] = true;
            call_->update_metadata("transcript", [&](Json& value) {
                if (upsert_partial(transcript_list(value), entry)) transcript_changed = true;
            });
        } catch (const std::exception& e) {
            if (!closed_.load()) {
                log("live transcript metadata write failed direction=" + direction + " error=" + e.what());
            }
        }
        failed_direction = direction;
    }
    if (!transcript_changed) return;
    try {
        refresh_metrics();
    } catch (const std::exception& e) {
        if (!closed_.load()) {
            log("live transcript metadata write failed direction=" + failed_direction + " error=" + e.what());
        }
    }
}

Json& RealtimeTranscriptRecorder::transcript_list(Json& value) {
    // Anything but a list counts as an empty one, which the change about to come replaces.
    if (!value.is_array()) value = Json::array();
    const void* address = value.get_ptr<Json::array_t*>();
    // The address reveals a list that was replaced, the size one that gained or lost items in
    // place. When both fit, the index is used as it stands and the list need not be read again.
    if (address != indexed_list_ || value.size() != items_.size()) {
        adopt(value);
        indexed_list_ = address;
    }
    return value;
}

void RealtimeTranscriptRecorder::adopt(const Json& list) {
    items_.clear();
    keys_.clear();
    first_seq_ = 0;
    for (const auto& v : list) {
        Item item = item_of(v);
        const std::uint64_t seq = first_seq_ + items_.size();
        // Both keys are read before the item is moved into the deque, since the move may leave its
        // strings empty. Numbers are added in rising order, which keeps each key's list sorted for
        // first_of.
        for (const std::string* key : {&item.id_key, &item.turn_key}) {
            if (!key->empty()) keys_[*key].push_back(seq);
        }
        items_.push_back(std::move(item));
    }
}

std::optional<std::uint64_t> RealtimeTranscriptRecorder::first_of(const std::string& key) const {
    const auto found = keys_.find(key);
    if (found == keys_.end() || found->second.empty()) return std::nullopt;
    return found->second.front();
}

// Brings the index up to date after the item at seq was rewritten in place. The old keys are read
// from the slot, so the slot is overwritten last.
void RealtimeTranscriptRecorder::reindex(std::uint64_t seq, Item item) {
    Item& slot = items_[seq - first_seq_];
    const auto drop = [&](const std::string& key) {
        if (key.empty()) return;
        auto found = keys_.find(key);
        if (found == keys_.end()) return;
        auto& seqs = found->second;
        seqs.erase(std::remove(seqs.begin(), seqs.end(), seq), seqs.end());
        if (seqs.empty()) keys_.erase(found);
    };
    const auto add = [&](const std::string& key) {
        if (key.empty()) return;
        auto& seqs = keys_[key];
        // A rewritten item can be older than others with the same key, so its number goes into its
        // sorted place: adding 5 to 3 and 9 gives 3, 5, 9. first_of relies on the front being the
        // oldest.
        seqs.insert(std::lower_bound(seqs.begin(), seqs.end(), seq), seq);
    };
    if (slot.id_key != item.id_key) {
        drop(slot.id_key);
        add(item.id_key);
    }
    if (slot.turn_key != item.turn_key) {
        drop(slot.turn_key);
        add(item.turn_key);
    }
    slot = std::move(item);
}

void RealtimeTranscriptRecorder::append(Json& list, const Json& entry) {
    Item item = item_of(entry);
    const std::uint64_t seq = first_seq_ + items_.size();
    for (const std::string* key : {&item.id_key, &item.turn_key}) {
        if (!key->empty()) keys_[*key].push_back(seq);
    }
    items_.push_back(std::move(item));
    list.push_back(entry);
}

// Drops the oldest items from list and index together. Sequence numbers are not reassigned;
// first_seq_ moves instead: after one removal from 501 items numbered from 0, the item numbered
// 500 stands at position 499.
void RealtimeTranscriptRecorder::keep_newest(Json& list) {
    while (items_.size() > MAX_TRANSCRIPT_ENTRIES) {
        const Item& oldest = items_.front();
        for (const std::string* key : {&oldest.id_key, &oldest.turn_key}) {
            if (key->empty()) continue;
            auto found = keys_.find(*key);
            if (found == keys_.end()) continue;
            auto& seqs = found->second;
            // The oldest item has the lowest number in the index, so if a key still lists it, it
            // is at the front.
            if (!seqs.empty() && seqs.front() == first_seq_) seqs.erase(seqs.begin());
            if (seqs.empty()) keys_.erase(found);
        }
        items_.pop_front();
        ++first_seq_;
        list.erase(list.begin());
    }
}

bool RealtimeTranscriptRecorder::upsert_partial(Json& list, const Json& entry) {
    // The first item with the entry's id, or with its direction and turn.
    std::optional<std::uint64_t> match = first_of(id_key(entry["id"].get_ref<const std::string&>()));
    const auto by_turn =
        first_of(turn_key(entry["direction"].get_ref<const std::string&>(), entry["turn_number"].get<std::uint64_t>()));
    // When id and turn lead to different items, the earlier one wins: matches numbered 12 and 7
    // give 7.
    if (by_turn && (!match || *by_turn < *match)) match = by_turn;
    if (match) {
        const std::size_t position = static_cast<std::size_t>(*match - first_seq_);
        // A final entry of the same turn is never turned back into a partial one.
        if (!items_[position].partial) return false;
        Json& item = list[position];
        // Merges instead of replacing, so fields of the item that the entry lacks survive. The
        // index is therefore rebuilt from the merged item, not from the entry.
        for (const auto& [key, value] : entry.items()) item[key] = value;
        reindex(*match, item_of(item));
    } else {
        append(list, entry);
    }
    keep_newest(list);
    return true;
}

// Looks up by turn alone, because a final entry has a different id from the live one it follows.
// The item is replaced whole, which removes the "partial" mark and the live id; reindex then moves
// the id key.
void RealtimeTranscriptRecorder::upsert_final(Json& list, const Json& entry) {
    const auto match =
        first_of(turn_key(entry["direction"].get_ref<const std::string&>(), entry["turn_number"].get<std::uint64_t>()));
    if (match) {
        list[static_cast<std::size_t>(*match - first_seq_)] = entry;
        reindex(*match, item_of(entry));
    } else {
        append(list, entry);
    }
    keep_newest(list);
}

void RealtimeTranscriptRecorder::refresh_metrics() {
    const Json metrics = metrics_of(items_);
    auto lock = call_->hold();
    call_->set_metadata("realtime_metrics", metrics);
    for (const char* key : TOP_LEVEL_LATENCY_KEYS) {
        // A latency without any figure leaves the call's earlier value in place instead of writing
        // null.
        if (const auto found = metrics.find(key); found != metrics.end()) call_->set_metadata(key, *found);
    }
}

void RealtimeTranscriptRecorder::write_pipeline() { call_->set_metadata("translation_pipeline", TRANSLATION_PIPELINE); }

bool RealtimeTranscriptRecorder::finalize_if_current(BridgeDirection direction, std::uint64_t turn) {
    {
        const Direction& d = state(direction);
        std::lock_guard lock(d.mutex);
        // The lock ends with this block, since finalize takes the same mutex. A true result means
        // that finalize ran, not that an entry was written.
        if (d.turn_number != turn || d.speech_active) return false;
    }
    finalize(direction);
    return true;
}

void RealtimeTranscriptRecorder::finalize(BridgeDirection direction) {
    // The final entry replaces the turn's partial one where it stands: everything shown so far goes
    // out first.
    publish();
    Direction& d = state(direction);
    std::uint64_t turn = 0;
    std::string source, translated;
    TurnTimes t;
    {
        std::lock_guard lock(d.mutex);
        // Covers a turn already written and the state before the first turn, so calling finalize
        // again at the end of the bridge adds no duplicate.
        if (d.turn_number <= d.committed_turn) return;
        turn = d.turn_number;
        source = realtime_text::collapse(d.live.source);
        translated = realtime_text::collapse(d.live.translated);
        // Taken from the direction, not from the live view, so that a speech end or first audio
        // later than the last delta is included.
        t = d.times;
    }
    // A turn with only one of its texts stays partial and uncommitted, so a later call can still
    // finalise it if the other text arrives before a new turn begins.
    if (source.empty() || translated.empty()) return;
    const std::string dir(direction_text(direction));
    Json entry = Json::object();
    entry["id"] = dir + ":realtime-translate:" + std::to_string(turn);
    entry["timestamp"] = to_iso(wall_.now());
    entry["turn_number"] = turn;
    entry["sequence_number"] = turn;
    entry["direction"] = dir;
    entry["speaker_role"] = d.party.speaker_role;
    entry["source_language"] = d.party.source_language;
    entry["target_language"] = d.party.target_language;
    entry["source_text"] = source;
    entry["translated_text"] = translated;
    entry["translation_pipeline"] = TRANSLATION_PIPELINE;
    put_figures(entry, t.started_at, t.speech_end_at, t.first_input_at, t.first_output_at, t.first_audio_at);
    try {
        {
            // Entry, metrics and pipeline are written under one hold. refresh_metrics takes the
            // lock again inside it, so hold() has to admit the same thread twice.
            auto lock = call_->hold();
            call_->update_metadata("transcript", [&](Json& value) { upsert_final(transcript_list(value), entry); });
            refresh_metrics();
            write_pipeline();
        }
        {
            std::lock_guard lock(d.mutex);
            // Reached only if the writes succeeded; after an exception the turn stays open for
            // another attempt. The captured number is used because an audio thread may have
            // started a new turn meanwhile, which must not count as committed.
            d.committed_turn = std::max(d.committed_turn, turn);
        }
        clear_live(d);
        log("translated direction=" + dir + " source=" + text::quoted(source) + " target=" + text::quoted(translated));
    } catch (const std::exception& e) {
        log("transcript metadata write failed direction=" + dir + " error=" + e.what());
    }
}

// Handles its own exceptions, so a failed removal does not make finalize report the already
// written entry as failed.
void RealtimeTranscriptRecorder::clear_live(Direction& d) {
    const std::string dir(direction_text(d.direction));
    try {
        call_->update_metadata("live_translation", [&](Json& live) {
            if (live.is_object()) live.erase(dir);
        });
    } catch (const std::exception& e) {
        if (!closed_.load()) log("live transcript metadata clear failed direction=" + dir + " error=" + e.what());
    }
}

}  // namespace quorvel::backend
