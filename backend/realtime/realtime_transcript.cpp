#include "backend/realtime/realtime_transcript.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>

#include "backend/realtime/audio_conditioning.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "domain/call/call_session.hpp"

namespace quorvel::backend {

namespace {

constexpr double BYTES_PER_SECOND = 32000.0;  // 16 kHz mono PCM16
constexpr std::array<const char*, 5> LATENCY_KEYS = {"endpoint_latency_ms", "stt_latency_ms",
                                                     "translation_latency_ms", "tts_latency_ms",
                                                     "end_to_end_latency_ms"};
constexpr std::array<const char*, 4> TOP_LEVEL_LATENCY_KEYS = {"stt_latency_ms", "translation_latency_ms",
                                                               "tts_latency_ms", "end_to_end_latency_ms"};

void log(const std::string& line) { log_line("[sip-realtime-translate] " + line); }

// One decimal place of the value as stored, an exact half to the even neighbour: printf rounds the
// exact binary value, so 0.35 (just under) gives 0.3 and 0.25 (exact) gives 0.2.
double round1(double value) {
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return std::strtod(buffer, nullptr);
}

// Milliseconds from one moment of the turn to another; null while either has not come.
Json latency_ms(double from, double to) {
    if (from == 0.0 || to == 0.0) return nullptr;
    return round1(std::max(0.0, (to - from) * 1000.0));
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p;
    return out;
}

// Every run of white space one blank, trimmed: the form of a final entry's texts.
std::string collapsed(const std::string& s) { return text::join(text::split_whitespace(s), " "); }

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

bool is_plain_number(const Json& v) { return v.is_number(); }  // booleans are not numbers in nlohmann

// A copy of a list value with its object items copied; anything else is an empty list.
Json list_or_empty(Json value) { return value.is_array() ? std::move(value) : Json::array(); }

void keep_newest(Json& list) {
    const std::size_t limit = RealtimeTranscriptRecorder::MAX_TRANSCRIPT_ENTRIES;
    if (list.size() > limit) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - limit));
}

}  // namespace

Json realtime_metrics_of(const Json& transcript) {
    Json out = Json::object();
    std::int64_t turns = 0, operator_turns = 0, customer_turns = 0;
    if (transcript.is_array()) {
        for (const auto& item : transcript) {
            if (!item.is_object()) continue;
            ++turns;
            const auto role = item.find("speaker_role");
            if (role != item.end() && role->is_string()) {
                const auto& r = role->get_ref<const std::string&>();
                if (r == "operator") ++operator_turns;
                if (r == "client" || r == "customer") ++customer_turns;
            }
        }
    }
    out["turns_count"] = turns;
    out["operator_turns_count"] = operator_turns;
    out["customer_turns_count"] = customer_turns;
    for (const char* key : LATENCY_KEYS) {
        double sum = 0.0, low = std::numeric_limits<double>::infinity(), high = -low;
        std::size_t count = 0;
        if (transcript.is_array()) {
            for (const auto& item : transcript) {
                if (!item.is_object()) continue;
                const auto found = item.find(key);
                if (found == item.end() || !is_plain_number(*found)) continue;
                const double v = found->get<double>();
                sum += v;
                low = std::min(low, v);
                high = std::max(high, v);
                ++count;
            }
        }
        if (count == 0) continue;
        out[key] = round1(sum / static_cast<double>(count));
        out[std::string("min_") + key] = round1(low);
        out[std::string("max_") + key] = round1(high);
    }
    return out;
}

RealtimeTranscriptRecorder::RealtimeTranscriptRecorder(std::shared_ptr<domain::CallSession> call,
                                                       TranscriptParty operator_party, TranscriptParty client_party,
                                                       const MonotonicClock& monotonic, const WallClock& wall)
    : call_(std::move(call)), monotonic_(monotonic), wall_(wall) {
    auto make = [](BridgeDirection d, TranscriptParty party, double rms, double silence) {
        auto s = std::make_unique<Direction>();
        s->direction = d;
        s->party = std::move(party);
        s->rms_threshold = rms;
        s->end_silence_seconds = silence;
        return s;
    };
    directions_[0] = make(BridgeDirection::operator_to_client, std::move(operator_party), LOCAL_STT_SPEECH_RMS,
                          LOCAL_STT_SPEECH_END_SILENCE_SECONDS);
    directions_[1] = make(BridgeDirection::client_to_operator, std::move(client_party), REMOTE_STT_SPEECH_RMS,
                          REMOTE_STT_SPEECH_END_SILENCE_SECONDS);
}

