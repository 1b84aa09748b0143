#pragma once

#include <string>
#include <string_view>

#include "domain/users/language_pair.hpp"
#include "domain/users/user.hpp"
#include "domain/users/user_preferences.hpp"

namespace quorvel::domain {

// Who speaks, in which language to whom, and in which translation mode.
class UserProfile {
public:
    UserProfile(User user, LanguagePair language_pair, UserPreferences preferences)
        : user_(std::move(user)), language_pair_(std::move(language_pair)), preferences_(std::move(preferences)) {}

    // Builds the user, then the pair, then the preferences, so a bad name is reported before a
    // bad language and a bad language before a bad mode.
    static UserProfile create(std::string_view user_name, const LanguageValue& source_language,
                              const LanguageValue& target_language,
                              std::string_view preferred_translation_mode = UserPreferences::CLASSIC_MODE);
    static UserProfile restore(const Uuid& user_id, std::string_view user_name, const LanguageValue& source_language,
                               const LanguageValue& target_language,
                               std::string_view preferred_translation_mode = UserPreferences::CLASSIC_MODE);
    // The stored id as text; it is checked before anything else.
    static UserProfile restore(std::string_view user_id, std::string_view user_name,
                               const LanguageValue& source_language, const LanguageValue& target_language,
                               std::string_view preferred_translation_mode = UserPreferences::CLASSIC_MODE);

    const User& user() const { return user_; }
    const LanguagePair& language_pair() const { return language_pair_; }
    const UserPreferences& preferences() const { return preferences_; }

    const std::string& user_name() const { return user_.name(); }
    std::string user_id() const { return user_.id_as_string(); }
    const std::string& source_language() const { return language_pair_.source_language(); }
    const std::string& target_language() const { return language_pair_.target_language(); }
    const std::string& source_language_code() const { return language_pair_.source_language_code(); }
    const std::string& target_language_code() const { return language_pair_.target_language_code(); }
    std::string direction() const { return language_pair_.direction(); }
    const std::string& preferred_translation_mode() const { return preferences_.preferred_translation_mode(); }

    // "<name>: Русский → Немецкий, mode: classic"
    std::string to_string() const;

    UserProfile swap_languages() const { return UserProfile(user_, language_pair_.swap(), preferences_); }
    UserProfile with_translation_mode(std::string_view translation_mode) const {
        return UserProfile(user_, language_pair_, preferences_.with_translation_mode(translation_mode));
    }

    bool operator==(const UserProfile&) const = default;

private:
    User user_;
    LanguagePair language_pair_;
    UserPreferences preferences_;
};

}  // namespace quorvel::domain
