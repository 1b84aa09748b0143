/*
 * Builds a language from trimmed fields and hashes it over the same list of names that all_names
 * gives to other callers. Equal languages have equal lists, so they hash alike, as unordered
 * containers require.
 */
#include "domain/languages/language.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {
namespace {

std::string required_field(const std::string& value, const char* field) {
    // Trimming comes before the test, so a field of spaces counts as empty.
    std::string trimmed = text::strip(value);
    if (trimmed.empty()) throw ValueError(std::string(field) + " cannot be empty.");
    return trimmed;
}

}  // namespace

Language::Language(std::string code, std::string english_name, std::string native_name, std::string russian_name,
                   std::string transcription_code, std::vector<std::string> aliases)
    : code_(required_field(code, "code")),
      english_name_(required_field(english_name, "english_name")),
      native_name_(required_field(native_name, "native_name")),
      russian_name_(required_field(russian_name, "russian_name")),
      transcription_code_(required_field(transcription_code, "transcription_code")) {
    for (const auto& alias : aliases) {
        std::string trimmed = text::strip(alias);
        if (!trimmed.empty()) aliases_.push_back(std::move(trimmed));
    }
}

std::vector<std::string> Language::all_names() const {
    std::vector<std::string> names{code_, english_name_, native_name_, russian_name_, transcription_code_};
    names.insert(names.end(), aliases_.begin(), aliases_.end());
    return names;
}

}  // namespace quorvel::domain

std::size_t std::hash<quorvel::domain::Language>::operator()(const quorvel::domain::Language& language) const noexcept {
    std::size_t seed = 0;
    auto mix = [&seed](const std::string& s) {
        // The running seed enters each step, so the order of the names matters: the same texts in
        // other fields normally give another hash.
        seed ^= std::hash<std::string>{}(s) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    // A field added to the class but not to all_names would still count in equality, though not in
    // the hash.
    for (const auto& name : language.all_names()) mix(name);
    return seed;
}
