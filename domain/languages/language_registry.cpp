/*
 * Holds the language catalogue and turns text into one of its shared instances. The catalogue is
 * built on first use, and the alias index is built from it on the first text look-up. Index keys
 * and looked-up text pass through the same normalize, which is what makes them meet. The name
 * getters all go through resolve, so they accept the same input and fail in the same way.
 */
#include "domain/languages/language_registry.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {
namespace {

// The code is passed twice: it also serves as the transcription code.
LanguagePtr make(const char* code, const char* english, const char* native, const char* russian,
                 std::vector<std::string> aliases) {
    return std::make_shared<const Language>(code, english, native, russian, code, std::move(aliases));
}

// The order is part of the contract: the constants of the registry pick their language by
// position, 0 for Russian to 5 for Bulgarian, so an entry put in the middle would shift those
// after it.
std::vector<LanguagePtr> build_catalogue() {
    return {
        make("ru", "Russian", "Русский", "Русский",
             {"rus", "русский язык", "русском", "на русском", "на русском языке", "руский", "руском", "руский язык"}),
        make("sk", "Slovak", "Slovenčina", "Словацкий",
             {"slk", "slovakian", "slovensky", "slovencina", "словацкий язык", "словацком", "на словацком",
              "на словацком языке"}),
        make("en", "English", "English", "Английский",
             {"eng", "английский язык", "английском", "на английском", "на английском языке"}),
        make("de", "German", "Deutsch", "Немецкий",
             {"deu", "ger", "german language", "deutsche", "немецкий язык", "немецком", "на немецком",
              "на немецком языке"}),
        make("pl", "Polish", "Polski", "Польский",
             {"pol", "polski język", "польский язык", "польском", "на польском", "на польском языке"}),
        make("bg", "Bulgarian", "Български", "Болгарский",
             {"bul", "bulgarian language", "български език", "болгарский язык", "болгарском", "на болгарском",
              "на болгарском языке"}),
    };
}

std::string unknown_language_message(std::string_view value) {
    std::vector<std::string> names;
    for (const auto& language : LanguageRegistry::get_supported_languages()) names.push_back(language->russian_name());
    return "Не удалось определить язык по значению " + text::quoted(value) +
           ". Поддерживаемые языки: " + text::join(names, ", ") + ".";
}

}  // namespace

const std::vector<LanguagePtr>& LanguageRegistry::get_supported_languages() {
    // A local static is ready whenever it is first asked for, which matters because the constants
    // in the header call this during static initialisation.
    static const std::vector<LanguagePtr> catalogue = build_catalogue();
    return catalogue;
}

std::string LanguageRegistry::normalize(std::string_view value) {
    std::string result = text::casefold(text::strip(value));
    // Runs after case folding, so a capital "Ё" is covered too. For example, " На_Русском "
    // becomes "на русском".
    result = text::replace_all(std::move(result), "ё", "е");
    // Going byte by byte is fine in UTF-8, where these two ASCII values never occur inside a
    // longer character.
    for (char& c : result) {
        if (c == '_' || c == '-') c = ' ';
    }
    return result;
}

LanguageRegistry::AliasIndex LanguageRegistry::build_alias_index(const std::vector<LanguagePtr>& languages) {
    AliasIndex index;
    for (const auto& language : languages) {
        for (const auto& name : language->all_names()) {
            auto [it, inserted] = index.try_emplace(normalize(name), language);
            // A repeat within one language is normal and the first entry stays: "ru" comes as code
            // and again as transcription code. The comparison is by value, so an equal copy of a
            // language is no conflict either.
            if (!inserted && !(*it->second == *language)) {
                throw StateError("Duplicate language alias: " + text::quoted(name) + ".");
            }
        }
    }
    return index;
}

const LanguageRegistry::AliasIndex& LanguageRegistry::alias_index() {
    static const AliasIndex index = build_alias_index(get_supported_languages());
    return index;
}

LanguagePtr LanguageRegistry::resolve(const LanguageValue& value) {
    if (!value.is_text()) {
        // A null pointer stops here, so the getters can dereference the result without a test.
        if (!value.language()) throw TypeError("Language value must be a string or Language instance.");
        return value.language();
    }
    const auto& index = alias_index();
    const std::string key = normalize(value.text());
    if (key.empty()) throw ValueError("Language value cannot be empty.");
    if (auto it = index.find(key); it != index.end()) return it->second;
    throw ValueError(unknown_language_message(value.text()));
}

std::string LanguageRegistry::get_transcription_code(const LanguageValue& value) {
    return resolve(value)->transcription_code();
}

std::string LanguageRegistry::get_english_name(const LanguageValue& value) { return resolve(value)->english_name(); }

std::string LanguageRegistry::get_display_name(const LanguageValue& value) { return resolve(value)->display_name(); }

}  // namespace quorvel::domain
