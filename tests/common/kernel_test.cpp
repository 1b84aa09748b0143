/*
 * Checks the small conversions that the rest of the program builds on: ids, ISO times, JSON text,
 * dotenv files and settings read from the environment. Most tests run a table of accepted texts
 * against their expected values and then a list of texts that must be refused, either with an
 * exception or with an empty optional. The environment tests change variables of the whole
 * process, so they use names beginning with QUORVEL_T_.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <vector>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/scoped_env.hpp"

using namespace quorvel;

TEST(Uuid, EveryWrittenFormFindsTheSameId) {
    const std::string canonical = "6f1c9a2e-3b4d-4e5f-8a7b-0c1d2e3f4a5b";
    // Upper case, missing hyphens, surrounding whitespace, braces and the URN prefix must all
    // vanish: to_string gives back the lower-case hyphenated form whatever was parsed.
    for (const std::string& form : {canonical, std::string("6F1C9A2E-3B4D-4E5F-8A7B-0C1D2E3F4A5B"),
                                   std::string("6f1c9a2e3b4d4e5f8a7b0c1d2e3f4a5b"), std::string("  ") + canonical + "\n",
                                   std::string("{") + canonical + "}", std::string("urn:uuid:") + canonical}) {
        EXPECT_EQ(Uuid::parse(form).to_string(), canonical) << form;
    }
    // The canonical text has 36 characters. The third entry is one digit short, the fourth one
    // digit too long, and the last has the right length but starts with a letter that is no hex
    // digit.
    for (const std::string bad : {"", "xyz", "6f1c9a2e-3b4d-4e5f-8a7b-0c1d2e3f4a5", "6f1c9a2e-3b4d-4e5f-8a7b-0c1d2e3f4a5bb",
                                  "gf1c9a2e-3b4d-4e5f-8a7b-0c1d2e3f4a5b"}) {
        EXPECT_THROW(Uuid::parse(bad), ValueError) << bad;
    }
}

TEST(Uuid, RandomIdsAreVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        Uuid id = Uuid::random_v4();
        EXPECT_EQ(id.version(), 4);
        // The top two bits of byte 8 carry the UUID variant. Masking with 0xC0 leaves only them,
        // and binary 10 gives 0x80.
        EXPECT_EQ((id.bytes()[8] & 0xC0), 0x80);
        seen.insert(id.to_string());
    }
    // The set swallows repeats, so a single duplicate among the ids would leave it smaller than
    // the loop count.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Time, IsoTextRoundTrips) {
    struct Case {
        std::string in, canonical;
        bool zone;
    } cases[] = {
        {"2026-12-17T10:11:12+00:00", "2026-12-17T10:11:12+00:00", true},
        {"2026-12-17T10:11:12.000500+00:00", "2026-12-17T10:11:12.000500+00:00", true},
        {"2026-12-17T10:11:12.5Z", "2026-12-17T10:11:12.500000+00:00", true},
        {"2026-12-17T12:11:12+02:00", "2026-12-17T10:11:12+00:00", true},
        {"2026-12-17 10:11:12", "2026-12-17T10:11:12+00:00", false},
        {"2026-12-17", "2026-12-17T00:00:00+00:00", false},
    };
    // The output is in UTC whatever went in: 12:11:12 at +02:00 becomes 10:11:12. A text without a
    // zone is read as UTC, and has_zone is then the only sign that the zone was assumed. A
    // fraction is written with six digits, so .5 becomes .500000, and is left out when there is
    // none.
    for (const auto& c : cases) {
        auto parsed = parse_iso(c.in);
        EXPECT_EQ(to_iso(parsed.instant), c.canonical) << c.in;
        EXPECT_EQ(parsed.has_zone, c.zone) << c.in;
    }
    // The refusals cover values with the right shape but no place on the calendar or clock, such
    // as 30 February or hour 25, as well as an offset cut off after one digit.
    for (const std::string bad : {"", "2026-13-01", "2026-02-30T00:00:00", "2026-12-17T25:00", "yesterday",
                                  "2026-12-17T10:11:12+0"}) {
        EXPECT_THROW(parse_iso(bad), ValueError) << bad;
    }
}

TEST(Json, DumpsLikeTheStoredDocuments) {
    Json doc = Json::object();
    // The key b goes in before a and must come out before it, so the object has to keep insertion
    // order rather than sort its keys.
    doc["b"] = 1;
    doc["a"] = Json::array({1.5, 100.0, 1e-05, 1e16, "é"});
    doc["empty"] = Json::object();
    // Whole doubles keep their .0 and exponents carry a sign and at least two digits, so 1e16 is
    // written 1e+16. By default everything beyond ASCII is escaped.
    EXPECT_EQ(json_dumps(doc), "{\"b\": 1, \"a\": [1.5, 100.0, 1e-05, 1e+16, \"\\u00e9\"], \"empty\": {}}");
    // With false as the last argument é stays as UTF-8. The empty optional before it means no
    // indentation, which keeps the text on one line.
    EXPECT_EQ(json_dumps(doc["a"], std::nullopt, false), "[1.5, 100.0, 1e-05, 1e+16, \"é\"]");
    EXPECT_EQ(json_dumps(Json::array({1, Json::object({{"k", nullptr}})}), 2),
              "[\n  1,\n  {\n    \"k\": null\n  }\n]");
    EXPECT_EQ(json_dumps(Json(0.1)), "0.1");
    EXPECT_EQ(json_dumps(Json(-2.0)), "-2.0");
    EXPECT_EQ(json_dumps(Json("\U0001F600")), "\"\\ud83d\\ude00\"");
    EXPECT_THROW(json_parse("{", "the file"), ValueError);
}

// The bulk parser lifts long plain strings out before the library parses the rest: every text
// must come out as the library's own parse, and every text it refuses must be refused alike.
TEST(Json, BulkParseGivesTheLibrarysValueAndErrors) {
    // Neither filler contains a quote, a backslash or a non-ASCII byte. The cases place those
    // around the fillers to change how a string has to be read.
    const std::string audio(3000, 'A');
    const std::string other(700, 'z');
    const std::vector<std::string> same = {
        R"({"type":"session.output_audio.delta","delta":")" + audio + R"(","item_id":"x"})",
        R"({"a":[")" + audio + R"(", {"b":")" + other + R"("}, 1, null, "short"]})",
        R"({")" + other + R"(": ")" + audio + R"("})",                                   // a long key stays a key
        R"({"k" :   ")" + audio + R"(" , "n": -1.5e3})",
        R"({"escaped":")" + audio + R"(\"tail", "u":")" + other + "\\u00e9" + R"("})",  // escapes: left to the library
        R"({"nul":"\u0000)" + audio + R"(", "x":")" + other + R"("})",                  // the stand-in escape in the text
        R"({"ascii_only":")" + other + "é" + R"("})",
        R"(")" + audio + R"(")",                                                          // a bare string
        std::string(300, ' ') + R"({"deep":[[[[")" + audio + R"("]]]]})",
    };
    for (const auto& text : same) EXPECT_EQ(json_parse_bulk(text), Json::parse(text)) << text.substr(0, 80);

    const std::vector<std::string> broken = {
        R"({"delta":")" + audio,                                    // unterminated string
        R"({"delta":")" + audio + R"(" "x":1})",                   // missing comma
        R"({"delta":")" + audio + R"("})" + "]",                   // trailing garbage
        R"({"delta":")" + audio + "\x01" + R"("})",                // raw control character
        R"({")" + audio + R"("})",                                 // a key without a value
    };
    for (const auto& text : broken) {
        // The library is asked first, so a text it would accept cannot sit in this list unnoticed.
        EXPECT_THROW(Json::parse(text), Json::parse_error) << text.substr(0, 80);
        EXPECT_THROW(json_parse_bulk(text), Json::parse_error) << text.substr(0, 80);
    }
}

TEST(Env, DotenvNeverOverridesAndReadsQuotes) {
    // The random part of the name keeps test runs that overlap from sharing a directory.
    auto dir = std::filesystem::temp_directory_path() / ("quorvel-env-" + Uuid::random_v4().hex());
    std::filesystem::create_directories(dir);
    {
        std::ofstream out(dir / ".env");
        out << "# comment\n"
            << "QUORVEL_T_PLAIN=value # note\n"
            << "export QUORVEL_T_EXPORTED = spaced \n"
            << "QUORVEL_T_DOUBLE=\"a\\nb\"\n"
            << "QUORVEL_T_SINGLE='x # y'\n"
            << "QUORVEL_T_SET=from-file\r\n"
            << "not a line\n";
    }
    ::setenv("QUORVEL_T_SET", "from-env", 1);
    // The load succeeds although the last line of the file is no assignment: such a line is
    // skipped and does not fail the whole file.
    EXPECT_TRUE(load_dotenv(dir / ".env"));
    // In an unquoted value a # after a blank starts a comment, and the blank before it is dropped
    // too. Inside the single quotes of QUORVEL_T_SINGLE the same characters belong to the value.
    EXPECT_EQ(get_env_or("QUORVEL_T_PLAIN", ""), "value");
    EXPECT_EQ(get_env_or("QUORVEL_T_EXPORTED", ""), "spaced");
    // Double quotes turn the two characters \n of the file into a real line break.
    EXPECT_EQ(get_env_or("QUORVEL_T_DOUBLE", ""), "a\nb");
    EXPECT_EQ(get_env_or("QUORVEL_T_SINGLE", ""), "x # y");
    // The variable was set before the load, so the value from the file must lose.
    EXPECT_EQ(get_env_or("QUORVEL_T_SET", ""), "from-env");
    EXPECT_FALSE(load_dotenv(dir / "missing.env"));
    std::filesystem::remove_all(dir);
}

TEST(Env, NumbersRefuseInfinityAndGarbage) {
    EXPECT_EQ(parse_finite_double(" 2.5 "), 2.5);
    EXPECT_EQ(parse_finite_double("1e3"), 1000.0);
    // 1e999 is a well-formed number but overflows a double to infinity, so it is refused like inf.
    // The form 0x10 is refused although strtod would take it.
    for (const std::string bad : {"inf", "-inf", "nan", "NaN", "1e999", "", "1.0x", "0x10"})
        EXPECT_FALSE(parse_finite_double(bad).has_value()) << bad;
    EXPECT_EQ(parse_integer("-42"), -42);
    EXPECT_FALSE(parse_integer("4.2").has_value());
    // Twenty digits exceed the range of long long, whose maximum has nineteen. The result is
    // empty, not a clamped or wrapped number.
    EXPECT_FALSE(parse_integer("99999999999999999999").has_value());
    EXPECT_EQ(parse_flag("Yes"), true);
    EXPECT_EQ(parse_flag("off"), false);
    EXPECT_FALSE(parse_flag("maybe").has_value());
}

TEST(Env, SettingsFallBackWhenUnsetAndRefuseInTheirOwnWords) {
    const std::string name = "QUORVEL_T_SETTING";
    quorvel::testing::ScopedEnv env;
    env.unset(name);
    EXPECT_EQ(number_setting(name, 1.5, "r"), 1.5);
    EXPECT_EQ(integer_setting(name, 7, "r"), 7);
    EXPECT_TRUE(flag_setting(name, true, "r"));
    EXPECT_EQ(seconds_setting(name, 2.0, "r"), 2.0);
    EXPECT_FALSE(setting_text(name).has_value());

    struct Case {
        // One row holds what four readers make of the same text, and an empty optional means that
        // the reader must refuse it. For example, "0" is a valid number and integer and reads as
        // the flag false, but is refused as a number of seconds, which must be positive.
        const char* value;
        std::optional<double> number;
        std::optional<long long> integer;
        std::optional<bool> flag;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {" 2.5 ", 2.5, std::nullopt, std::nullopt, 2.5},
        {"3", 3.0, 3, std::nullopt, 3.0},
        {"0", 0.0, 0, false, std::nullopt},
        {"-4", -4.0, -4, std::nullopt, std::nullopt},
        {" Yes ", std::nullopt, std::nullopt, true, std::nullopt},
        {"inf", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"99999999999999999999", 1e20, std::nullopt, std::nullopt, 1e20},
        // Blank is refused unless the rules make it stand for unset; a flag never reads it as false.
        {"  ", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        env.set(name, c.value);
        const auto refused = [&](const std::function<void()>& read) { return quorvel::testing::error_message<StateError>(read); };
        // The fallback 9 equals no expected value in the table, so a reader that quietly fell back
        // could not pass. The flag check below passes the opposite of the expected value for the
        // same reason.
        if (c.number) EXPECT_EQ(number_setting<StateError>(name, 9, "refused"), *c.number);
        else EXPECT_EQ(refused([&] { number_setting<StateError>(name, 9, "refused"); }), "refused");
        if (c.integer) EXPECT_EQ(integer_setting<StateError>(name, 9, "refused"), *c.integer);
        else EXPECT_EQ(refused([&] { integer_setting<StateError>(name, 9, "refused"); }), "refused");
        if (c.flag) EXPECT_EQ(flag_setting<StateError>(name, !*c.flag, "refused"), *c.flag);
        else EXPECT_EQ(refused([&] { flag_setting<StateError>(name, true, "refused"); }), "refused");
        if (c.seconds) EXPECT_EQ(seconds_setting<StateError>(name, 9, "refused"), *c.seconds);
        else EXPECT_EQ(refused([&] { seconds_setting<StateError>(name, 9, "refused"); }), "refused");
    }

    // The same blank text is read in two ways. Under blank_is_unset each reader returns its
    // fallback and setting_text is empty; without the rule setting_text reports a variable that is
    // set, with its text stripped to "".
    env.set(name, " \t ");
    const SettingRules blank_is_unset{.blank_is_unset = true};
    EXPECT_EQ(number_setting(name, 1.5, "r", blank_is_unset), 1.5);
    EXPECT_FALSE(flag_setting(name, false, "r", blank_is_unset));
    EXPECT_FALSE(setting_text(name, blank_is_unset).has_value());
    EXPECT_EQ(setting_text(name), "");

    // Too many digits: refused as not a number, or read as out of range where the rules say so.
    const SettingRules saturate{.saturate_whole_numbers = true};
    env.set(name, "99999999999999999999");
    EXPECT_EQ(integer_setting(name, 0, "r", saturate), LLONG_MAX);
    env.set(name, "-99999999999999999999");
    EXPECT_EQ(integer_setting(name, 0, "r", saturate), LLONG_MIN);
    // Saturation applies to whole numbers that are too large or too small, not to text that is no
    // number, so 12x is still refused.
    env.set(name, "12x");
    EXPECT_EQ(quorvel::testing::error_message<ValueError>([&] { integer_setting(name, 0, "refused", saturate); }), "refused");
}