TurnEvent RealtimeTranscriptRecorder::track_turn(BridgeDirection direction, ByteView gated_pcm16) {
    Direction& d = state(direction);
    const bool speech = has_speech_energy(gated_pcm16, d.rms_threshold);
    const double duration = static_cast<double>(gated_pcm16.size()) / BYTES_PER_SECOND;
    std::uint64_t started_turn = 0;
    {
        std::lock_guard lock(d.mutex);
        if (!d.speech_active) {
            if (!speech) {
                d.candidate_frames = 0;
                return TurnEvent::none;
            }
            if (++d.candidate_frames < STT_START_REQUIRED_FRAMES) return TurnEvent::none;
            d.candidate_frames = 0;
            d.speech_active = true;
            d.silence_seconds = 0.0;
            d.voiced_frames = STT_START_REQUIRED_FRAMES;
            started_turn = ++d.turn_number;
            d.turn_started_at = monotonic_.now();
            d.speech_end_at = d.first_input_at = d.first_output_at = d.first_audio_at = 0.0;
            d.input_parts.clear();
            d.output_parts.clear();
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
            if (voiced < STT_MIN_VOICED_FRAMES) return TurnEvent::none;
            d.speech_end_at = monotonic_.now();
            return TurnEvent::ended;
        }
    }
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

RealtimeTranscriptRecorder::TurnView RealtimeTranscriptRecorder::view_locked(const Direction& d,
                                                                             bool collapse) const {
    TurnView v;
    v.turn_number = d.turn_number;
    const std::string source = joined(d.input_parts), translated = joined(d.output_parts);
    v.source_text = collapse ? collapsed(source) : text::strip(source);
    v.translated_text = collapse ? collapsed(translated) : text::strip(translated);
    v.figures = Json::object();
    v.figures["endpoint_latency_ms"] = latency_ms(d.turn_started_at, d.speech_end_at);
    v.figures["stt_latency_ms"] = latency_ms(d.turn_started_at, d.first_input_at);
    v.figures["translation_latency_ms"] = latency_ms(d.first_input_at, d.first_output_at);
    v.figures["tts_latency_ms"] = latency_ms(d.first_output_at, d.first_audio_at);
    v.figures["end_to_end_latency_ms"] = latency_ms(d.turn_started_at, d.first_audio_at);
    v.turn_started_at = d.turn_started_at;
    return v;
}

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
        double& first = input ? d.first_input_at : d.first_output_at;
        if (first == 0.0) first = monotonic_.now();
        (input ? d.input_parts : d.output_parts).emplace_back(delta);
    }
    publish_live(d);
}

void RealtimeTranscriptRecorder::on_first_audio(BridgeDirection direction) {
    Direction& d = state(direction);
    double now = 0.0, started = 0.0;
    std::uint64_t turn = 0;
    {
        std::lock_guard lock(d.mutex);
        if (d.first_audio_at != 0.0) return;
        now = monotonic_.now();
        d.first_audio_at = now;
        started = d.turn_started_at;
        turn = d.turn_number;
    }
    if (started == 0.0) return;
    log_line("[latency] ts=" + seconds6(now) + " stage=realtime_translation_first_audio direction=" +
             std::string(direction_text(direction)) + " turn=" + std::to_string(turn) +
             " from_speech_start_ms=" + ms1((now - started) * 1000.0));
}

void RealtimeTranscriptRecorder::publish_live(Direction& d) {
    TurnView v;
    {
        std::lock_guard lock(d.mutex);
        // A delta that arrives after its turn was written down final changes nothing: the final
        // entry stays final, and no live view of a finished turn comes back.
        if (d.turn_number > 0 && d.turn_number <= d.committed_turn) return;
        v = view_locked(d, false);
    }
    if (v.source_text.empty() && v.translated_text.empty()) return;
    const std::string direction(direction_text(d.direction));
    try {
        Json entry = Json::object();
        entry["id"] = direction + ":realtime-live:" + std::to_string(v.turn_number);
        entry["turn_number"] = v.turn_number;
        entry["direction"] = direction;
        entry["speaker_role"] = d.party.speaker_role;
        entry["source_language"] = d.party.source_language;
        entry["target_language"] = d.party.target_language;
        entry["source_text"] = v.source_text;
        entry["translated_text"] = v.translated_text;
        for (const auto& [key, value] : v.figures.items()) entry[key] = value;
        entry["live_age_ms"] =
            v.turn_started_at == 0.0 ? Json(nullptr) : latency_ms(v.turn_started_at, monotonic_.now());
        entry["updated_at"] = to_iso(wall_.now());
        {
            auto lock = call_->hold();
            Json live = call_->get_metadata_value("live_translation");
            if (!live.is_object()) live = Json::object();
            live[direction] = entry;
            call_->set_metadata("live_translation", std::move(live));
        }
        entry["partial"] = true;
        upsert_partial(entry);
    } catch (const std::exception& e) {
        if (!closed_.load()) {
            log("live transcript metadata write failed direction=" + direction + " error=" + e.what());
        }
    }
}

