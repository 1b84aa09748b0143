#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

using namespace quorvel;

TEST(Uuid, EveryWrittenFormFindsTheSameId) {
    const std::string canonical = "6f1c9a2e-3b4d-4e5f-8a7b-0c1d2e3f4a5b";
    for (const std::string form : {canonical, std::string("6F1C9A2E-3B4D-4E5F-8A7B-0C1D2E3F4A5B"),
                                   std::string("6f1c9a2e3b4d4e5f8a7b0c1d2e3f4a5b"), std::string("  ") + canonical + "\n",
                                   std::string("{") + canonical + "}", std::string("urn:uuid:") + canonical}) {
        EXPECT_EQ(Uuid::parse(form).to_string(), canonical) << form;
    }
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
        EXPECT_EQ((id.bytes()[8] & 0xC0), 0x80);
        seen.insert(id.to_string());
    }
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
    for (const auto& c : cases) {
        auto parsed = parse_iso(c.in);
        EXPECT_EQ(to_iso(parsed.instant), c.canonical) << c.in;
        EXPECT_EQ(parsed.has_zone, c.zone) << c.in;
    }
    for (const std::string bad : {"", "2026-13-01", "2026-02-30T00:00:00", "2026-12-17T25:00", "yesterday",
                                  "2026-12-17T10:11:12+0"}) {
        EXPECT_THROW(parse_iso(bad), ValueError) << bad;
    }
}

TEST(Json, DumpsLikeTheStoredDocuments) {
    Json doc = Json::object();
    doc["b"] = 1;
    doc["a"] = Json::array({1.5, 100.0, 1e-05, 1e16, "é"});
    doc["empty"] = Json::object();
    EXPECT_EQ(json_dumps(doc), "{\"b\": 1, \"a\": [1.5, 100.0, 1e-05, 1e+16, \"\\u00e9\"], \"empty\": {}}");
    EXPECT_EQ(json_dumps(doc["a"], std::nullopt, false), "[1.5, 100.0, 1e-05, 1e+16, \"é\"]");
    EXPECT_EQ(json_dumps(Json::array({1, Json::object({{"k", nullptr}})}), 2),
              "[\n  1,\n  {\n    \"k\": null\n  }\n]");
    EXPECT_EQ(json_dumps(Json(0.1)), "0.1");
    EXPECT_EQ(json_dumps(Json(-2.0)), "-2.0");
    EXPECT_EQ(json_dumps(Json("\U0001F600")), "\"\\ud83d\\ude00\"");
    EXPECT_THROW(json_parse("{", "the file"), ValueError);
}

TEST(Env, DotenvNeverOverridesAndReadsQuotes) {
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
    EXPECT_TRUE(load_dotenv(dir / ".env"));
    EXPECT_EQ(get_env_or("QUORVEL_T_PLAIN", ""), "value");
    EXPECT_EQ(get_env_or("QUORVEL_T_EXPORTED", ""), "spaced");
    EXPECT_EQ(get_env_or("QUORVEL_T_DOUBLE", ""), "a\nb");
    EXPECT_EQ(get_env_or("QUORVEL_T_SINGLE", ""), "x # y");
    EXPECT_EQ(get_env_or("QUORVEL_T_SET", ""), "from-env");
    EXPECT_FALSE(load_dotenv(dir / "missing.env"));
    std::filesystem::remove_all(dir);
}

TEST(Env, NumbersRefuseInfinityAndGarbage) {
    EXPECT_EQ(parse_finite_double(" 2.5 "), 2.5);
    EXPECT_EQ(parse_finite_double("1e3"), 1000.0);
    for (const std::string bad : {"inf", "-inf", "nan", "NaN", "1e999", "", "1.0x", "0x10"})
        EXPECT_FALSE(parse_finite_double(bad).has_value()) << bad;
    EXPECT_EQ(parse_integer("-42"), -42);
    EXPECT_FALSE(parse_integer("4.2").has_value());
    EXPECT_FALSE(parse_integer("99999999999999999999").has_value());
    EXPECT_EQ(parse_flag("Yes"), true);
    EXPECT_EQ(parse_flag("off"), false);
    EXPECT_FALSE(parse_flag("maybe").has_value());
}
