#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::domain {

// One supported language and every form in which the rest of the system needs it: the ISO code
// for routing and JSON, the English name for model instructions, the transcription code for
// speech recognition, the Russian name for the interface and the native name for menus.
class Language {
public:
    // Trims every field; an empty field is a ValueError ("code cannot be empty." and so on).
    // Aliases are trimmed and blank ones dropped; they keep their order and their case.
    Language(std::string code, std::string english_name, std::string native_name, std::string russian_name,
             std::string transcription_code, std::vector<std::string> aliases = {});

    const std::string& code() const { return code_; }
    const std::string& english_name() const { return english_name_; }
    const std::string& native_name() const { return native_name_; }
    const std::string& russian_name() const { return russian_name_; }
    const std::string& transcription_code() const { return transcription_code_; }
    const std::vector<std::string>& aliases() const { return aliases_; }

    // The name the Russian-language interface shows; also the text form of a language.
    const std::string& display_name() const { return russian_name_; }
    const std::string& to_string() const { return russian_name_; }

    // code, english, native, russian and transcription names, then the aliases; duplicates kept.
    std::vector<std::string> all_names() const;

    bool operator==(const Language&) const = default;

private:
    std::string code_;
    std::string english_name_;
    std::string native_name_;
    std::string russian_name_;
    std::string transcription_code_;
    std::vector<std::string> aliases_;
};

// Languages are shared, never copied around: the catalogue hands out single instances so that a
// caller can tell "the speaker's own language object" from an equal copy.
using LanguagePtr = std::shared_ptr<const Language>;

}  // namespace quorvel::domain

template <>
struct std::hash<quorvel::domain::Language> {
    std::size_t operator()(const quorvel::domain::Language& language) const noexcept;
};
