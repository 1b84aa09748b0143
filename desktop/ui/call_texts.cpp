/*
 * Turns the raw fields of a call into the words and times its views show. State texts take two
 * steps: call_state_of normalises the state, and the label and phase functions look that result up
 * by exact key. Language and mode texts normalise their input themselves, and an unknown value is
 * shown as it came rather than hidden. The lookup tables are function-local statics, built on
 * first use and only read afterwards.
 */
#include "desktop/ui/call_texts.hpp"

#include <map>
#include <vector>

#include "common/text.hpp"

namespace quorvel::desktop {

std::string call_state_of(const CallDto& call) { return text::lower(text::strip(call.state)); }

// Expects a state from call_state_of. A raw "Active" would miss the lower-case key and be shown
// unchanged instead of as "Connected".
QString call_state_label(const std::string& state) {
    static const std::map<std::string, const char*> labels = {
        {"created", "Created"}, {"connecting", "Connecting"}, {"connected", "Connected"}, {"active", "Connected"},
        {"paused", "On Hold"},  {"completed", "Completed"},   {"failed", "Failed"}};
    const auto found = labels.find(state);
    if (found != labels.end()) return QString::fromUtf8(found->second);
    return state.empty() ? QStringLiteral("Unknown") : QString::fromStdString(state);
}

// "connected" and "active" share a label but have different phase lines. An unknown or empty state
// gets the general updating line, not its own text.
QString call_phase_text(const std::string& state) {
    static const std::map<std::string, const char*> phases = {{"created", "Preparing call…"},
                                                              {"connecting", "Establishing connection…"},
                                                              {"connected", "Connection established"},
                                                              {"active", "Real-time voice translation • Ready"},
                                                              {"paused", "Call is on hold"},
                                                              {"completed", "Call completed"},
                                                              {"failed", "Call failed"}};
    const auto found = phases.find(state);
    return QString::fromUtf8(found != phases.end() ? found->second : "Updating call state…");
}

QString call_language_label(const std::string& value) {
    // One name per language whichever form it comes in: a code (the form and transcript entries), an
    // English or native name, or the Russian name the server keeps on a call and in its direction
    // text, which is the one shown. The server's six come first; the rest only appear on calls placed
    // before it narrowed its catalogue.
    struct Language {
        const char* name;
        std::vector<const char*> keys;
    };
    // Filled once by the lambda called on the spot. The map may outlive `languages` because it
    // copies the keys as strings, and its name pointers refer to literals that last as long as the
    // program.
    static const std::map<std::string, const char*> labels = [] {
        const Language languages[] = {
            {"Русский", {"ru", "ru-ru", "russian", "русский"}},
            {"Словацкий", {"sk", "sk-sk", "slovak", "словацкий", "slovenčina"}},
            {"Английский", {"en", "en-us", "en-gb", "english", "английский"}},
            {"Немецкий", {"de", "de-de", "german", "немецкий", "deutsch"}},
            {"Польский", {"pl", "pl-pl", "polish", "польский", "polski"}},
            {"Болгарский", {"bg", "bg-bg", "bulgarian", "болгарский", "български"}},
            {"Украинский", {"uk", "uk-ua", "ua", "ukrainian", "украинский", "українська"}},
            {"Французский", {"fr", "fr-fr", "french", "французский", "français"}},
            {"Испанский", {"es", "es-es", "spanish", "испанский", "español"}},
            {"Итальянский", {"it", "it-it", "italian", "итальянский", "italiano"}},
        };
        std::map<std::string, const char*> by_key;
        for (const Language& language : languages) {
            // Keys must be written in folded lower case and with hyphens, as the input is brought
            // to that form before the lookup. If a key were listed twice, emplace would keep the
            // earlier language.
            for (const char* key : language.keys) by_key.emplace(key, language.name);
        }
        return by_key;
    }();
    const std::string trimmed = text::strip(value);
    if (trimmed.empty()) return QStringLiteral("—");
    // "de_DE" becomes "de-de" and finds "Немецкий". Regions are not cut off: "en_AU" becomes
    // "en-au", which is not listed, so the value is shown as "en_AU".
    const std::string key = text::replace_all(text::casefold(trimmed), "_", "-");
    const auto found = labels.find(key);
    return QString::fromStdString(found != labels.end() ? found->second : trimmed);
}

// A missing key, a value that is not text and a blank text all give the same empty result, which
// lets callers chain fallbacks on empty() alone. A number 5 under the key therefore counts as
// absent.
std::string metadata_text(const CallDto& call, const char* key) {
    if (!call.metadata.is_object()) return {};
    const auto found = call.metadata.find(key);
    if (found == call.metadata.end() || !found->is_string()) return {};
    return text::strip(found->get<std::string>());
}

// Works like metadata_text, but the telephony object is optional, so its presence is tested before
// it is dereferenced.
std::string telephony_text(const CallDto& call, const char* key) {
    if (!call.telephony || !call.telephony->is_object()) return {};
    const auto found = call.telephony->find(key);
    if (found == call.telephony->end() || !found->is_string()) return {};
    return text::strip(found->get<std::string>());
}

// Each source is trimmed before the test, so a field holding only spaces does not block the
// fallback to the next one.
std::string call_translation_mode_value(const CallDto& call) {
    std::string mode = text::strip(call.translation_mode);
    if (mode.empty()) mode = metadata_text(call, "translation_mode");
    if (mode.empty()) mode = metadata_text(call, "requested_translation_mode");
    return mode;
}

QString call_window_mode_text(const CallDto& call) {
    const std::string mode = call_translation_mode_value(call);
    if (mode.empty()) return QStringLiteral("—");
    // The folded copy serves only the comparison; a mode not known here is shown with its own
    // casing.
    const std::string key = text::casefold(mode);
    if (key == "realtime" || key == "real-time" || key == "real_time") return QStringLiteral("Realtime");
    if (key == "classic") return QStringLiteral("Classic");
    return QString::fromStdString(mode);
}

// 3725 seconds split into 1 hour, 125 / 60 = 2 minutes and 5 seconds, giving "01:02:05". Two
// digits are a minimum, not a limit: 360000 seconds read "100:00:00". A negative count is shown as
// "00:00".
QString call_duration_text(long long seconds) {
    if (seconds < 0) seconds = 0;
    const long long hours = seconds / 3600;
    const long long minutes = (seconds % 3600) / 60;
    const long long rest = seconds % 60;
    if (hours > 0) {
        return QStringLiteral("%1:%2:%3").arg(hours, 2, 10, QLatin1Char('0')).arg(minutes, 2, 10, QLatin1Char('0')).arg(rest, 2, 10, QLatin1Char('0'));
    }
    return QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(rest, 2, 10, QLatin1Char('0'));
}

// `now` matters only while the call has no end time. An end before the start gives 0 rather than a
// negative duration.
long long call_duration_seconds(const CallDto& call, Instant now) {
    if (!call.started_at) return 0;
    Instant end = now;
    if (call.ended_at) {
        // A time with a zone and one without cannot be subtracted.
        if (call.ended_at->has_offset != call.started_at->has_offset) return 0;
        end = call.ended_at->utc;
    }
    // The cast drops the fraction, so 59.9 seconds count as 59.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(end - call.started_at->utc).count();
    return seconds < 0 ? 0 : seconds;
}

}  // namespace quorvel::desktop
