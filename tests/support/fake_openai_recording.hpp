#pragma once

// The fake's wire, written down for the check that holds both sides to the official SDK's types
// (tests/openai_sdk). When QUORVEL_FAKE_OPENAI_RECORD_DIR names a folder, every message the product
// sends to the fake and every answer the fake makes up itself becomes one JSON line in a file of
// that folder: {"channel", "from": "client" | "service", "message", "notes", "test"}. Events a test
// injects by hand are not recorded: they are the test's choice, odd ones included on purpose.
//
// The file stays small and the suite fast: a process writes each shape of message once (the
// values of "type", "model", "voice" and "status" count as shape, other values do not), and long
// strings (base64 audio) are cut. Without the variable nothing is computed at all.
//
// Channels: "translation" (/realtime/translations), "transcription" (/realtime?intent=transcription),
// "conversation" (/realtime?model=…), "conversation.handshake" and "translation.handshake" (the
// model of the handshake's query), "responses", "audio.transcriptions" (the multipart fields but the
// file), "audio.speech".

#include <mutex>
#include <string>

#include "common/json.hpp"

namespace quorvel::testing {

// Whether recording is on for this process (read once).
bool fake_wire_recording();

// One connection's messages (or one HTTP endpoint's). Besides the messages it keeps what the
// documented rules depend on, and writes it as the client message's "notes":
// - "after_audio": a conversation "session.update" sent after the service had sent audio on the
//   connection (the voice and the model may no longer change then);
// - "source_transcription": a translation append sent after a "session.update" had asked for
//   source transcription (audio.input.transcription.model).
// Safe to use from several threads.
class FakeWireLog {
public:
    explicit FakeWireLog(std::string channel) : channel_(std::move(channel)) {}

    void client(const Json& message);
    void service(const Json& message);
    // A service message given as sent text (not recorded when it is not JSON).
    void service_text(const std::string& text);

private:
    std::mutex mutex_;
    std::string channel_;
    bool audio_sent_ = false;
    bool source_transcription_ = false;
};

// Records one HTTP exchange's bodies under its channel (one-off: no connection state).
void record_wire(const std::string& channel, const std::string& from, const Json& message);

}  // namespace quorvel::testing
