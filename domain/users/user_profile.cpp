/*
 * Builds complete user profiles from raw values. The create and restore functions differ only in
 * how they make the user; they share one helper for the languages and the mode, so a restored
 * profile meets the same checks as a new one.
 */
#include "domain/users/user_profile.hpp"

namespace quorvel::domain {
namespace {

UserProfile assemble(User user, const LanguageValue& source_language, const LanguageValue& target_language,
                     std::string_view preferred_translation_mode) {
    // Separate statements fix the order of the checks; as arguments of one call, the pair and the
    // preferences could be built in either order.
    LanguagePair pair(source_language, target_language);
    UserPreferences preferences(preferred_translation_mode);
    return UserProfile(std::move(user), std::move(pair), std::move(preferences));
}

}  // namespace

UserProfile UserProfile::create(std::string_view user_name, const LanguageValue& source_language,
                                const LanguageValue& target_language, std::string_view preferred_translation_mode) {
    // The user is an argument, so its name is checked before the helper's body looks at the
    // languages.
    return assemble(User::create(user_name), source_language, target_language, preferred_translation_mode);
}

UserProfile UserProfile::restore(const Uuid& user_id, std::string_view user_name,
                                 const LanguageValue& source_language, const LanguageValue& target_language,
                                 std::string_view preferred_translation_mode) {
    return assemble(User::restore(user_id, user_name), source_language, target_language, preferred_translation_mode);
}

UserProfile UserProfile::restore(std::string_view user_id, std::string_view user_name,
                                 const LanguageValue& source_language, const LanguageValue& target_language,
                                 std::string_view preferred_translation_mode) {
    return assemble(User::restore(user_id, user_name), source_language, target_language, preferred_translation_mode);
}

std::string UserProfile::to_string() const {
    return user_name() + ": " + direction() + ", mode: " + preferred_translation_mode();
}

}  // namespace quorvel::domain
