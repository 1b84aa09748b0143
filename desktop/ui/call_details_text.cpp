/*
 * Renders one call as the texts of its details view: overview rows, transcript, technical figures,
 * events and the recording reference. Every function is a pure reading of the CallDto, with no
 * shared state beyond constant tables, so they can be called in any order. Values that may sit in
 * several places are found through lookup, which tries lists of alternative keys over the call's
 * metric sources, while entry_text and present do the same inside one JSON object. Missing values
 * become a dash, a left-out line or an empty optional, depending on the section.
 */
#include "desktop/ui/call_details_text.hpp"

#include "common/text.hpp"
#include "desktop/ui/call_texts.hpp"
#include "desktop/ui/call_values.hpp"

namespace quorvel::desktop::call_details {

namespace {

using call_values::DASH;
using call_values::Keys;

const Keys NESTED_SOURCES = {"metrics", "realtime_metrics", "latency", "quality_metrics", "call_metrics", "details"};
// The order is one of preference, since lookup hands these to first_value. The same holds for the
// other key lists here.
const Keys TRANSCRIPT_KEYS = {"transcript", "transcription", "transcript_text", "translated_transcript",
                              "segments",   "utterances",    "messages"};
// Narrower than the transcript keys: these arrays are read for latency figures per turn, not for
// text.
const Keys TURN_ENTRY_KEYS = {"transcript", "segments", "utterances"};
const Keys EVENT_KEYS = {"events", "timeline", "call_events", "history", "event_log", "sip_events"};
const Keys RECORDING_KEYS = {"recording_url", "recording",   "audio_url",  "audio_recording_url",
                             "record_url",    "recording_path", "audio_path"};
const Keys EXTRA_METRICS_KEYS = {"metrics", "realtime_metrics", "quality_metrics"};

// The rule between transcript blocks, built once. The character takes several bytes in UTF-8, so
// it is appended as a string and cannot be given to the repeating std::string constructor as a
// single char.
const std::string RULE = [] {
    std::string rule;
    for (int i = 0; i < 72; ++i) rule += "─";
    return rule;
}();

// The result is a copy owned by the caller, or empty when no source has a value under these keys.
std::optional<Json> lookup(const CallDto& call, const Keys& keys) {
    return call_values::first_value(call_values::metric_sources(call, NESTED_SOURCES, true), keys, true);
}

// A missing key, null and "" count as absent. Zero, false, an empty array and a string of spaces
// count as present, so a latency of 0 is still printed.
bool present(const Json& entry, const std::string& key) {
    const auto found = entry.find(key);
    return found != entry.end() && !found->is_null() && !(found->is_string() && found->get_ref<const std::string&>().empty());
}

// The entry's text under the first of `keys` that holds a non-empty value; "" when none does.
std::string entry_text(const Json& entry, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        if (present(entry, key)) return call_values::inline_text(entry.at(key));
    }
    return "";
}

// Every word starts upper-case and goes on lower-case; anything but a letter starts a new word.
std::string title_case(const std::string& value) {
    std::string out;
    bool word_start = true;
    // Works on code points and not bytes, so Cyrillic letters change case correctly. "client_user"
    // becomes "Client_User", and "SIP2agent" becomes "Sip2Agent", because the digit starts a new
    // word.
    for (const char32_t c : text::to_code_points(value)) {
        const std::string piece = text::from_code_point(c);
        if (text::is_letter(c)) {
            out += word_start ? text::upper(piece) : text::lower(piece);
            word_start = false;
        } else {
            out += piece;
            word_start = true;
        }
    }
    return out;
}

// A language reads as in the call window and the calls list, whether it came as a code or a name.
std::string language_name(const std::string& value) { return call_language_label(value).toStdString(); }

// Takes an optional so that the creation time, which converts to one, and the connection and end
// times, which may be unset, share one path.
std::string time_or_dash(const std::optional<DateTime>& moment) {
    return moment ? call_values::moment_text(*moment, "%d.%m.%Y %H:%M:%S") : DASH;
}

std::string text_or_dash(const std::string& value) { return value.empty() ? DASH : value; }

// Lays out one turn as a heading, the original, the translation and the latencies, leaving out the
// lines that have no value. An element that is not an object is returned as its plain text,
// without a number or heading.
std::string transcript_block(const Json& element, std::size_t number) {
    if (!element.is_object()) return call_values::inline_text(element);
    std::vector<std::string> lines;
    std::string role = entry_text(element, {"speaker_role", "speaker"});
    role = role.empty() ? "Speaker" : title_case(role);
    std::string heading = "#" + std::to_string(number) + "  " + role + "  •  " +
                          language_name(entry_text(element, {"source_language"})) + " → " +
                          language_name(entry_text(element, {"target_language"}));
    if (const std::string direction = entry_text(element, {"direction"}); !direction.empty()) {
        heading += "  •  " + direction;
    }
    if (const std::string timestamp = entry_text(element, {"timestamp"}); !timestamp.empty()) {
        // The timestamp is shown as it was received, on its own line under the heading, without
        // parsing or zone conversion.
        heading += "\n" + timestamp;
    }
    lines.push_back(heading);
    // Stripped before the test, so a text made of spaces alone gives no "Original" line.
    if (const std::string original = text::strip(entry_text(element, {"source_text", "original"})); !original.empty()) {
        lines.push_back("Original: " + original);
    }
    if (const std::string translated = text::strip(entry_text(element, {"translated_text", "translated"}));
        !translated.empty()) {
        lines.push_back("Translation: " + translated);
    }
    std::vector<std::string> parts;
    const std::pair<const char*, const char*> latencies[] = {{"STT", "stt_latency_ms"},
                                                             {"Translate", "translation_latency_ms"},
                                                             {"TTS", "tts_latency_ms"},
                                                             {"Total", "end_to_end_latency_ms"}};
    for (const auto& [label, key] : latencies) {
        // Just the stages that were measured appear, for example "Latency: STT: 120 ms  |  Total:
        // 900 ms".
        if (present(element, key)) parts.push_back(std::string(label) + ": " + call_values::inline_text(element.at(key)) + " ms");
    }
    if (!parts.empty()) lines.push_back("Latency: " + text::join(parts, "  |  "));
    return text::join(lines, "\n");
}

// One line of the technical text: its label, the alternative keys in order of preference and the
// unit put after a found value.
struct MetricGroup {
    const char* label;
    Keys keys;
    const char* suffix;
};

// The order of the table is the order of the printed lines. It is built on the first call and
// shared afterwards, so callers get a constant reference.
const std::vector<MetricGroup>& metric_groups() {
    static const std::vector<MetricGroup> groups = {
        {"End-to-end latency", {"end_to_end_latency_ms", "e2e_latency_ms", "latency_ms"}, " ms"},
        {"STT latency", {"stt_latency_ms", "transcription_latency_ms"}, " ms"},
        {"Translation latency", {"translation_latency_ms", "translate_latency_ms"}, " ms"},
        {"TTS latency", {"tts_latency_ms", "synthesis_latency_ms"}, " ms"},
        {"MOS", {"mos", "mos_score", "audio_mos"}, ""},
        {"Quality", {"quality_score", "quality", "call_quality"}, ""},
        {"Packet loss", {"packet_loss", "packet_loss_percent", "packet_loss_pct"}, "%"},
        {"Jitter", {"jitter_ms", "jitter"}, " ms"},
        {"RTT", {"rtt_ms", "round_trip_time_ms"}, " ms"},
    };
    return groups;
}

// The mean over the turn entries of the first of `keys` that holds a number, to one decimal.
std::optional<Json> turn_mean(const Json& entries, const Keys& keys) {
    double sum = 0.0;
    int count = 0;
    for (const Json& entry : entries) {
        if (!entry.is_object()) continue;
        for (const std::string& key : keys) {
            const auto found = entry.find(key);
            // Just JSON numbers count; a number written as a string is passed over and the next
            // key is tried.
            if (found != entry.end() && found->is_number()) {
                sum += found->get<double>();
                ++count;
                // One value per turn at most, so an entry that carries two alternative keys is not
                // weighted twice.
                break;
            }
        }
    }
    if (count == 0) return std::nullopt;
    // The divisor is the number of turns that had a value, not the length of the array: 100, 200
    // and 250 beside one turn without a figure give 183.3.
    return Json(call_values::rounded(sum / count, 1));
}

}  // namespace

