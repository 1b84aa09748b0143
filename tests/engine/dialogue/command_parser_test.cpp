/*
 * Checks that CommandParser turns a typed line into a command only when the whole line, trimmed
 * and lower-cased, equals an alias, and otherwise reports a phrase or an empty line. One test uses
 * sample lines in several languages, the other walks the alias table itself.
 */
#include <gtest/gtest.h>

#include <set>

#include "engine/dialogue/command_parser.hpp"

namespace quorvel::engine {
namespace {

TEST(CommandParserTest, ReadsWholeLinesAsCommandsInEveryLanguageOrAsPhrases) {
    // "exit now" stays text because part of a line is not enough, and doubled inner spaces are not
    // collapsed, so "clear  context" is text too. Lower-casing must also work beyond ASCII, as in
    // "SKONČIŤ".
    const struct {
        std::string line;
        DialogueCommand command;
    } cases[] = {
        {"  EXIT  ", DialogueCommand::EXIT},
        {"exit now", DialogueCommand::TEXT},
        {"Quit", DialogueCommand::EXIT},
        {"Выход", DialogueCommand::EXIT},
        {"SKONČIŤ", DialogueCommand::EXIT},
        {"История", DialogueCommand::HISTORY},
        {"stats", DialogueCommand::STATISTICS},
        {"Štatistika", DialogueCommand::STATISTICS},
        {"status", DialogueCommand::STATUS},
        {"stav", DialogueCommand::STATUS},
        {"Пауза", DialogueCommand::PAUSE},
        {"continue", DialogueCommand::RESUME},
        {"Pokračovať", DialogueCommand::RESUME},
        {"диалог", DialogueCommand::DIALOGUE},
        {"Dialóg", DialogueCommand::DIALOGUE},
        {"Очистить контекст", DialogueCommand::CLEAR_CONTEXT},
        {"clear context", DialogueCommand::CLEAR_CONTEXT},
        {"clear  context", DialogueCommand::TEXT},
        {"clear   context", DialogueCommand::TEXT},
        {"Nový rozhovor", DialogueCommand::CLEAR_CONTEXT},
        {"voice", DialogueCommand::OPERATOR},
        {"МИКРОФОН", DialogueCommand::OPERATOR},
        {"client", DialogueCommand::CUSTOMER},
        {"Покупатель", DialogueCommand::CUSTOMER},
        {"", DialogueCommand::EMPTY},
        {" \t ", DialogueCommand::EMPTY},
        {"Добрый день", DialogueCommand::TEXT},
    };
    const CommandParser parser;
    for (const auto& c : cases) {
        const auto parsed = parser.parse(c.line);
        EXPECT_EQ(dialogue_command_value(parsed.command), dialogue_command_value(c.command)) << "'" << c.line << "'";
        // The original keeps its case and outer spaces, so a phrase can be passed on exactly as
        // typed.
        EXPECT_EQ(parsed.original_text, c.line);
    }
    EXPECT_EQ(parser.parse("  Clear Context ").normalized_text, "clear context");
}

TEST(CommandParserTest, EveryAliasIsLowerCaseAndBelongsToOneCommand) {
    std::set<std::string> seen;
    for (const auto& [command, aliases] : CommandParser::COMMAND_ALIASES()) {
        for (const auto& alias : aliases) {
            // Insertion fails on a repeat, so an alias listed twice is caught even within one
            // command.
            EXPECT_TRUE(seen.insert(alias).second) << alias;
            EXPECT_EQ(CommandParser().parse(alias).command, command) << alias;
            // An alias that normalisation would change could never equal a normalised line.
            EXPECT_EQ(CommandParser().parse(alias).normalized_text, alias) << alias;
        }
    }
}

}  // namespace
}  // namespace quorvel::engine