void RealtimeTranscriptRecorder::upsert_partial(const Json& entry) {
    Json written;
    {
        auto lock = call_->hold();
        Json transcript = list_or_empty(call_->get_metadata_value("transcript"));
        bool replaced = false;
        for (auto& item : transcript) {
            if (!item.is_object()) continue;
            const bool same_id = item.contains("id") && item["id"] == entry["id"];
            const bool same_turn = item.contains("direction") && item["direction"] == entry["direction"] &&
                                   item.contains("turn_number") && item["turn_number"] == entry["turn_number"];
            if (!same_id && !same_turn) continue;
            replaced = true;
            // A final entry of the same turn is never turned back into a partial one.
            if (item.value("partial", Json(false)) != Json(true)) return;
            for (const auto& [key, value] : entry.items()) item[key] = value;
            break;
        }
        if (!replaced) transcript.push_back(entry);
        keep_newest(transcript);
        written = transcript;
        call_->set_metadata("transcript", std::move(transcript));
        refresh_metrics(written);
    }
}

void RealtimeTranscriptRecorder::refresh_metrics(const Json& transcript) {
    const Json metrics = realtime_metrics_of(transcript);
    auto lock = call_->hold();
    call_->set_metadata("realtime_metrics", metrics);
    for (const char* key : TOP_LEVEL_LATENCY_KEYS) {
        if (metrics.contains(key)) call_->set_metadata(key, metrics[key]);
    }
}

void RealtimeTranscriptRecorder::write_pipeline() { call_->set_metadata("translation_pipeline", TRANSLATION_PIPELINE); }

bool RealtimeTranscriptRecorder::finalize_if_current(BridgeDirection direction, std::uint64_t turn) {
    {
        const Direction& d = state(direction);
        std::lock_guard lock(d.mutex);
        if (d.turn_number != turn || d.speech_active) return false;
    }
    finalize(direction);
    return true;
}

void RealtimeTranscriptRecorder::finalize(BridgeDirection direction) {
    Direction& d = state(direction);
    TurnView v;
    {
        std::lock_guard lock(d.mutex);
        if (d.turn_number <= d.committed_turn) return;
        v = view_locked(d, true);
    }
    if (v.source_text.empty() || v.translated_text.empty()) return;
    const std::string dir(direction_text(direction));
    Json entry = Json::object();
    entry["id"] = dir + ":realtime-translate:" + std::to_string(v.turn_number);
    entry["timestamp"] = to_iso(wall_.now());
    entry["turn_number"] = v.turn_number;
    entry["sequence_number"] = v.turn_number;
    entry["direction"] = dir;
    entry["speaker_role"] = d.party.speaker_role;
    entry["source_language"] = d.party.source_language;
    entry["target_language"] = d.party.target_language;
    entry["source_text"] = v.source_text;
    entry["translated_text"] = v.translated_text;
    entry["translation_pipeline"] = TRANSLATION_PIPELINE;
    for (const auto& [key, value] : v.figures.items()) entry[key] = value;
    try {
        {
            auto lock = call_->hold();
            Json transcript = list_or_empty(call_->get_metadata_value("transcript"));
            bool replaced = false;
            for (auto& item : transcript) {
                if (!item.is_object()) continue;
                if (item.contains("direction") && item["direction"] == entry["direction"] &&
                    item.contains("turn_number") && item["turn_number"] == entry["turn_number"]) {
                    item = entry;
                    replaced = true;
                    break;
                }
            }
            if (!replaced) transcript.push_back(entry);
            keep_newest(transcript);
            const Json written = transcript;
            call_->set_metadata("transcript", std::move(transcript));
            refresh_metrics(written);
            write_pipeline();
        }
        {
            std::lock_guard lock(d.mutex);
            d.committed_turn = std::max(d.committed_turn, v.turn_number);
        }
        clear_live(d);
        log("translated direction=" + dir + " source=" + text::quoted(v.source_text) +
            " target=" + text::quoted(v.translated_text));
    } catch (const std::exception& e) {
        log("transcript metadata write failed direction=" + dir + " error=" + e.what());
    }
}

void RealtimeTranscriptRecorder::clear_live(Direction& d) {
    const std::string dir(direction_text(d.direction));
    try {
        auto lock = call_->hold();
        Json live = call_->get_metadata_value("live_translation");
        if (!live.is_object() || !live.contains(dir)) return;
        live.erase(dir);
        call_->set_metadata("live_translation", std::move(live));
    } catch (const std::exception& e) {
        if (!closed_.load()) log("live transcript metadata clear failed direction=" + dir + " error=" + e.what());
    }
}

}  // namespace quorvel::backend
