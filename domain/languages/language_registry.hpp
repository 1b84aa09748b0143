#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "domain/languages/language.hpp"

namespace quorvel::domain {

// A language as a caller names it: any accepted text form, or a Language already in hand.
class LanguageValue {
public:
    LanguageValue(std::string_view name) : value_(std::string(name)) {}
    LanguageValue(const char* name) : value_(std::string(name)) {}
    LanguageValue(const std::string& name) : value_(name) {}
    LanguageValue(LanguagePtr language) : value_(std::move(language)) {}

    bool is_text() const { return std::holds_alternative<std::string>(value_); }
    const std::string& text() const { return std::get<std::string>(value_); }
    const LanguagePtr& language() const { return std::get<LanguagePtr>(value_); }

private:
    std::variant<std::string, LanguagePtr> value_;
};

// The one catalogue of the six supported languages. Every text form of a language resolves to the
// same shared instance, so identity comparisons of resolved languages are meaningful.
class LanguageRegistry {
public:
    LanguageRegistry() = delete;

    using AliasIndex = std::unordered_map<std::string, LanguagePtr>;

    // In catalogue order: ru, sk, en, de, pl, bg.
    static const std::vector<LanguagePtr>& get_supported_languages();

    // Inline, so that every file including this header has them bound before its own statics.
    static inline const LanguagePtr& RUSSIAN = get_supported_languages()[0];
    static inline const LanguagePtr& SLOVAK = get_supported_languages()[1];
    static inline const LanguagePtr& ENGLISH = get_supported_languages()[2];
    static inline const LanguagePtr& GERMAN = get_supported_languages()[3];
    static inline const LanguagePtr& POLISH = get_supported_languages()[4];
    static inline const LanguagePtr& BULGARIAN = get_supported_languages()[5];

    // A Language comes back unchanged (even one outside the catalogue); text is normalised and
    // looked up. Blank text is a ValueError, an unknown name a ValueError with the Russian message
    // that lists the supported languages, a null Language a TypeError.
    static LanguagePtr resolve(const LanguageValue& value);

    static std::string get_transcription_code(const LanguageValue& value);
    static std::string get_english_name(const LanguageValue& value);
    static std::string get_display_name(const LanguageValue& value);

    // Trim, full case folding, "ё" read as "е", underscores and hyphens read as spaces.
    static std::string normalize(std::string_view value);

    // Normalised name -> language over every name of the catalogue; built once, then only read.
    static const AliasIndex& alias_index();

    // Builds an index over the given languages; a normalised name claimed by two different
    // languages is a StateError.
    static AliasIndex build_alias_index(const std::vector<LanguagePtr>& languages);
};

}  // namespace quorvel::domain
