#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace quorvel::engine {

enum class DialogueCommand {
    EMPTY,
    TEXT,
    EXIT,
    HISTORY,
    STATISTICS,
    STATUS,
    PAUSE,
    RESUME,
    DIALOGUE,
    CLEAR_CONTEXT,
    OPERATOR,
    CUSTOMER,
};

// "empty", "text", "exit", ... "clear_context", "operator", "customer".
std::string_view dialogue_command_value(DialogueCommand command);

// One typed line: what it asks for, the line as typed, and the line case-folded and trimmed.
struct ParsedDialogueInput {
    DialogueCommand command;
    std::string original_text;
    std::string normalized_text;
};

// Reads a typed line as a command in English, Russian or Slovak, or else as a phrase to translate.
// A command is the whole line: "exit now" is a phrase.
class CommandParser {
public:
    // Every alias is lower case and belongs to one command only.
    static const std::map<DialogueCommand, std::set<std::string>>& COMMAND_ALIASES();

    ParsedDialogueInput parse(std::string_view value) const;
};

}  // namespace quorvel::engine
