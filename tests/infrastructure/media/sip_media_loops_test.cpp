// Many media sessions on a small pool of event loops, over real UDP sockets on 127.0.0.1: the
// number of threads stays the pool's, every paced frame reaches the far end in order, and closing
// never races the loop's pending timers or waits.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "infrastructure/media/pcm16.hpp"
#include "infrastructure/media/sip_media_session.hpp"
#include "infrastructure/net/event_loop_pool.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_audio_device.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/open_descriptors.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/rtp_test_peer.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;
using namespace std::chrono_literals;
using quorvel::testing::answer_sdp;
using quorvel::testing::EVENT_WAIT;
using quorvel::testing::eventually;
using quorvel::testing::FakeAudioDevice;
using quorvel::testing::LogCapture;
using quorvel::testing::open_socket_count;
using quorvel::testing::process_thread_count;
using quorvel::testing::RtpTestPeer;

namespace {

constexpr std::size_t SAMPLES = SipMediaSession::DEVICE_SAMPLES_PER_PACKET;

// Frame k of a numbered stream is a constant level that names k (modulo 16), far enough apart
// that G.711 and the two resampling filters cannot blur one level into the next.
constexpr int LEVEL_STEP = 1500;
constexpr int LEVELS = 16;

Bytes numbered_frames(int count) {
    std::vector<std::int16_t> samples;
    for (int k = 0; k < count; ++k) samples.insert(samples.end(), SAMPLES, std::int16_t(LEVEL_STEP * (1 + k % LEVELS)));
    return pcm16::from_samples(samples);
}

// The frame number (modulo 16) a received 20 ms chunk carries, read from its middle (the filters
// smear its edges into the neighbours); nullopt for silence.
std::optional<int> frame_number(ByteView chunk) {
    const auto samples = pcm16::to_samples(chunk);
    if (samples.size() != SAMPLES) return std::nullopt;
    std::vector<std::int16_t> middle(samples.begin() + 100, samples.begin() + 300);
    std::nth_element(middle.begin(), middle.begin() + 100, middle.end());
    const int level = middle[100];
    if (level < LEVEL_STEP / 2) return std::nullopt;
    return (level + LEVEL_STEP / 2) / LEVEL_STEP - 1;
}

// The frame numbers one session hears, in the order its handler was called.
class NumberedFrames {
public:
    SipMediaSession::AudioHandler handler() {
        return [this](ByteView pcm) {
            const auto n = frame_number(pcm);
            if (!n) return;
            {
                std::lock_guard lock(mutex_);
                heard_.push_back(*n);
            }
            changed_.notify_all();
        };
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, EVENT_WAIT, [&] { return heard_.size() >= n; });
    }
    std::vector<int> heard() const {
        std::lock_guard lock(mutex_);
        return heard_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> heard_;
};

std::unique_ptr<SipMediaSession> session_on(EventLoopPool& pool, const std::shared_ptr<FakeAudioDevice>& device) {
    SipMediaSession::BindOptions bind;
    bind.bind_host = "127.0.0.1";
    SipMediaSession::Options options;
    options.audio_device = device;
    options.event_loops = &pool;
    return SipMediaSession::bind(bind, options);
}

// Returns once every loop of the pool has passed `at`: a timer's turn on each loop, so anything
// those loops had due before then has run.
void await_loops_past(EventLoopPool& pool, std::chrono::steady_clock::time_point at) {
    std::vector<std::future<void>> passed;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> timers;
    for (std::size_t i = 0; i < pool.size(); ++i) {
        auto timer = std::make_shared<boost::asio::steady_timer>(pool.loop(i), at);
        auto done = std::make_shared<std::promise<void>>();
        passed.push_back(done->get_future());
        timer->async_wait([done](const boost::system::error_code&) { done->set_value(); });
        timers.push_back(timer);
    }
    for (auto& p : passed) ASSERT_EQ(p.wait_for(EVENT_WAIT), std::future_status::ready);
}

class SipMediaLoopsTest : public ::testing::Test {
protected:
    LogCapture logs;
    std::shared_ptr<FakeAudioDevice> device = std::make_shared<FakeAudioDevice>();
};

}  // namespace

