/*
 * Recognises a typed line as a dialogue command by exact lookup of its normalised form, and gives
 * each command a text name. The aliases are written grouped by command; the first non-blank line
 * parsed inverts them into a flat index that later calls reuse. A line that matches no alias is
 * treated as text.
 */
#include "engine/dialogue/command_parser.hpp"

#include <unordered_map>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::engine {
namespace {

// Built once, on first use, even with several threads calling. An alias listed under two commands
// makes emplace report false and throws; the static then stays uninitialised, so the next call
// builds it again.
const std::unordered_map<std::string, DialogueCommand>& alias_index() {
    static const auto index = [] {
        std::unordered_map<std::string, DialogueCommand> out;
        for (const auto& [command, aliases] : CommandParser::COMMAND_ALIASES()) {
            for (const auto& alias : aliases) {
                if (!out.emplace(alias, command).second) throw StateError("Command alias '" + alias + "' is ambiguous.");
            }
        }
        return out;
    }();
    return index;
}

}  // namespace

std::string_view dialogue_command_value(DialogueCommand command) {
    switch (command) {
        case DialogueCommand::EMPTY: return "empty";
        case DialogueCommand::TEXT: return "text";
        case DialogueCommand::EXIT: return "exit";
        case DialogueCommand::HISTORY: return "history";
        case DialogueCommand::STATISTICS: return "statistics";
        case DialogueCommand::STATUS: return "status";
        case DialogueCommand::PAUSE: return "pause";
        case DialogueCommand::RESUME: return "resume";
        case DialogueCommand::DIALOGUE: return "dialogue";
        case DialogueCommand::CLEAR_CONTEXT: return "clear_context";
        case DialogueCommand::OPERATOR: return "operator";
        case DialogueCommand::CUSTOMER: return "customer";
    }
    // Reached only by a value outside the enumerators above. Without a default case, compilers can
    // warn when a new command is not handled.
    return "text";
}

const std::map<DialogueCommand, std::set<std::string>>& CommandParser::COMMAND_ALIASES() {
    // Lookup is exact, so an alias must be stored already case-folded and trimmed; "Exit" here
    // would never match.
    static const std::map<DialogueCommand, std::set<std::string>> aliases{
        {DialogueCommand::EXIT, {"exit", "quit", "koniec", "skončiť", "выйти", "выход", "завершить"}},
        {DialogueCommand::HISTORY, {"history", "história", "история"}},
        {DialogueCommand::STATISTICS, {"stats", "statistics", "стат", "štatistika", "статистика"}},
        {DialogueCommand::STATUS, {"stav", "status", "статус"}},
        {DialogueCommand::PAUSE, {"pause", "пауза", "pozastaviť", "приостановить"}},
        {DialogueCommand::RESUME, {"resume", "continue", "pokračovať", "продолжить", "возобновить"}},
        {DialogueCommand::DIALOGUE, {"dialog", "dialogue", "dialóg", "диалог", "разговор"}},
        {DialogueCommand::CLEAR_CONTEXT, {"clear", "clear context", "nový rozhovor", "очистить", "очистить контекст"}},
        {DialogueCommand::OPERATOR, {"voice", "operator", "голос", "запись", "микрофон", "оператор"}},
        {DialogueCommand::CUSTOMER, {"client", "customer", "клиент", "заказчик", "покупатель"}},
    };
    return aliases;
}

ParsedDialogueInput CommandParser::parse(std::string_view value) const {
    // "  EXIT " becomes "exit" and matches. Inner spacing is kept, so "clear  context" with two
    // spaces is text.
    std::string normalized = text::strip(text::casefold(value));
    DialogueCommand command = DialogueCommand::TEXT;
    if (normalized.empty()) {
        command = DialogueCommand::EMPTY;
    } else if (const auto found = alias_index().find(normalized); found != alias_index().end()) {
        command = found->second;
    }
    // The original line keeps its case and spacing, so a phrase is not altered by the command
    // check.
    return ParsedDialogueInput{command, std::string(value), std::move(normalized)};
}

}  // namespace quorvel::engine
