/*
 * Checks user profiles from their parts upwards: the preferred mode, the language pair, the user,
 * and then the profile that joins them. Text is resolved on construction, so a profile reports
 * normalised names, codes and modes whatever spelling came in. Changes give new profiles, and the
 * stored text of a profile must restore an equal one.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "domain/users/user_profile.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using quorvel::testing::error_message;

TEST(UserPreferences, ModesAreReadWithSeparatorsIgnored) {
    // Spaces, hyphens and underscores are removed before matching, so even "r-e_a l-time" is
    // realtime. That is looser than TranslationMode::from_value(), which refuses "реальноевремя".
    struct Case {
        const char* input;
        const char* stored;
    } cases[] = {
        {"classic", "classic"},        {" Standard ", "classic"},     {"КЛАССИКА", "classic"},
        {"ai live", "ai_live"},        {"AI-Live", "ai_live"},        {"ai_live", "ai_live"},
        {"ЖИВОЙ ИИ", "ai_live"},       {"real-time", "realtime"},     {"реальное время", "realtime"},
        {"реальноевремя", "realtime"}, {"Real Time", "realtime"},     {"r-e_a l-time", "realtime"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UserPreferences(c.input).preferred_translation_mode(), c.stored) << c.input;
    }
    // With no argument the mode is classic, the same result UserProfile::create() gives when its
    // mode is left out.
    EXPECT_EQ(UserPreferences().preferred_translation_mode(), "classic");
    EXPECT_TRUE(UserPreferences::create("ai-live").uses_ai_live_mode());
}

TEST(UserPreferences, UnsupportedModesListTheModesAlphabetically) {
    // "live" and "живой ai" are accepted by TranslationMode::from_value() but not here, so the two
    // parsers are not interchangeable. Blank input gets the same message as unknown text, and a
    // tab is quoted as a backslash and a t.
    struct Case {
        const char* input;
        std::string quoted;
    } cases[] = {{"live", "'live'"}, {"", "''"}, {" живой ai ", "' живой ai '"}, {"\t", "'\\t'"}};
    for (const auto& c : cases) {
        EXPECT_EQ(error_message<ValueError>([&] { UserPreferences{c.input}; }),
                  "Unsupported preferred translation mode: " + c.quoted + ". Available modes: ai_live, classic, realtime.");
    }
}

TEST(LanguagePair, ResolvesBothSidesAndRefusesOneLanguageTwice) {
    LanguagePair pair("ru", "Deutsch");
    // Comparing pointers shows that the pair shares the registry's language objects and does not
    // hold copies.
    EXPECT_EQ(pair.source().get(), LanguageRegistry::RUSSIAN.get());
    EXPECT_EQ(pair.target().get(), LanguageRegistry::GERMAN.get());
    EXPECT_EQ(pair.direction(), "Русский → Немецкий");
    EXPECT_EQ(pair.to_string(), pair.direction());
    EXPECT_EQ(pair.source_language_code(), "ru");
    EXPECT_EQ(pair.target_language(), "Немецкий");

    LanguagePair swapped = pair.swap();
    EXPECT_EQ(swapped.direction(), "Немецкий → Русский");
    EXPECT_EQ(swapped.source().get(), pair.target().get());
    EXPECT_EQ(swapped.swap(), pair);

    // The two texts differ but name one language, so the comparison has to come after both are
    // resolved.
    EXPECT_EQ(error_message<ValueError>([] { LanguagePair("ru", "Русский"); }),
              "Source and target languages must be different.");
    // The source is resolved first, so its error wins.
    EXPECT_EQ(error_message<ValueError>([] { LanguagePair("xx", "yy"); }).find("'xx'") != std::string::npos, true);
}

TEST(LanguagePair, OutsideLanguagesCompareByCode) {
    // A copy lives at another address than the registry's Russian, so a check by pointer would let
    // this pair through; the codes are what match.
    auto russian_copy = std::make_shared<const Language>(*LanguageRegistry::RUSSIAN);
    EXPECT_EQ(error_message<ValueError>([&] { LanguagePair(russian_copy, "ru"); }),
              "Source and target languages must be different.");
    LanguagePair pair(russian_copy, LanguageRegistry::ENGLISH);
    // The caller's object is kept and not replaced by the registry's.
    EXPECT_EQ(pair.source().get(), russian_copy.get());
}

TEST(User, NameRules) {
    // "ж" takes two bytes in UTF-8, so this name is 240 bytes long. It passes because the limit
    // counts characters, and the spaces around it are trimmed before counting.
    std::string name_120;
    for (int i = 0; i < 120; ++i) name_120 += "ж";
    EXPECT_EQ(User::create("  " + name_120 + "  ").name(), name_120);
    EXPECT_EQ(error_message<ValueError>([&] { User::create(name_120 + "ж"); }), "User name cannot exceed 120 characters.");
    EXPECT_EQ(error_message<ValueError>([] { User::create(" \t "); }), "User name cannot be empty.");

    User user = User::create("Анна");
    EXPECT_EQ(user.user_id().version(), 4);
    EXPECT_EQ(user.to_string(), "Анна");
    // The id is random, so two users with the same name remain different users.
    EXPECT_NE(User::create("Анна").user_id(), user.user_id());
}

TEST(User, RestoreKeepsTheIdInAnyWrittenForm) {
    const Uuid id = Uuid::random_v4();
    std::string upper_hex;
    for (char c : id.hex()) upper_hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Standard text, upper-case hex and padded text must all give the same id, and id_as_string()
    // returns the standard form whichever was used.
    for (const std::string& form : {id.to_string(), upper_hex, " " + id.to_string() + " "}) {
        User user = User::restore(form, "Анна");
        EXPECT_EQ(user.user_id(), id);
        EXPECT_EQ(user.id_as_string(), id.to_string());
    }
    // The overload taking a Uuid and the one taking text must agree, and the name is trimmed on
    // restore as well.
    EXPECT_EQ(User::restore(id, "Анна"), User::restore(id.to_string(), " Анна "));
    EXPECT_THROW(User::restore("not-a-uuid", "Анна"), ValueError);
}

TEST(UserProfile, CreateChecksNameThenLanguagesThenMode) {
    // Rows stay wrong in later fields, so the message shows which check ran first. The first row
    // has a bad name, source and mode and must report the name; the next one, with the name
    // repaired, reports the source.
    struct Case {
        std::string name, source, target, mode, message;
    } cases[] = {
        {" ", "xx", "ru", "live", "User name cannot be empty."},
        {"Анна", "xx", "ru", "live",
         "Не удалось определить язык по значению 'xx'. Поддерживаемые языки: Русский, Словацкий, Английский, "
         "Немецкий, Польский, Болгарский."},
        {"Анна", "ru", "ru", "live", "Source and target languages must be different."},
        {"Анна", "ru", "de", "live",
         "Unsupported preferred translation mode: 'live'. Available modes: ai_live, classic, realtime."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message<ValueError>([&] { UserProfile::create(c.name, c.source, c.target, c.mode); }), c.message);
    }
    // restore() parses the id before anything else, so the blank name and the unknown "xx" go
    // unreported.
    EXPECT_EQ(error_message<ValueError>([] { UserProfile::restore("bad id", " ", "xx", "ru"); }),
              "badly formed hexadecimal UUID string");
}

TEST(UserProfile, PropertiesAndTextForm) {
    // A Russian phrase and a three-letter code resolve like names do; the getters return the
    // registry's name and code, not the typed text.
    UserProfile profile = UserProfile::create(" Анна ", "на русском", "ger");
    EXPECT_EQ(profile.user_name(), "Анна");
    EXPECT_EQ(profile.user_id(), profile.user().id_as_string());
    EXPECT_EQ(profile.source_language(), "Русский");
    EXPECT_EQ(profile.target_language_code(), "de");
    EXPECT_EQ(profile.preferred_translation_mode(), "classic");
    EXPECT_EQ(profile.to_string(), "Анна: Русский → Немецкий, mode: classic");
}

TEST(UserProfile, ChangesKeepTheUserAndLeaveTheOriginal) {
    UserProfile profile = UserProfile::create("Анна", "ru", "sk", "realtime");
    UserProfile swapped = profile.swap_languages();
    EXPECT_EQ(swapped.user(), profile.user());
    EXPECT_EQ(swapped.direction(), "Словацкий → Русский");
    EXPECT_EQ(swapped.preferences(), profile.preferences());

    UserProfile live = profile.with_translation_mode("AI live");
    EXPECT_EQ(live.user(), profile.user());
    EXPECT_EQ(live.language_pair(), profile.language_pair());
    EXPECT_EQ(live.preferred_translation_mode(), "ai_live");

    // A refused mode throws, and the two checks below show that the original has kept its mode and
    // direction through all the calls above.
    EXPECT_THROW(profile.with_translation_mode("live"), ValueError);
    EXPECT_EQ(profile.preferred_translation_mode(), "realtime");
    EXPECT_EQ(profile.direction(), "Русский → Словацкий");
}

TEST(UserProfile, RestoreFromWhatTheProfileFileStoresGivesTheSameProfile) {
    // The languages go back in as display names such as "Немецкий", not as codes, so those names
    // have to stay resolvable for stored profiles to load.
    UserProfile written = UserProfile::create("Анна", "ru", "de", "ai-live");
    UserProfile read = UserProfile::restore(written.user_id(), written.user_name(), written.source_language(),
                                            written.target_language(), written.preferred_translation_mode());
    EXPECT_EQ(read, written);
    EXPECT_EQ(read.language_pair().target().get(), LanguageRegistry::GERMAN.get());
}
