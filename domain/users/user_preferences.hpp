#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quorvel::domain {

// The user's preferred translation mode, always held as its canonical text.
class UserPreferences {
public:
    static constexpr std::string_view CLASSIC_MODE = "classic";
    static constexpr std::string_view REALTIME_MODE = "realtime";
    static constexpr std::string_view AI_LIVE_MODE = "ai_live";
    static constexpr std::array<std::string_view, 3> SUPPORTED_TRANSLATION_MODES = {AI_LIVE_MODE, CLASSIC_MODE,
                                                                                    REALTIME_MODE};

    // Reads the mode with hyphens, underscores and spaces ignored ("ai live", "real-time",
    // "реальное время"); anything else is a ValueError listing the supported modes.
    explicit UserPreferences(std::string_view preferred_translation_mode = CLASSIC_MODE);

    static UserPreferences create(std::string_view preferred_translation_mode = CLASSIC_MODE) {
        return UserPreferences(preferred_translation_mode);
    }
    UserPreferences with_translation_mode(std::string_view translation_mode) const {
        return create(translation_mode);
    }

    const std::string& preferred_translation_mode() const { return preferred_translation_mode_; }
    const std::string& to_string() const { return preferred_translation_mode_; }

    bool uses_classic_mode() const { return preferred_translation_mode_ == CLASSIC_MODE; }
    bool uses_realtime_mode() const { return preferred_translation_mode_ == REALTIME_MODE; }
    bool uses_ai_live_mode() const { return preferred_translation_mode_ == AI_LIVE_MODE; }

    bool operator==(const UserPreferences&) const = default;

private:
    std::string preferred_translation_mode_;
};

}  // namespace quorvel::domain