std::string remote_number(const CallDto& call) {
    static const char* const keys[] = {"remote_number", "destination_number", "phone_number", "number", "to"};
    // Telephony data comes before metadata whatever the key, so a "to" in telephony wins over a
    // "remote_number" in metadata. A source that is missing or not an object becomes a null
    // pointer and is skipped.
    const Json* sources[] = {call.telephony && call.telephony->is_object() ? &*call.telephony : nullptr,
                             call.metadata.is_object() ? &call.metadata : nullptr};
    for (const Json* source : sources) {
        if (!source) continue;
        for (const char* key : keys) {
            if (present(*source, key)) return call_values::inline_text(source->at(key));
        }
    }
    return DASH;
}

std::string language_pair(const CallDto& call) {
    return language_name(call.source_language) + " → " + language_name(call.target_language);
}

std::vector<std::pair<std::string, std::string>> overview(const CallDto& call) {
    // The name falls back to the user id, and the row shows a dash if both are empty.
    std::string operator_name = !call.user_name.empty() ? call.user_name : call.user_id;
    // Every row is present for every call, with a dash in place of a missing text or time, so the
    // set of rows and their order stay fixed.
    return {
        {"Номер", remote_number(call)},
        {"Оператор", text_or_dash(operator_name)},
        {"Статус", text_or_dash(call.state)},
        {"Направление", text_or_dash(call.direction)},
        {"Языки", language_pair(call)},
        {"Режим перевода", text_or_dash(call.translation_mode)},
        {"Создан", time_or_dash(call.created_at)},
        {"Соединён", time_or_dash(call.connected_at)},
        {"Завершён", time_or_dash(call.ended_at)},
        {"Длительность", call_values::format_duration(call.duration_seconds)},
        {"Причина ошибки", text_or_dash(call.failure_reason.value_or(""))},
    };
}