TEST_F(SipMediaLoopsTest, FiftyCallsOnTwoLoopsExchangePacedAudioInOrderWithoutAThreadEach) {
    constexpr int PAIRS = 25;
    constexpr int FRAMES = 40;
    const std::size_t threads_before = process_thread_count();
    EventLoopPool pool("test-rtp", 2);
    ASSERT_EQ(process_thread_count(), threads_before + 2);

    // Each pair is one call: two sessions whose SDP answers name each other's port.
    std::vector<std::unique_ptr<SipMediaSession>> sessions;
    std::vector<std::unique_ptr<NumberedFrames>> heard;
    for (int i = 0; i < 2 * PAIRS; ++i) {
        sessions.push_back(session_on(pool, device));
        heard.push_back(std::make_unique<NumberedFrames>());
        sessions.back()->set_remote_audio_handler(heard.back()->handler(), false);
    }
    for (int i = 0; i < 2 * PAIRS; ++i) {
        sessions[i]->configure_remote_sdp(answer_sdp(sessions[i ^ 1]->local_rtp_port()));
        // The whole stream at once, then its end: the session paces it out one frame per slot.
        ASSERT_EQ(sessions[i]->enqueue_outbound_pcm16(numbered_frames(FRAMES)), std::size_t(FRAMES));
        sessions[i]->finalize_outbound_ai_audio();
    }
    for (auto& s : sessions) s->start(false);
    EXPECT_EQ(process_thread_count(), threads_before + 2) << "the sessions run on the pool's two loops";

    std::vector<int> expected;
    for (int k = 0; k < FRAMES; ++k) expected.push_back(k % LEVELS);
    for (int i = 0; i < 2 * PAIRS; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(heard[i]->wait_for(FRAMES)) << "heard " << heard[i]->heard().size() << " frames";
        EXPECT_EQ(heard[i]->heard(), expected);
    }
    EXPECT_EQ(process_thread_count(), threads_before + 2);
    for (auto& s : sessions) {
        const auto stats = s->stats();
        EXPECT_EQ(stats.invalid_packets, 0u);
        EXPECT_GE(stats.packets_sent, std::uint64_t(FRAMES));
    }
    for (auto& s : sessions) s->close();
    EXPECT_EQ(logs.count("[sip-media] stopped rx="), std::size_t(2 * PAIRS));
}

TEST_F(SipMediaLoopsTest, CloseWhileTicksArePendingSendsNothingMoreAndFreesThePort) {
    // One loop for all: each session's next tick is armed on it when the session is closed.
    EventLoopPool pool("test-rtp", 1);
    RtpTestPeer peer;
    const std::size_t sockets_before = open_socket_count();
    std::vector<std::unique_ptr<SipMediaSession>> sessions;
    for (int i = 0; i < 8; ++i) {
        sessions.push_back(session_on(pool, device));
        sessions.back()->configure_remote_sdp(answer_sdp(peer.port()));
        sessions.back()->start(false);
    }
    ASSERT_EQ(peer.take(40).size(), 40u) << "the sessions send";

    std::uint64_t sent_before_close = 0;
    for (auto& s : sessions) {
        s->close();
        sent_before_close += s->stats().packets_sent;
        s.reset();  // the pending tick must not outlive its session's state
    }
    // Every tick that was due has had its turn on the loop: none sends for a closed session.
    await_loops_past(pool, std::chrono::steady_clock::now() + 3 * 20ms);
    std::uint64_t on_the_wire = 40;
    while (peer.next(200ms)) ++on_the_wire;
    EXPECT_EQ(on_the_wire, sent_before_close) << "a packet left after its session was closed";

    // The transport gave back both sockets of every session. (Binding the same ports again would
    // race the other test processes, which take ports from the same range.)
    EXPECT_EQ(open_socket_count(), sockets_before);
}

TEST_F(SipMediaLoopsTest, AFloodedSocketLeavesTheOtherCallsOnItsLoopTheirTurns) {
    // Both calls on one loop; one far end sends as fast as it can, faster than its session can take
    // the datagrams in, so that socket is never found empty while the flood lasts.
    EventLoopPool pool("test-rtp", 1);
    RtpTestPeer flooder, phone;
    auto flooded = session_on(pool, device);
    flooded->configure_remote_sdp(answer_sdp(flooder.port()));
    flooded->start(false);
    auto calm = session_on(pool, device);
    calm->configure_remote_sdp(answer_sdp(phone.port()));
    // What the flooded call had taken in when the calm call's packet reached its handler.
    std::atomic<std::uint64_t> flooded_at_calm{0};
    std::atomic<int> calm_chunks{0};
    calm->set_remote_audio_handler(
        [&](ByteView pcm) {
            if (pcm.empty()) return;
            flooded_at_calm.store(flooded->stats().packets_received);
            ++calm_chunks;
        },
        false);
    calm->start(false);

    const std::vector<std::uint8_t> silence(160, 0xFF);  // 20 ms of PCMU
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        std::uint16_t sequence = 0;
        std::uint32_t timestamp = 0;
        while (flooding.load()) flooder.send_rtp(flooded->local_rtp_port(), 0, sequence++, timestamp += 160, 7, silence);
    });
    ASSERT_TRUE(eventually([&] { return flooded->stats().packets_received > 2000; }, EVENT_WAIT)) << "the flood arrives";

    // Counted after the send: a pause of this thread in between can then only make the count smaller.
    phone.send_rtp(calm->local_rtp_port(), 0, 1, 160, 9, silence);
    const auto flooded_before = static_cast<std::int64_t>(flooded->stats().packets_received);
    const bool heard = eventually([&] { return calm_chunks.load() > 0; }, EVENT_WAIT);
    flooding.store(false);
    flood.join();
    ASSERT_TRUE(heard) << "the calm call's packet waited behind the flood";
    // Taking turns, the flooded call gets a few datagrams in before the calm one; draining its
    // socket first would take in what the socket holds, hundreds.
    EXPECT_LT(static_cast<std::int64_t>(flooded_at_calm.load()) - flooded_before, 64) << "the flooded call went first";
}
