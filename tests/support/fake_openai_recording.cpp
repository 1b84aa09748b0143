/*
 * Writes the messages passed to it as JSON lines, once per shape and process, when the environment
 * names a folder. A connection's log adds notes drawn from its earlier messages and hands each
 * message to the one process-wide recorder. The recorder reduces it to a shape string, drops it if
 * that was seen before, and otherwise appends a shortened copy to the process's own file. Each
 * connection log guards its flags with its own mutex, and the recorder guards the file and the
 * seen shapes with another.
 */
#include "tests/support/fake_openai_recording.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace quorvel::testing {

namespace {

const char* const RECORD_DIR_VARIABLE = "QUORVEL_FAKE_OPENAI_RECORD_DIR";
// Base64 audio of a realtime append runs to kilobytes; its type is all that matters here.
constexpr std::size_t MAX_STRING = 64;

// Values that change what the message is checked for; every other value is only its kind.
bool shape_keeps_value(const std::string& key) {
    return key == "type" || key == "model" || key == "voice" || key == "status";
}

// Builds the text by which messages are compared: {"delta":"AAAA"} becomes {delta:s,} and
// {"type":"error"} becomes {type:"error",}. `key` is the name the value stands under, which
// decides whether a string keeps its text.
void shape_of(const Json& value, const std::string& key, std::string& out) {
    switch (value.type()) {
        case Json::value_t::object: {
            out += '{';
            for (auto it = value.begin(); it != value.end(); ++it) {
                out += it.key();
                out += ':';
                shape_of(it.value(), it.key(), out);
                out += ',';
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            // An array's shape is the set of its elements' shapes.
            std::set<std::string> elements;
            // Elements inherit the array's key, and the set makes order and repetition irrelevant:
            // [1,2,"a"] and ["b",7] both give [n,s,].
            for (const auto& e : value) {
                std::string s;
                shape_of(e, key, s);
                elements.insert(std::move(s));
            }
            out += '[';
            for (const auto& s : elements) out += s + ',';
            out += ']';
            break;
        }
        case Json::value_t::string:
            out += shape_keeps_value(key) ? "\"" + value.get<std::string>() + "\"" : std::string("s");
            break;
        case Json::value_t::boolean:
            out += 'b';
            break;
        case Json::value_t::null:
            // Null has its own mark, so a field sent once as null and once as a number makes two
            // shapes.
            out += '0';
            break;
        default:
            out += 'n';
    }
}

// Copies the value with each string cut to 64 bytes; keys, numbers and nesting stay whole. The cut
// counts bytes and can split a UTF-8 character.
Json cut_long_strings(const Json& value) {
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        return s.size() > MAX_STRING ? Json(s.substr(0, MAX_STRING)) : value;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = cut_long_strings(it.value());
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& e : value) out.push_back(cut_long_strings(e));
        return out;
    }
    return value;
}

// The test this process runs: the discovered tests each run with one --gtest_filter.
std::string running_test() {
    // Linux lists the arguments here, each ended by a zero byte, which is why getline splits on
    // '\0'.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string program;
    std::string arg;
    while (std::getline(in, arg, '\0')) {
        if (program.empty()) program = std::filesystem::path(arg).filename().string();
        // 15 is the length of "--gtest_filter=". The first such argument wins; without one the
        // result is the program's name alone.
        if (arg.rfind("--gtest_filter=", 0) == 0) return program + " " + arg.substr(15);
    }
    return program;
}

class Recorder {
public:
    static Recorder& instance() {
        // Initialised once, even when several threads arrive together, so the variable is read a
        // single time.
        static Recorder recorder;
        return recorder;
    }

    // Reads without the lock because the folder does not change after construction. An empty
    // variable counts as off.
    bool on() const { return !folder_.empty(); }

    void write(const std::string& channel, const std::string& from, const Json& message, const Json& notes) {
        // The notes are part of the key, so the same message sent under other conditions, such as
        // before and after audio, gets a second line.
        std::string key = channel + ' ' + from + ' ' + notes.dump() + ' ';
        shape_of(message, "", key);
        std::lock_guard lock(mutex_);
        // Everything below runs only for a new shape. The insert and the write share one lock, so
        // lines from different threads do not mix.
        if (!seen_.insert(std::move(key)).second) return;
        if (!out_.is_open()) {
            std::error_code ignored;
            std::filesystem::create_directories(folder_, ignored);
            // The process id in the name keeps test programs running side by side out of each
            // other's files.
            out_.open(std::filesystem::path(folder_) / ("wire-" + std::to_string(::getpid()) + ".jsonl"), std::ios::app);
            test_ = running_test();
        }
        const Json line{{"channel", channel}, {"from", from}, {"message", cut_long_strings(message)}, {"notes", notes},
                        {"test", test_}};
        // Invalid UTF-8, such as a character split by the cut, is replaced; a strict dump would
        // throw.
        out_ << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
        // Each line reaches the file at once, so a process that is killed later still leaves it.
        out_.flush();
    }

private:
    Recorder() {
        if (const char* folder = std::getenv(RECORD_DIR_VARIABLE)) folder_ = folder;
    }

    std::string folder_;
    std::mutex mutex_;
    std::set<std::string> seen_;
    std::ofstream out_;
    std::string test_;
};

// Follows the keys and returns a pointer into `value`, valid only as long as `value` is. Null
// means a missing key or a step through something that is no object; a key that holds JSON null is
// found.
const Json* find_path(const Json& value, std::initializer_list<const char*> path) {
    const Json* at = &value;
    for (const char* key : path) {
        if (!at->is_object()) return nullptr;
        const auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

std::string type_of(const Json& message) {
    const Json* type = find_path(message, {"type"});
    return type && type->is_string() ? type->get<std::string>() : std::string();
}

}  // namespace

bool fake_wire_recording() { return Recorder::instance().on(); }

void record_wire(const std::string& channel, const std::string& from, const Json& message) {
    if (fake_wire_recording()) Recorder::instance().write(channel, from, message, Json::object());
}

void FakeWireLog::client(const Json& message) {
    if (!fake_wire_recording()) return;
    const std::string type = type_of(message);
    Json notes = Json::object();
    {
        std::lock_guard lock(mutex_);
        if (type == "session.update") {
            // An update that does not mention transcription leaves the flag as it was. One that
            // sets it to null, or gives no model or an empty one, clears it.
            if (const Json* transcription = find_path(message, {"session", "audio", "input", "transcription"})) {
                const Json* model = find_path(*transcription, {"model"});
                source_transcription_ = model && model->is_string() && !model->get_ref<const std::string&>().empty();
            }
            if (channel_ == "conversation") notes["after_audio"] = audio_sent_;
        }
        if (channel_ == "translation" && type == "session.input_audio_buffer.append") {
            notes["source_transcription"] = source_transcription_;
        }
    }
    // The recorder has its own lock, so this log's mutex is released first and the two are not
    // nested.
    Recorder::instance().write(channel_, "client", message, notes);
}

void FakeWireLog::service(const Json& message) {
    if (!fake_wire_recording()) return;
    const std::string type = type_of(message);
    if (type == "response.output_audio.delta" || type == "session.output_audio.delta") {
        std::lock_guard lock(mutex_);
        // Stays set for the life of the log, so every later conversation update is noted as sent
        // after audio.
        audio_sent_ = true;
    }
    Recorder::instance().write(channel_, "service", message, Json::object());
}

void FakeWireLog::service_text(const std::string& text) {
    if (!fake_wire_recording()) return;
    try {
        service(Json::parse(text));
    } catch (const Json::exception&) {
    }
}

}  // namespace quorvel::testing
