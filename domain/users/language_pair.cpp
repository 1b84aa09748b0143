/*
 * Builds a pair of resolved languages, refuses it when their codes match, and renders it from
 * their display names.
 */
#include "domain/users/language_pair.hpp"

#include "common/errors.hpp"

namespace quorvel::domain {

LanguagePair::LanguagePair(const LanguageValue& source_language, const LanguageValue& target_language)
    : source_(LanguageRegistry::resolve(source_language)), target_(LanguageRegistry::resolve(target_language)) {
    if (source_->code() == target_->code()) throw ValueError("Source and target languages must be different.");
}

std::string LanguagePair::direction() const { return source_language() + " → " + target_language(); }

// Goes through the checking constructor again, this time with languages already resolved.
LanguagePair LanguagePair::swap() const { return LanguagePair(target_, source_); }

}  // namespace quorvel::domain