// An array is printed turn by turn, any other value as structured text, and no value at all gives
// a fixed message.
std::string transcript_text(const CallDto& call) {
    const auto found = lookup(call, TRANSCRIPT_KEYS);
    if (!found) return "Нет данных транскрипции для этого звонка.";
    if (!found->is_array()) return call_values::structured_text(*found);
    std::vector<std::string> blocks;
    std::size_t number = 0;
    // The number starts at 1 and counts every element, so it stays the position in the array even
    // when some elements are not objects.
    for (const Json& element : *found) blocks.push_back(transcript_block(element, ++number));
    return "\n\n" + text::join(blocks, "\n\n" + RULE + "\n\n");
}

std::string technical_text(const CallDto& call) {
    const auto found_entries = lookup(call, TURN_ENTRY_KEYS);
    // The value may also be a string or an object under the same key; the means and the per-turn
    // lines need an array.
    const bool has_entries = found_entries && found_entries->is_array();
    std::vector<std::string> lines;
    for (const MetricGroup& group : metric_groups()) {
        std::optional<Json> value = lookup(call, group.keys);
        // A figure reported for the whole call takes precedence, and the mean over the turns is
        // worked out when there is none.
        if (!value && has_entries) value = turn_mean(*found_entries, group.keys);
        // The unit is joined to a found value alone, so a missing metric reads as a bare dash and
        // not as a dash with "ms".
        lines.push_back(std::string(group.label) + ": " +
                        (value ? call_values::inline_text(*value) + group.suffix : std::string(DASH)));
    }
    if (has_entries) {
        lines.push_back("");
        // Counts every element of the array, including those that get no line below.
        lines.push_back("Transcript turns: " + std::to_string(found_entries->size()));
        const std::pair<const char*, const char*> latencies[] = {{"Endpoint", "endpoint_latency_ms"},
                                                                 {"STT", "stt_latency_ms"},
                                                                 {"Translate", "translation_latency_ms"},
                                                                 {"TTS", "tts_latency_ms"},
                                                                 {"E2E", "end_to_end_latency_ms"}};
        std::size_t position = 0;
        for (const Json& entry : *found_entries) {
            // Raised before anything is skipped, so the numbers remain array positions: if the
            // second of three turns has no latencies, the lines are #1 and #3.
            ++position;
            if (!entry.is_object()) continue;
            std::vector<std::string> parts;
            for (const auto& [label, key] : latencies) {
                if (present(entry, key)) parts.push_back(std::string(label) + "=" + call_values::inline_text(entry.at(key)) + " ms");
            }
            if (parts.empty()) continue;
            const std::string direction = entry_text(entry, {"direction"});
            lines.push_back("#" + std::to_string(position) + " " + text_or_dash(direction) + ": " +
                            text::join(parts, " | "));
        }
    }
    // Adds the reported metrics object in full, which also shows fields that the table above does
    // not know. A value of another type is left out.
    if (const auto extra = lookup(call, EXTRA_METRICS_KEYS); extra && extra->is_object()) {
        lines.push_back("");
        lines.push_back("Backend metrics:");
        lines.push_back(call_values::structured_text(*extra));
    }
    return text::join(lines, "\n");
}

std::string events_text(const CallDto& call) {
    std::vector<std::string> lines;
    lines.push_back("Created: " + time_or_dash(call.created_at));
    // Unlike the overview rows, a moment that has not happened gets no line here instead of a
    // dash.
    if (call.connected_at) lines.push_back("Connected: " + time_or_dash(call.connected_at));
    if (call.ended_at) lines.push_back("Ended: " + time_or_dash(call.ended_at));
    if (const auto events = lookup(call, EVENT_KEYS)) {
        lines.push_back("");
        lines.push_back(call_values::structured_text(*events));
    }
    return text::join(lines, "\n");
}

// Returns an empty optional rather than a dash, so the caller can tell a call without a recording
// from one whose value is text.
std::optional<std::string> recording_value(const CallDto& call) {
    const auto found = lookup(call, RECORDING_KEYS);
    if (!found) return std::nullopt;
    return call_values::inline_text(*found);
}

}  // namespace quorvel::desktop::call_details
