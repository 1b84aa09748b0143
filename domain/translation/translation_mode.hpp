#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::domain {

// How a call is translated: sequential steps, the realtime pipeline, or direct speech-to-speech.
class TranslationMode {
public:
    enum class Kind : std::uint8_t { classic, realtime, ai_live };

    constexpr TranslationMode(Kind kind) : kind_(kind) {}

    static const TranslationMode CLASSIC;
    static const TranslationMode REALTIME;
    static const TranslationMode AI_LIVE;

    // The three modes in their declared order.
    static constexpr std::array<Kind, 3> all() { return {Kind::classic, Kind::realtime, Kind::ai_live}; }

    // Trims and case-folds the text, then reads it through the mode's alias table (English and
    // Russian names, "real-time", "ai live" ...). Blank text and unknown names are ValueErrors.
    static TranslationMode from_value(std::string_view value);
    static TranslationMode from_value(TranslationMode mode) { return mode; }

    constexpr Kind kind() const { return kind_; }
    // "classic", "realtime" or "ai_live"; also the text form.
    std::string_view value() const;
    std::string to_string() const { return std::string(value()); }

    constexpr bool is_classic() const { return kind_ == Kind::classic; }
    constexpr bool is_realtime() const { return kind_ == Kind::realtime; }
    constexpr bool is_ai_live() const { return kind_ == Kind::ai_live; }

    constexpr bool operator==(const TranslationMode&) const = default;

private:
    Kind kind_;
};

inline constexpr TranslationMode TranslationMode::CLASSIC{TranslationMode::Kind::classic};
inline constexpr TranslationMode TranslationMode::REALTIME{TranslationMode::Kind::realtime};
inline constexpr TranslationMode TranslationMode::AI_LIVE{TranslationMode::Kind::ai_live};

}  // namespace quorvel::domain
