/*
 * Checks that the registry keeps one socket for each pair of call and participant, and that
 * replacing, removing and sending follow that rule. A recording socket stands in for the network:
 * it notes each frame and the last close, and runs posted work at once. Results can therefore be
 * read as soon as a registry call returns, without a loop or a second thread. The tests connect
 * sockets, act through the registry, and then compare its answers with what the sockets recorded.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/realtime/audio_connection_registry.hpp"
#include "common/errors.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::backend;

namespace {

// A socket that keeps what it was asked to send and how it was closed.
class RecordingSocket final : public WebSocketSession {
public:
    const HttpRequest& request() const override { return request_; }
    // Text and binary frames share one list under different prefixes, so a test can check the
    // order between the two kinds as well as their contents.
    void send_text(std::string text) override { frames.push_back("text:" + text); }
    void send_binary(std::string bytes) override { frames.push_back("binary:" + bytes); }
    void send_text_then_binary(std::string text, std::string bytes) override {
        frames.push_back("text:" + text);
        frames.push_back("binary:" + bytes);
    }
    // Reports the write as done straight away, after both frames are recorded, so a caller that
    // waits for the callback is never left hanging.
    void send_text_then_binary(std::string text, std::string bytes, std::function<void()> written) override {
        send_text_then_binary(std::move(text), std::move(bytes));
        written();
    }
    // Code 0 doubles as the mark of an open socket, here and in is_open, so tests read a
    // close_code of 0 as never closed.
    void close(std::uint16_t code, std::string reason) override {
        close_code = code;
        close_reason = std::move(reason);
    }
    bool is_open() const override { return close_code == 0; }
    void post(std::function<void()> fn) override { fn(); }
    // The callback is dropped, not run early: nothing that depends on a delay happens in these
    // tests.
    ScheduledCall post_after(std::chrono::milliseconds, std::function<void()>) override { return {}; }
    void run_blocking(std::function<void()> work, std::function<void(std::exception_ptr)> done) override {
        work();
        done(nullptr);
    }
    ReadingHold hold_reading() override { return {}; }
    std::shared_ptr<TaskLoop> task_loop() override { return nullptr; }  // the registry runs nothing

    std::vector<std::string> frames;
    std::uint16_t close_code = 0;
    std::string close_reason;

private:
    HttpRequest request_;
};

// Each object draws its own pair of ids, so two of them stand for unrelated participants.
struct Ids {
    domain::CallId call = domain::CallId::create();
    domain::ParticipantId participant = domain::ParticipantId::create();
};

TEST(AudioConnectionRegistry, ASecondConnectionOfAParticipantReplacesAndClosesTheFirst) {
    AudioConnectionRegistry registry;
    const Ids ids;
    const auto first = std::make_shared<RecordingSocket>();
    const auto second = std::make_shared<RecordingSocket>();
    const auto key = registry.connect(ids.call, ids.participant, first);
    // The key belongs to the pair of ids and not to the socket, so a replacement gets the same key
    // as the socket it pushed out.
    EXPECT_EQ(registry.connect(ids.call, ids.participant, second), key);
    EXPECT_EQ(registry.get(ids.call, ids.participant), second);
    // 4001 lies in the 4000 to 4999 range that WebSocket leaves to applications, so a client can
    // tell being replaced from an ordinary close.
    EXPECT_EQ(first->close_code, 4001);
    EXPECT_EQ(first->close_reason, "Participant connected from another session.");
    EXPECT_EQ(second->close_code, 0);
    // Connecting the registered socket again closes nothing.
    registry.connect(ids.call, ids.participant, second);
    EXPECT_EQ(second->close_code, 0);
    // Three connects leave one entry, since each of them replaced what the pair already had.
    EXPECT_EQ(registry.count(), 1u);
    EXPECT_EQ(quorvel::testing::error_message<TypeError>([&] { registry.connect(ids.call, ids.participant, nullptr); }),
              "websocket must be an instance of WebSocket.");

    // Compare-and-remove: the replaced socket's teardown leaves the newer entry alone.
    EXPECT_FALSE(registry.disconnect(key, first.get()));
    EXPECT_TRUE(registry.is_connected(ids.call, ids.participant));
    EXPECT_TRUE(registry.disconnect(key, second.get()));
    EXPECT_FALSE(registry.is_connected(ids.call, ids.participant));
    // Removing an entry that is already gone answers false and does not throw, so a teardown may
    // run twice.
    EXPECT_FALSE(registry.disconnect(key, second.get()));
    registry.connect(ids.call, ids.participant, first);
    EXPECT_TRUE(registry.disconnect(key));  // without a socket: whatever is registered
    EXPECT_EQ(registry.count(), 0u);
}

TEST(AudioConnectionRegistry, TheSameParticipantIdInTwoCallsHasTwoEntries) {
    AudioConnectionRegistry registry;
    const Ids a;
    const auto other_call = domain::CallId::create();
    const auto in_a = std::make_shared<RecordingSocket>();
    const auto in_b = std::make_shared<RecordingSocket>();
    registry.connect(a.call, a.participant, in_a);
    registry.connect(other_call, a.participant, in_b);
    EXPECT_EQ(registry.count(), 2u);
    // The participant id alone must not count as a match: if it did, the second connect would have
    // closed this socket with 4001.
    EXPECT_EQ(in_a->close_code, 0);
    EXPECT_TRUE(registry.send_json(other_call, a.participant, Json{{"type", "pong"}}));
    EXPECT_TRUE(in_a->frames.empty());
    EXPECT_EQ(in_b->frames, (std::vector<std::string>{R"(text:{"type":"pong"})"}));
}

TEST(AudioConnectionRegistry, SendsReachOnlyARegisteredParticipantAndCheckTheirPayloadFirst) {
    AudioConnectionRegistry registry;
    const Ids ids;
    const Ids absent;
    const auto socket = std::make_shared<RecordingSocket>();
    registry.connect(ids.call, ids.participant, socket);

    // A missing receiver is an ordinary outcome reported as false, whereas a bad payload throws.
    EXPECT_FALSE(registry.send_json(absent.call, absent.participant, Json{{"type", "pong"}}));
    EXPECT_FALSE(registry.send_bytes(absent.call, absent.participant, "\x01\x02"));
    // Bad payloads are refused even when nobody would receive them.
    EXPECT_EQ(quorvel::testing::error_message<ValueError>([&] { registry.send_bytes(absent.call, absent.participant, ""); }),
              "audio_data cannot be empty.");
    EXPECT_EQ(quorvel::testing::error_message<TypeError>([&] { registry.send_json(absent.call, absent.participant, Json::array()); }),
              "payload must be a dictionary.");
    EXPECT_THROW(registry.send_json(ids.call, ids.participant, Json("text")), TypeError);
    // The text part is valid here, but the empty audio must stop the pair before the text goes
    // out, or the client would wait for bytes that never follow.
    EXPECT_THROW(registry.send_json_then_bytes(ids.call, ids.participant, Json{{"type", "x"}}, ""), ValueError);

    EXPECT_TRUE(registry.send_bytes(ids.call, ids.participant, "ab"));
    EXPECT_TRUE(registry.send_json_then_bytes(ids.call, ids.participant, Json{{"type", "translation.audio.chunk"}}, "cd"));
    // The comparison covers the whole list, so it also proves that the two refused sends to this
    // socket left no frame behind, and that the announcing text comes directly before its bytes.
    EXPECT_EQ(socket->frames, (std::vector<std::string>{"binary:ab", R"(text:{"type":"translation.audio.chunk"})",
                                                        "binary:cd"}));
}

}  // namespace
