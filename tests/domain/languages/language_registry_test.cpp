/*
 * Pins down how a language given as free text becomes one of six shared Language objects. A lookup
 * normalises the text, finds it in an alias index built from the catalogue's names and hands back
 * the catalogue's own pointer, so the tests compare addresses, not contents. Further tests cover
 * refusals with their exact messages, names claimed by two languages, and lookups from several
 * threads. The last two tests exercise Language itself, whose equality decides when a name may
 * repeat.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <unordered_set>
#include <thread>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "domain/languages/language_registry.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using quorvel::testing::error_message;

namespace {

// Takes the value already in its quotes, because the quote character depends on the value. The
// names follow catalogue order, so a change to the catalogue must be repeated here.
std::string unknown_message(const std::string& quoted_value) {
    return "Не удалось определить язык по значению " + quoted_value +
           ". Поддерживаемые языки: Русский, Словацкий, Английский, Немецкий, Польский, Болгарский.";
}

}  // namespace

TEST(LanguageRegistry, EveryFormOfEveryLanguageResolvesToItsSingleInstance) {
    for (const auto& language : LanguageRegistry::get_supported_languages()) {
        for (const auto& name : language->all_names()) {
            for (const auto& form : {name, text::upper(name), "  " + name + "\t"}) {
                EXPECT_EQ(LanguageRegistry::resolve(form).get(), language.get()) << form;
            }
        }
        EXPECT_EQ(LanguageRegistry::resolve(language).get(), language.get());
    }
}

TEST(LanguageRegistry, CatalogueOrderAndConstants) {
    const auto& all = LanguageRegistry::get_supported_languages();
    std::vector<std::string> codes;
    for (const auto& language : all) codes.push_back(language->code());
    EXPECT_EQ(codes, (std::vector<std::string>{"ru", "sk", "en", "de", "pl", "bg"}));
    // Has to follow the order checked above, since the loop pairs constants and catalogue entries
    // by index.
    const LanguagePtr constants[] = {LanguageRegistry::RUSSIAN, LanguageRegistry::SLOVAK, LanguageRegistry::ENGLISH,
                                     LanguageRegistry::GERMAN,  LanguageRegistry::POLISH, LanguageRegistry::BULGARIAN};
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(constants[i].get(), all[i].get());
        EXPECT_EQ(all[i]->transcription_code(), all[i]->code());
    }
    EXPECT_EQ(LanguageRegistry::SLOVAK->native_name(), "Slovenčina");
    EXPECT_EQ(LanguageRegistry::GERMAN->display_name(), "Немецкий");
}

TEST(LanguageRegistry, AliasIndexHoldsExactlyTheDistinctNormalisedNames) {
    const auto& index = LanguageRegistry::alias_index();
    // 64 is the sum of the counts below: 11 + 12 + 8 + 12 + 10 + 11. Names that normalise to the
    // same key count once.
    EXPECT_EQ(index.size(), 64u);
    std::map<std::string, std::size_t> per_language;
    for (const auto& [key, language] : index) {
        ++per_language[language->code()];
        // Lookups search with normalised text, so a key that normalising would still change could
        // not be found.
        EXPECT_EQ(LanguageRegistry::normalize(key), key);
    }
    EXPECT_EQ(per_language,
              (std::map<std::string, std::size_t>{{"ru", 11}, {"sk", 12}, {"en", 8}, {"de", 12}, {"pl", 10}, {"bg", 11}}));
}

TEST(LanguageRegistry, AcceptedSpellings) {
    struct Case {
        const char* input;
        const LanguagePtr& expected;
    } cases[] = {
        {" RU ", LanguageRegistry::RUSSIAN},
        {"Ru", LanguageRegistry::RUSSIAN},
        {"rus", LanguageRegistry::RUSSIAN},
        {"russian", LanguageRegistry::RUSSIAN},
        {"русский", LanguageRegistry::RUSSIAN},
        {"на русском языке", LanguageRegistry::RUSSIAN},
        {"руский язык", LanguageRegistry::RUSSIAN},
        {"german-language", LanguageRegistry::GERMAN},
        {"German_Language", LanguageRegistry::GERMAN},
        {"SLOVENČINA", LanguageRegistry::SLOVAK},
        {"slovencina", LanguageRegistry::SLOVAK},
        {"POLSKI JĘZYK", LanguageRegistry::POLISH},
        {"БЪЛГАРСКИ ЕЗИК", LanguageRegistry::BULGARIAN},
        {"eng", LanguageRegistry::ENGLISH},
    };
    // Hyphen and underscore are read as spaces, so "german-language" and "German_Language" lead to
    // the same key, "german language".
    for (const auto& c : cases) EXPECT_EQ(LanguageRegistry::resolve(c.input).get(), c.expected.get()) << c.input;
}

TEST(LanguageRegistry, YoIsReadAsYe) {
    // No catalogue name holds "ё", so the rule shows through normalize itself.
    EXPECT_EQ(LanguageRegistry::normalize(" Ёлка_Зелёная-x "), "елка зеленая x");
    // Trimming comes before the hyphen turns into a space, so the leading space survives and the
    // result does not match "ru".
    EXPECT_EQ(LanguageRegistry::normalize("-ru"), " ru");
    // Inner runs of spaces are not collapsed, which is why "на  русском" with two spaces is
    // refused in the next test.
    EXPECT_EQ(LanguageRegistry::normalize("a  b"), "a  b");
}

TEST(LanguageRegistry, UnknownNamesGiveTheRussianMessageWithTheCallersValue) {
    // The message repeats the caller's text, not its normalised key: " Klingon's " keeps its
    // capital and outer spaces. That row also has an apostrophe, which switches the quotes from
    // single to double.
    struct Case {
        std::string input, quoted;
    } cases[] = {
        {"uk", "'uk'"},
        {"fr", "'fr'"},
        {"es", "'es'"},
        {"it", "'it'"},
        {"-ru", "'-ru'"},
        {"на  русском", "'на  русском'"},
        {"English language", "'English language'"},
        {" Klingon's ", "\" Klingon's \""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message<ValueError>([&] { LanguageRegistry::resolve(c.input); }), unknown_message(c.quoted))
            << c.input;
    }
}

TEST(LanguageRegistry, BlankAndNullRefusals) {
    // Blank text gets its own message, without the list of supported languages.
    for (const char* blank : {"", "   ", "\t\n"}) {
        EXPECT_EQ(error_message<ValueError>([&] { LanguageRegistry::resolve(blank); }), "Language value cannot be empty.");
    }
    // An empty pointer counts as a wrong type of argument, not an unknown language, hence
    // TypeError.
    EXPECT_EQ(error_message<TypeError>([] { LanguageRegistry::resolve(LanguagePtr{}); }),
              "Language value must be a string or Language instance.");
    EXPECT_EQ(error_message<ValueError>([] { LanguageRegistry::get_transcription_code("xx"); }), unknown_message("'xx'"));
}

TEST(LanguageRegistry, ForwardingLookups) {
    EXPECT_EQ(LanguageRegistry::get_transcription_code("Deutsch"), "de");
    EXPECT_EQ(LanguageRegistry::get_english_name("болгарском"), "Bulgarian");
    EXPECT_EQ(LanguageRegistry::get_display_name("pol"), "Польский");
}

TEST(LanguageRegistry, LanguageOutsideTheCatalogueIsReturnedUnchanged) {
    // The text "uk" is refused above, yet a ready Language object with that code passes, since
    // objects are not checked against the catalogue.
    auto ukrainian = std::make_shared<const Language>("uk", "Ukrainian", "Українська", "Украинский", "uk");
    EXPECT_EQ(LanguageRegistry::resolve(ukrainian).get(), ukrainian.get());
    EXPECT_EQ(LanguageRegistry::get_english_name(ukrainian), "Ukrainian");
}

TEST(LanguageRegistry, DuplicateNameAcrossLanguagesIsAStateError) {
    auto a = std::make_shared<const Language>("aa", "Alpha", "Alpha", "Альфа", "aa", std::vector<std::string>{"shared"});
    // "SHA-RED" becomes "sha red" and clashes with nothing; "SHARED" becomes "shared", which the
    // first language already owns. The error quotes the spelling as given, not the key.
    auto b = std::make_shared<const Language>("bb", "Beta", "Beta", "Бета", "bb", std::vector<std::string>{"SHA-RED", "SHARED"});
    EXPECT_EQ(error_message<StateError>([&] { LanguageRegistry::build_alias_index({a, b}); }),
              "Duplicate language alias: 'SHARED'.");
    // An equal record (not the same object) may repeat a name.
    auto a_copy = std::make_shared<const Language>(*a);
    // One record gives four keys: "aa", "alpha", "альфа" and "shared". The copy adds none.
    EXPECT_EQ(LanguageRegistry::build_alias_index({a, a_copy}).size(), 4u);
}

TEST(LanguageRegistry, ConcurrentFirstUseBuildsOneIndex) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes to its own slot and nothing
    // reallocates; the results are read after the joins.
    std::vector<const Language*> seen(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&seen, i] { seen[i] = LanguageRegistry::resolve("на немецком").get(); });
    }
    for (auto& t : threads) t.join();
    for (const auto* language : seen) EXPECT_EQ(language, LanguageRegistry::GERMAN.get());
}

TEST(Language, ConstructionTrimsAndRefusesEmptyFields) {
    // Blank aliases are dropped, while a blank required field is refused below. all_names keeps
    // repeats, so "Ex" and "xx" each appear twice.
    Language language(" xx ", " Ex ", "Ex", "Экс", " xx", {"  x  ", "", "   ", "y"});
    EXPECT_EQ(language.code(), "xx");
    EXPECT_EQ(language.english_name(), "Ex");
    EXPECT_EQ(language.transcription_code(), "xx");
    EXPECT_EQ(language.aliases(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(language.all_names(), (std::vector<std::string>{"xx", "Ex", "Ex", "Экс", "xx", "x", "y"}));
    EXPECT_EQ(language.to_string(), "Экс");

    // Fields are checked in constructor order: the last case leaves all five empty and only code
    // is reported.
    struct Case {
        std::function<void()> build;
        const char* message;
    } cases[] = {
        {[] { Language(" ", "E", "N", "R", "t"); }, "code cannot be empty."},
        {[] { Language("c", "", "N", "R", "t"); }, "english_name cannot be empty."},
        {[] { Language("c", "E", "\t", "R", "t"); }, "native_name cannot be empty."},
        {[] { Language("c", "E", "N", " ", "t"); }, "russian_name cannot be empty."},
        {[] { Language("c", "E", "N", "R", ""); }, "transcription_code cannot be empty."},
        {[] { Language("", "", "", "", ""); }, "code cannot be empty."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_message<ValueError>(c.build), c.message);
}

TEST(Language, EqualityAndHashCoverAllFields) {
    Language a("xx", "Ex", "Ex", "Экс", "xx", {"x"});
    // Trimming turns the alias " x " into "x", so this record equals the first, must hash alike
    // and takes no extra place in the set.
    Language same("xx", "Ex", "Ex", "Экс", "xx", {" x "});
    Language other_alias("xx", "Ex", "Ex", "Экс", "xx", {"z"});
    EXPECT_EQ(a, same);
    EXPECT_NE(a, other_alias);
    EXPECT_EQ(std::hash<Language>{}(a), std::hash<Language>{}(same));
    std::unordered_set<Language> set{a, same, other_alias};
    EXPECT_EQ(set.size(), 2u);
}
