#pragma once

#include <string>

#include "domain/languages/language_registry.hpp"

namespace quorvel::domain {

// The user's own language (source) and the counterpart's (target); never the same language.
class LanguagePair {
public:
    // Resolves the source first, then the target, through the catalogue (its errors pass
    // unchanged); two names of one language are a ValueError.
    LanguagePair(const LanguageValue& source_language, const LanguageValue& target_language);
    static LanguagePair create(const LanguageValue& source_language, const LanguageValue& target_language) {
        return LanguagePair(source_language, target_language);
    }

    const LanguagePtr& source() const { return source_; }
    const LanguagePtr& target() const { return target_; }

    // Russian display names.
    const std::string& source_language() const { return source_->display_name(); }
    const std::string& target_language() const { return target_->display_name(); }
    const std::string& source_language_code() const { return source_->code(); }
    const std::string& target_language_code() const { return target_->code(); }

    // "Русский → Немецкий"; also the text form.
    std::string direction() const;
    std::string to_string() const { return direction(); }

    // The same two language objects, exchanged.
    LanguagePair swap() const;

    bool operator==(const LanguagePair& other) const { return *source_ == *other.source_ && *target_ == *other.target_; }

private:
    LanguagePtr source_;
    LanguagePtr target_;
};

}  // namespace quorvel::domain
