// The media session over real UDP sockets on 127.0.0.1: an in-process RTP peer sends and receives
// real RTP datagrams, and a fake sound card stands in for the microphone and speaker.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/thread_name.hpp"
#include "infrastructure/media/g711.hpp"
#include "infrastructure/media/pcm16.hpp"
#include "infrastructure/media/sip_media_session.hpp"
#include "infrastructure/net/event_loop_pool.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/fake_audio_device.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/rtp_test_peer.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;
using namespace std::chrono_literals;
using quorvel::testing::answer_sdp;
using quorvel::testing::decode_telephone_event;
using quorvel::testing::FakeAudioDevice;
using quorvel::testing::LogCapture;
using quorvel::testing::RtpTestPeer;
using quorvel::testing::TelephoneEvent;
using quorvel::testing::WirePacket;
using quorvel::testing::eventually;
using quorvel::testing::EVENT_WAIT;
using quorvel::testing::error_message;

namespace {

// A frame is 20 ms of 16 kHz mono PCM16, so 320 samples or 640 bytes. On the wire it becomes one
// G.711 payload of 160 bytes at 8 kHz, which is why the tests count one packet for each frame they
// queue.
constexpr std::size_t FRAME = SipMediaSession::FRAME_BYTES;

// Audio handed to a handler, collected for the test thread.
class AudioCollector {
public:
    SipMediaSession::AudioHandler handler() {
        return [this](ByteView pcm) {
            {
                std::lock_guard lock(mutex_);
                // The view is copied into owned bytes, so the test can read the chunk after the
                // handler has returned.
                chunks_.emplace_back(pcm.begin(), pcm.end());
            }
            // Notified after the inner block has released the mutex, so a woken waiter does not
            // run straight into a lock still held here.
            changed_.notify_all();
        };
    }
    // The count runs over the collector's whole life and is not reset: after wait_for(1), a later
    // wait_for(2) needs just one more chunk. It returns at once if enough chunks are already
    // there, and false if the time runs out.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 2000ms) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return chunks_.size() >= n; });
    }
    // Returns a copy made under the lock, so the caller can walk through it while the session's
    // loop goes on adding chunks.
    std::vector<Bytes> chunks() const {
        std::lock_guard lock(mutex_);
        return chunks_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Bytes> chunks_;
};

// The names the operating system shows for this process's threads.
std::multiset<std::string> os_thread_names() {
    // A multiset keeps threads of equal name apart, so its size is the number of threads and
    // count() gives how many carry one name.
    std::multiset<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        // Skips the "." and ".." entries; the other entries are thread ids.
        if (entry->d_name[0] == '.') continue;
        // If a thread ends between the directory read and this open, the name stays empty, but the
        // entry is still inserted and counted.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(dir);
    return names;
}

std::size_t thread_count() { return os_thread_names().size(); }

// offset is the number of samples that came before, so a tone can be cut into pieces without a
// jump in phase: the eighth frame of a tone is made with offset 7 * 320. The rate is fixed at 16
// kHz, and amplitude has to stay within the 16-bit range because the cast does not clamp.
Bytes tone_pcm(std::size_t samples, double frequency, double amplitude, std::size_t offset = 0) {
    std::vector<std::int16_t> s(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        s[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * frequency * double(i + offset) / 16000.0));
    }
    return pcm16::from_samples(s);
}

// Recognises PCMU silence by payload alone and does not look at the payload type. A-law silence
// (0xD5) and the four-byte telephone events therefore count as not idle, so tests that mix speech
// with events have to check the type as well.
bool is_idle(const WirePacket& p) {
    const auto& payload = p.packet.payload();
    return payload.size() == 160 && std::all_of(payload.begin(), payload.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// Largest absolute sample in [from, to), cut off at the end of the data; an empty range gives 0.
// The sample is widened to int before abs because -32768 has no positive counterpart in 16 bits.
int peak(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
    int m = 0;
    for (std::size_t i = from; i < to && i < s.size(); ++i) m = std::max(m, std::abs(int(s[i])));
    return m;
}

// Each test gets a fresh fixture. Members are destroyed in reverse order of declaration, so the
// session goes first, while the peer it sends to and the log capture it reports to still exist.
class SipMediaSessionTest : public ::testing::Test {
protected:
    // Every call binds a session of its own on the loopback address. No port is chosen here; tests
    // read the bound one from local_rtp_port(). All sessions made this way share the fixture's one
    // fake sound card.
    std::unique_ptr<SipMediaSession> make_session() {
        SipMediaSession::BindOptions bind;
        bind.bind_host = "127.0.0.1";
        SipMediaSession::Options options;
        options.audio_device = device;
        return SipMediaSession::bind(bind, options);
    }

    void SetUp() override { session = make_session(); }
    void TearDown() override {
        // Some tests have closed the session by now; closing it again is harmless, as the first
        // lifecycle test checks.
        if (session) session->close();
    }

    // Configured towards the peer (telephone events on 101) and started without local audio.
    void start_towards_peer(bool local_audio = false, const std::string& codecs = "0") {
        // The remote description has to come before start(), which throws without it. The codecs
        // string lists RTP payload types in order of preference, so "0" is PCMU and "8 0" prefers
        // PCMA.
        session->configure_remote_sdp(answer_sdp(peer.port(), codecs));
        session->start(local_audio);
    }

    // The receive thread counts a packet after its handler returned: wait for the count.
    SipMediaStats stats_once_received(std::uint64_t packets) {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (session->stats().packets_received < packets && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        // Returned on time-out too, so that the caller's own expectation fails and shows the count
        // that was reached.
        return session->stats();
    }

    // Waits until the peer sees idle packets, so that a test starts from a steady stream.
    void await_stream() {
        auto first = peer.next(2000ms);
        // A fatal assertion in a helper leaves just the helper: the test is marked as failed but
        // its remaining lines still run.
        ASSERT_TRUE(first.has_value()) << "the session sends nothing";
    }

    LogCapture logs;
    RtpTestPeer peer;
    std::shared_ptr<FakeAudioDevice> device = std::make_shared<FakeAudioDevice>();
    std::unique_ptr<SipMediaSession> session;
};

}  // namespace

// ----------------------------------------------------------------------------------------------
// Lifecycle and threads

TEST_F(SipMediaSessionTest, StartNeedsRemoteMediaAndRunsOnTheSharedMediaLoops) {
    EXPECT_EQ(error_message<SipMediaError>([&] { session->start(false); }),
              "Remote media must be configured before start().");
    EXPECT_FALSE(session->is_running());

    // The session was made on the process's media loops, which run from then on.
    const std::size_t before = thread_count();
    start_towards_peer();
    EXPECT_TRUE(session->is_running());
    ASSERT_TRUE(session->stats().started_at.has_value());
    const std::string port = std::to_string(session->local_rtp_port());
    EXPECT_EQ(logs.count("[sip-media] started local_audio=False rtp=" + port), 1u);
    // Seeing a packet first makes sure that sending is really under way before the threads are
    // counted; a count taken right after start() could miss a thread that was still coming up.
    await_stream();
    EXPECT_EQ(thread_count(), before) << "without the sound card a session starts no thread";
    // The pool belongs to the process, so the name appears once however many sessions exist.
    // os_thread_name gives the name in the form in which the system's list shows it.
    EXPECT_EQ(os_thread_names().count(os_thread_name("sip-rtp-0")), 1u) << "the media loops carry the RTP";

    session->close();
    session->close();
    EXPECT_FALSE(session->is_running());
    EXPECT_EQ(thread_count(), before);
    EXPECT_EQ(logs.count("[sip-media] stopped rx="), 1u) << "a second close does nothing";
    // Closing is final. The remote media is still configured here, so this refusal comes from the
    // closed state and not from the check made at the top of the test.
    EXPECT_EQ(error_message<SipMediaError>([&] { session->start(false); }), "Media session is closed.");
}

TEST_F(SipMediaSessionTest, RealtimeSenderIsBestEffort) {
    SipMediaSession::BindOptions bind;
    bind.bind_host = "127.0.0.1";
    SipMediaSession::Options options;
    options.audio_device = device;
    options.send_thread_realtime_priority = 100;
    // 100 is the first value above the range. The refusal comes from bind() itself, so no session
    // is left behind.
    EXPECT_EQ(error_message<ValueError>([&] { SipMediaSession::bind(bind, options); }),
              "send_thread_realtime_priority must be between 0 and 99.");
    // Granted or refused (and then logged), the sender keeps its 20 ms slots.
    options.send_thread_realtime_priority = 1;
    auto s = SipMediaSession::bind(bind, options);
    s->configure_remote_sdp(answer_sdp(peer.port()));
    s->start(false);
    EXPECT_EQ(peer.take(5).size(), 5u);
    s->close();
}

TEST_F(SipMediaSessionTest, CloseWakesTheBlockedReceiveAtOnce) {
    // A receive time-out of a minute: only the transport's shutdown can end the wait in time.
    SipMediaSession::BindOptions bind;
    bind.bind_host = "127.0.0.1";
    bind.receive_timeout_seconds = 60;
    SipMediaSession::Options options;
    options.audio_device = device;
    auto slow = SipMediaSession::bind(bind, options);
    slow->configure_remote_sdp(answer_sdp(peer.port()));
    slow->start(false);
    // Takes one packet first, so that close() meets a session whose loop is already at work.
    peer.next(2000ms);
    // Run on another thread so that the wait can be limited to 10 s, well below the 60 s receive
    // time-out. The future of std::async joins in its destructor, so a close() that is late still
    // finishes before the session is destroyed.
    auto closed = std::async(std::launch::async, [&] { slow->close(); });
    EXPECT_EQ(closed.wait_for(10s), std::future_status::ready) << "close waited for the receive time-out";
}

// Both kinds of handler run on the session's loop; closing from there must neither wait for the
// loop itself nor call anything of the session afterwards.
TEST_F(SipMediaSessionTest, HandlerMayCloseTheSessionFromItsLoop) {
    for (const std::string path : {"receive", "send"}) {
        SCOPED_TRACE(path);
        auto own = make_session();
        std::promise<void> closed;
        std::atomic<int> calls_after_close{0};
        std::atomic<bool> once{false};
        auto close_once = [&] {
            // The first call closes the session. Any call after that counts as an error, since no
            // handler may run once close() has been called.
            if (once.exchange(true)) {
                ++calls_after_close;
                return;
            }
            own->close();
            // Reached only when close() has returned on the session's own loop, so fulfilling the
            // promise proves that it did not wait for itself.
            closed.set_value();
        };
        if (path == "receive") {
            own->set_remote_audio_handler([&](ByteView) { close_once(); });
        } else {
            own->set_latency_event_handler([&](std::string_view stage, std::uint64_t, double) {
                // The earlier stages are reported while audio is being queued, which happens here
                // on the test thread. This stage comes from the send path, so the close really
                // runs on the loop.
                if (stage == "first_tts_rtp_sent") close_once();
            });
            // Eight frames are what playback needs to begin on a stream that is still open; with
            // seven the session would go on sending idle packets and the stage would not come.
            own->enqueue_outbound_pcm16(tone_pcm(8 * 320, 300, 5000));
        }
        own->configure_remote_sdp(answer_sdp(peer.port()));
        own->start(false);
        if (path == "receive") {
            // One packet triggers the close. The other two give the session something it could
            // wrongly deliver afterwards.
            for (std::uint16_t i = 0; i < 3; ++i) peer.send_rtp(own->local_rtp_port(), 0, i, i * 160u, 42, Bytes(160, 0xFF));
        }
        ASSERT_EQ(closed.get_future().wait_for(EVENT_WAIT), std::future_status::ready);
        EXPECT_FALSE(own->is_running());
        own->close();
        own.reset();
        // Read after the session has been destroyed, so that calls made during the second close or
        // the destruction are included.
        EXPECT_EQ(calls_after_close.load(), 0);
        // Removes this round's packets, so the next session starts with an empty peer.
        peer.drain();
    }
    // One line for each of the two rounds, although each session was closed twice.
    EXPECT_EQ(logs.count("[sip-media] stopped rx="), 2u);
}

// A handler may hold the last reference to its session (a call torn down from its own media loop).
// The handler that dropped it finishes its turn; nothing of the freed session is touched (the
// sanitizer build reports any read of it), and the speaker's thread ends.
TEST_F(SipMediaSessionTest, ASessionMayBeDroppedFromEachOfItsOwnHandlers) {
    for (const std::string thread : {"receive", "send"}) {
        SCOPED_TRACE(thread);
        std::shared_ptr<SipMediaSession> owner = make_session();
        const std::string port = std::to_string(owner->local_rtp_port());
        std::promise<void> go;
        // A shared future, because the lambda below is copied into the session's handler and a
        // plain future cannot be copied.
        auto may_drop = go.get_future().share();
        std::promise<void> dropped;
        std::atomic<bool> once{false};
        // Waits until the test thread is done with the session, then lets go of it.
        auto drop = [&, may_drop] {
            if (once.exchange(true)) return;
            may_drop.wait();
            // Runs the session's destructor on the session's own loop. The next line still reads a
            // capture of this closure, so the handler in progress has to stay alive beyond the
            // session that stored it.
            owner.reset();
            dropped.set_value();
        };
        if (thread == "receive") {
            owner->set_remote_audio_handler([drop](ByteView) { drop(); });
        } else {
            owner->set_latency_event_handler([drop](std::string_view stage, std::uint64_t, double) {
                if (stage == "first_tts_rtp_sent") drop();
            });
            owner->enqueue_outbound_pcm16(tone_pcm(8 * 320, 300, 5000));
        }
        owner->configure_remote_sdp(answer_sdp(peer.port()));
        // Local audio is switched on so that a speaker thread exists whose end can be checked
        // below.
        owner->start(true);
        if (thread == "receive") peer.send_rtp(owner->local_rtp_port(), 0, 1, 160, 42, Bytes(160, 0xFF));
        // Given after the test thread's last use of owner. From here the handler may reset the
        // pointer, and touching it on both threads would be a data race.
        go.set_value();
        ASSERT_EQ(dropped.get_future().wait_for(EVENT_WAIT), std::future_status::ready);
        // No event announces a thread's end to the test: the OS's list of threads is looked at again.
        EXPECT_TRUE(eventually(
            [&] { return os_thread_names().count(os_thread_name("sip-local-playback-" + port)) == 0; }, EVENT_WAIT));
        peer.drain();
    }
    EXPECT_EQ(logs.count("[sip-media] stopped rx="), 2u);
}

// ----------------------------------------------------------------------------------------------
// Receiving

TEST_F(SipMediaSessionTest, PcmuSilencePacketReachesTheHandlerAs640ZeroBytes) {
    AudioCollector remote;
    // The second argument turns off passthrough to the speaker, so the audio goes to the handler
    // alone.
    session->set_remote_audio_handler(remote.handler(), false);
    start_towards_peer();
    peer.send_rtp(session->local_rtp_port(), 0, 7, 1000, 99, Bytes(160, 0xFF));
    ASSERT_TRUE(remote.wait_for(1));
    // 160 µ-law bytes are 160 samples at 8 kHz. Upsampling to 16 kHz makes 320 samples of two
    // bytes each, hence 640.
    EXPECT_EQ(remote.chunks()[0], Bytes(640, 0));
    const auto s = stats_once_received(1);
    EXPECT_EQ(s.packets_received, 1u);
    // The RTP header is counted too: 12 + 160 = 172.
    EXPECT_EQ(s.bytes_received, 172u);
    EXPECT_EQ(s.invalid_packets, 0u);
}

TEST_F(SipMediaSessionTest, PcmaToneArrivesUpsampledAtTheSameFrequency) {
    AudioCollector remote;
    session->set_remote_audio_handler(remote.handler(), false);
    start_towards_peer(false, "8");
    // 1 kHz at 8 kHz, 5 packets.
    for (int n = 0; n < 5; ++n) {
        std::vector<std::int16_t> s(160);
        // The phase runs on from packet to packet through n * 160, so the five packets form one
        // unbroken tone and a click at a packet border would have to come from the receiver.
        for (int i = 0; i < 160; ++i) s[i] = std::int16_t(8000 * std::sin(2 * M_PI * 1000 * (n * 160 + i) / 8000.0));
        peer.send_rtp(session->local_rtp_port(), 8, std::uint16_t(n), std::uint32_t(n * 160), 5,
                      g711::encode(g711::Law::a_law, s));
    }
    ASSERT_TRUE(remote.wait_for(5));
    std::vector<std::int16_t> all;
    for (const auto& c : remote.chunks()) {
        auto s = pcm16::to_samples(c);
        all.insert(all.end(), s.begin(), s.end());
    }
    // 5 packets of 160 samples, doubled by the upsampling.
    ASSERT_EQ(all.size(), 1600u);
    // Zero crossings of the last four packets: 2 per period, 1 kHz over 80 ms.
    int crossings = 0;
    // Starts at 321 so that both samples of the first pair lie after the first packet, where the
    // resampler is still settling. The remaining 1280 samples are 80 ms, or 80 periods of 1 kHz,
    // with two crossings each: 160.
    for (std::size_t i = 321; i < all.size(); ++i) crossings += (all[i - 1] < 0) != (all[i] < 0);
    EXPECT_NEAR(crossings, 160, 2);
    // The level must survive decoding and resampling to within a tenth; the first packet is left
    // out here as well.
    EXPECT_NEAR(peak(all, 320, 1600), 8000, 800);
}

TEST_F(SipMediaSessionTest, ForeignAndMalformedDatagramsNeverStopReception) {
    AudioCollector remote;
    session->set_remote_audio_handler(remote.handler(), false);
    start_towards_peer();
    const int to = session->local_rtp_port();
    Bytes valid = RtpPacket(0, 1, 0, 9, Bytes(160, 0xFF)).to_bytes();
    struct Case {
        const char* what;
        Bytes datagram;
        // Tells whether the datagram must show up in invalid_packets. Well-formed packets of
        // another payload type are dropped without being counted there.
        bool invalid;
    };
    auto with = [&](std::initializer_list<std::pair<std::size_t, std::uint8_t>> edits, std::size_t size) {
        Bytes d = valid;
        // Cuts the datagram to size before the edits are made, so each edited index has to be
        // below size.
        d.resize(size);
        for (auto [i, v] : edits) d[i] = v;
        return d;
    };
    // Most cases alter byte 0, which holds the version, the padding flag (0x20), the extension
    // flag (0x10) and the CSRC count. 0x8F promises 15 CSRC entries, 60 bytes after the header, in
    // a datagram of 40. An extension of 200 words would need 800 bytes. With the padding flag set
    // the last byte is the padding length, and neither 200 of 160 payload bytes nor 0 is possible.
    const std::vector<Case> cases = {
        {"shorter than the header", Bytes(11, 0x80), true},
        {"version 1", with({{0, 0x40}}, 172), true},
        {"CSRC list past the end", with({{0, 0x8F}}, 40), true},
        {"extension header cut", with({{0, 0x90}}, 14), true},
        {"extension words past the end", with({{0, 0x90}, {14, 0}, {15, 200}}, 40), true},
        {"padding beyond the payload", with({{0, 0xA0}, {171, 200}}, 172), true},
        {"padding count zero", with({{0, 0xA0}, {171, 0}}, 172), true},
        {"telephone event of the peer", RtpPacket(101, 2, 0, 9, Bytes{1, 0, 0, 160}).to_bytes(), false},
        {"comfort noise", RtpPacket(13, 3, 0, 9, Bytes{40}).to_bytes(), false},
    };
    for (const auto& c : cases) peer.send(c.datagram, to);
    // Sent last, so its arrival at the handler shows that nothing before it ended reception.
    peer.send(valid, to);
    ASSERT_TRUE(remote.wait_for(1));
    const auto s = stats_once_received(1);
    EXPECT_EQ(s.invalid_packets, std::size_t(std::count_if(cases.begin(), cases.end(), [](auto& c) { return c.invalid; })));
    EXPECT_EQ(s.packets_received, 1u) << "foreign payload types are dropped uncounted";
    EXPECT_EQ(remote.chunks().size(), 1u);

    // The padding flag on an empty payload is accepted: the handler gets empty audio.
    peer.send(Bytes{0xA0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 9}, to);
    // That datagram is a bare 12-byte header, so there is no last payload byte from which a
    // padding length could be read.
    ASSERT_TRUE(remote.wait_for(2));
    EXPECT_TRUE(remote.chunks()[1].empty());
}

// A far end that sends one packet of one SSRC every 20 ms, as a phone does, until it is stopped.
class RtpStream {
public:
    // The sending peer is held by reference and used from the new thread, so it has to outlive the
    // stream; the tests declare their peers first.
    RtpStream(const RtpTestPeer& from, int to, std::uint32_t ssrc, std::uint8_t sample)
        : thread_([this, &from, to, ssrc, sample] {
              // The 16-bit sequence number starts at 1000 and the timestamp is 160 times that, so
              // each packet moves on by one frame of 8 kHz audio.
              for (std::uint16_t seq = 1000; !stop_; ++seq) {
                  from.send_rtp(to, 0, seq, seq * 160u, ssrc, Bytes(160, sample));
                  ++sent_;
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    // Joins the thread at the end of a scope; destroying a std::thread that is still joinable
    // would end the process.
    ~RtpStream() { stop(); }
    void stop() {
        stop_ = true;
        // The check lets stop() run twice, as happens when a test stops a stream and its
        // destructor follows.
        if (thread_.joinable()) thread_.join();
    }
    // Waits until at least n packets have gone out.
    bool wait_sent(std::size_t n) const {
        // Counts what was sent, not what the session received. At 20 ms a packet, 150 packets take
        // about 3 s, well inside the 10 s limit.
        return quorvel::testing::eventually([&] { return sent_.load() >= n; }, 10s);
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
    // Declared last, so that stop_ and sent_ are initialised before the thread starts to use them.
    std::thread thread_;
};

// µ-law 0xFF decodes to silence; the stranger sends 0x00, the loudest sample, so any of its audio
// that reached the call would show.
bool all_silent(const std::vector<Bytes>& chunks) {
    // An empty list counts as silent, so a test also has to show that something was heard for this
    // to mean anything.
    for (const auto& chunk : chunks) {
        if (std::any_of(chunk.begin(), chunk.end(), [](std::uint8_t b) { return b != 0; })) return false;
    }
    return true;
}

TEST_F(SipMediaSessionTest, AStrangerSprayingTheCallsPortIsNeverHeardNorAnswered) {
    RtpTestPeer stranger;
    AudioCollector remote;
    session->set_remote_audio_handler(remote.handler(), false);
    start_towards_peer();
    const int to = session->local_rtp_port();
    const std::string source_line = "[sip-media] symmetric RTP source 127.0.0.1:";

    // The stranger starts before the phone and goes on while it talks, well past the silence a
    // new source must wait for.
    RtpStream spray(stranger, to, 77, 0x00);
    // Ten packets give the stranger a head start of about 200 ms, so being first must not be
    // enough to be taken for the phone.
    ASSERT_TRUE(spray.wait_sent(10));
    RtpStream phone(peer, to, 1, 0xFF);
    // 75 packets are about 1.5 s of the phone's audio, during which both streams arrive side by
    // side.
    ASSERT_TRUE(remote.wait_for(75, 5000ms)) << "the phone was not heard";
    spray.stop();
    EXPECT_TRUE(all_silent(remote.chunks())) << "the stranger's audio reached the call";
    EXPECT_EQ(logs.count(source_line + std::to_string(stranger.port())), 0u);
    // 100 ms are five sending slots. Anything the session had sent to this port earlier would also
    // be waiting here.
    EXPECT_FALSE(stranger.next(100ms).has_value()) << "the call's audio went to the stranger";
}

TEST_F(SipMediaSessionTest, APhoneBehindNatIsFollowedOnceItsSdpAddressStaysSilent) {
    // Where the phone really sends from: another host than the one its SDP and its signalling name.
    RtpTestPeer actual(0, "127.0.0.5");
    RtpTestPeer stranger;  // someone else who knows the port
    AudioCollector remote;
    // A third host, different from both the peer's address and the phone's real one, so the
    // signalling cannot be what leads the session to 127.0.0.5.
    session->set_signalling_host("127.0.0.3");
    session->set_remote_audio_handler(remote.handler(), false);
    start_towards_peer();
    await_stream();
    const int to = session->local_rtp_port();
    const std::string source_line = "[sip-media] symmetric RTP source 127.0.0.1:";

    RtpStream phone(actual, to, 1, 0xFF);
    // The real phone receives a packet only if the session has changed where it sends, since its
    // address appears nowhere in the configuration.
    ASSERT_TRUE(actual.next(5000ms).has_value()) << "RTP did not follow the phone";
    EXPECT_EQ(logs.count("[sip-media] symmetric RTP source 127.0.0.5:" + std::to_string(actual.port())), 1u)
        << "one line, not one per packet";

    // While the phone talks, a stranger's stream neither takes over nor is heard.
    const std::size_t heard_before = remote.chunks().size();
    RtpStream spray(stranger, to, 77, 0x00);
    // About 1.5 s of competing packets while the phone's stream goes on.
    ASSERT_TRUE(spray.wait_sent(75));
    spray.stop();
    // Shows that the phone was still heard during the spray; without it the silence check would
    // also pass if all audio had stopped.
    EXPECT_GT(remote.chunks().size(), heard_before);
    EXPECT_TRUE(all_silent(remote.chunks()));
    EXPECT_EQ(logs.count(source_line + std::to_string(stranger.port())), 0u);
    EXPECT_FALSE(stranger.next(100ms).has_value());
}

TEST_F(SipMediaSessionTest, OnceItsSdpAddressWasHeardOnlyItsOwnOrTheSignallingHostTakesOverAfterASilence) {
    RtpTestPeer stranger(0, "127.0.0.2");  // another machine that knows the port
    RtpTestPeer moved(0, "127.0.0.3");     // the signalling's host, e.g. its media server on another port
    AudioCollector remote;
    session->set_signalling_host("127.0.0.3");
    session->set_remote_audio_handler(remote.handler(), false);
    start_towards_peer();
    await_stream();
    const int to = session->local_rtp_port();

    // The phone speaks from its SDP address, then falls silent.
    {
        RtpStream phone(peer, to, 1, 0xFF);
        // The stream is stopped at the end of this block, and that is where the silence begins.
        ASSERT_TRUE(remote.wait_for(10, 5000ms)) << "the phone was not heard";
    }
    // A stranger's well-formed stream, far past the silence and the probation a newcomer needs,
    // never takes the call over.
    {
        RtpStream spray(stranger, to, 77, 0x00);
        // 150 packets are about 3 s with no competing stream at all, so here it is the stranger's
        // address that must keep it out.
        ASSERT_TRUE(spray.wait_sent(150));
    }
    EXPECT_EQ(logs.count("[sip-media] symmetric RTP source 127.0.0.2:" + std::to_string(stranger.port())), 0u);
    EXPECT_TRUE(all_silent(remote.chunks())) << "the stranger's audio reached the call";
    EXPECT_FALSE(stranger.next(100ms).has_value()) << "the call's audio went to the stranger";

    // The signalling's host is followed.
    RtpStream media_server(moved, to, 5, 0xFF);
    // Also shows that the rejected stream before it did not stop the session from accepting a
    // permitted newcomer.
    EXPECT_TRUE(moved.next(5000ms).has_value()) << "RTP did not follow the signalling's host";
    EXPECT_EQ(logs.count("[sip-media] symmetric RTP source 127.0.0.3:" + std::to_string(moved.port())), 1u);
}

// ----------------------------------------------------------------------------------------------
// Sending: pacing state, playout, hold and DTMF

TEST_F(SipMediaSessionTest, IdlePacketsCarryTheNegotiatedSilence) {
    struct Case {
        std::string codecs;
        int payload_type;
        std::uint8_t silence;
    };
    // The same two codecs in both orders: the first one listed decides both the payload type and
    // the silence byte.
    for (const Case& c : {Case{"0 8", 0, 0xFF}, Case{"8 0", 8, 0xD5}}) {
        auto s = make_session();
        s->configure_remote_sdp(answer_sdp(peer.port(), c.codecs));
        s->start(false);
        peer.drain();
        auto packets = peer.take(3);
        s->close();
        ASSERT_EQ(packets.size(), 3u);
        for (const auto& p : packets) {
            const Bytes datagram = p.packet.to_bytes();
            EXPECT_EQ(datagram.size(), 172u);
            // 0x80 is RTP version 2 with no padding, no extension and no CSRC entries.
            EXPECT_EQ(datagram[0], 0x80);
            // The marker is the top bit of this byte, so comparing the whole byte with the payload
            // type also shows that the marker is clear.
            EXPECT_EQ(datagram[1], c.payload_type) << "no marker on audio";
            EXPECT_EQ(p.packet.payload(), Bytes(160, c.silence));
        }
        // Packets left over from the closed session carry the other codec and would spoil the next
        // round.
        peer.drain();
    }
}

TEST_F(SipMediaSessionTest, SequenceAndTimestampContinueAcrossTalkIdleAndDtmf) {
    start_towards_peer();
    await_stream();
    // 10 frames of speech, finalised: played at once, then idle again.
    ASSERT_EQ(session->enqueue_outbound_pcm16(tone_pcm(3200, 440, 8000)), 10u);
    session->finalize_outbound_ai_audio();
    // 20 packets are 400 ms, enough for the ten speech frames and some idle packets before the
    // digit.
    auto before = peer.take(20);
    session->send_dtmf("5");
    auto after = peer.take(20);
    std::vector<WirePacket> all = before;
    all.insert(all.end(), after.begin(), after.end());
    ASSERT_EQ(all.size(), 40u);

    std::size_t speech = 0;
    std::vector<WirePacket> events;
    std::optional<std::uint32_t> last_audio_ts;
    std::optional<std::uint32_t> resume_ts;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& p = all[i].packet;
        if (i > 0) {
            // The cast keeps the comparison right when the sequence number wraps from 65535 to 0.
            EXPECT_EQ(p.sequence_number(), std::uint16_t(all[i - 1].packet.sequence_number() + 1)) << i;
            EXPECT_EQ(p.ssrc(), all[0].packet.ssrc());
        }
        if (p.payload_type() == 101) {
            events.push_back(all[i]);
            continue;
        }
        if (!is_idle(all[i])) ++speech;
        // The first audio packet after the event is set aside: its timestamp follows the length of
        // the event and not the last audio packet, so it is checked at the end of the test.
        if (last_audio_ts && !events.empty() && !resume_ts) {
            resume_ts = p.timestamp();
        } else if (last_audio_ts) {
            // Speech and idle packets share one clock, which moves 160 units for each 20 ms packet
            // whichever of the two is sent.
            EXPECT_EQ(p.timestamp(), *last_audio_ts + 160u) << i;
        }
        last_audio_ts = p.timestamp();
    }
    EXPECT_EQ(speech, 10u);

    // A 160 ms digit: seven progress packets 160..1120, then three end packets of 1280.
    ASSERT_EQ(events.size(), 10u);
    const std::uint32_t event_ts = events[0].packet.timestamp();
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& p = events[i].packet;
        const auto e = decode_telephone_event(p.payload());
        EXPECT_EQ(p.timestamp(), event_ts);
        EXPECT_EQ(p.marker(), i == 0) << i;
        EXPECT_EQ(e.event, 5);
        EXPECT_EQ(e.volume, 10);
        EXPECT_EQ(e.end, i >= 7) << i;
        // At 8 units a millisecond, 160 ms are 1280 units. Packets 0 to 6 report 160, 320 and so
        // on up to 1120, and packets 7 to 9 repeat the final 1280.
        EXPECT_EQ(e.duration, i < 7 ? int(160 * (i + 1)) : 1280) << i;
    }
    ASSERT_TRUE(resume_ts.has_value());
    // The event takes ten packets on the wire but moves the clock by eight frames, because the two
    // repeats of the end packet add no duration.
    EXPECT_EQ(*resume_ts, event_ts + 1280u) << "audio resumes right after the event";
}

TEST_F(SipMediaSessionTest, PlayoutWaitsForItsReservoirAndFadesInAfterAnUnderrun) {
    start_towards_peer();
    await_stream();
    // Seven frames with the stream open: idle only.
    session->enqueue_outbound_pcm16(tone_pcm(7 * 320, 500, 12000));
    peer.drain();
    // Twelve slots, or 240 ms, so that a start which is merely late would still be noticed.
    for (const auto& p : peer.take(12)) EXPECT_TRUE(is_idle(p));

    // The eighth frame starts playback: eight speech packets, then the underrun's idle packet.
    session->enqueue_outbound_pcm16(tone_pcm(320, 500, 12000, 7 * 320));
    std::vector<WirePacket> stream;
    while (stream.size() < 60) {
        auto p = peer.next();
        ASSERT_TRUE(p);
        // Skips idle packets until the first speech packet and from then on keeps everything, so
        // stream[0] is the start of playback and the underrun's idle packet is kept as well.
        if (!stream.empty() || !is_idle(*p)) stream.push_back(*p);
        if (stream.size() >= 9) break;
    }
    ASSERT_EQ(stream.size(), 9u);
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(is_idle(stream[i])) << i;
    EXPECT_TRUE(is_idle(stream[8]));
    ASSERT_TRUE(logs.wait_for("[sip-media] outbound AI RTP underrun; rebuffering count=1", 1000ms));
    // Kept as the reference: the first frame of the tone, played without a fade.
    const auto first_start = g711::decode(g711::Law::mu_law, stream[0].packet.payload());

    // Five frames do not refill the reservoir; the sixth does, and the first is faded in.
    session->enqueue_outbound_pcm16(tone_pcm(5 * 320, 500, 12000));
    peer.drain();
    for (const auto& p : peer.take(8)) EXPECT_TRUE(is_idle(p));
    // The offset continues the five frames above, which began again at phase 0. The first resumed
    // frame therefore carries the same samples as the reference.
    session->enqueue_outbound_pcm16(tone_pcm(320, 500, 12000, 5 * 320));
    std::optional<WirePacket> resumed;
    for (int i = 0; i < 20 && !resumed; ++i) {
        auto p = peer.next();
        ASSERT_TRUE(p);
        if (!is_idle(*p)) resumed = p;
    }
    ASSERT_TRUE(resumed);
    // At 8 kHz a 6 ms ramp covers 48 samples. The first 24 lie in its lower half, where the gain
    // stays near or below one half, hence the limit of 0.6. Samples from 60 on are past the ramp
    // and have to match the reference level.
    const auto faded = g711::decode(g711::Law::mu_law, resumed->packet.payload());
    // The same tone from the same filter state; only the 6 ms ramp tells them apart.
    EXPECT_LT(peak(faded, 0, 24), peak(first_start, 0, 24) * 6 / 10);
    EXPECT_NEAR(peak(faded, 60, 160), peak(first_start, 60, 160), 1500);
}

TEST_F(SipMediaSessionTest, LatencyEventsAndLinesFollowTheFirstFrameOfAStream) {
    struct Seen {
        std::string stage;
        std::uint64_t stream;
        double ts;
        std::string thread;
        bool on_media_loop;
    };
    // The handler is called from the enqueueing thread and from the send loop, so the list needs a
    // lock.
    std::mutex m;
    std::vector<Seen> seen;
    session->set_latency_event_handler([&](std::string_view stage, std::uint64_t stream, double ts) {
        std::lock_guard lock(m);
        seen.push_back({std::string(stage), stream, ts, current_thread_name(), EventLoopPool::media().runs_on_pool_thread()});
        // Thrown after the event was recorded. The session has to catch it and log it, and the
        // later stage must still be reported.
        if (stage == "media_first_frame_queued") throw std::runtime_error("observer failed");
    });
    start_towards_peer();
    // Eight frames fill the reservoir; with fewer, the stage for the first packet sent would not
    // be reached.
    session->enqueue_outbound_pcm16(tone_pcm(8 * 320, 300, 5000));
    ASSERT_TRUE(logs.wait_for("[latency] ts=", 1000ms));
    ASSERT_TRUE(logs.wait_for("[sip-media] latency event handler error: observer failed", 1000ms));
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (logs.count("[latency]") < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);

    // The enqueueing thread and the send thread report independently, so lines may be written in
    // either order; the monotonic time each carries is what orders the stages.
    auto lines = logs.starting_with("[latency]");
    ASSERT_EQ(lines.size(), 3u);
    // Skips the three characters of "ts=" and lets stod stop at the space after the number.
    auto ts_of = [](const std::string& line) { return std::stod(line.substr(line.find("ts=") + 3)); };
    std::sort(lines.begin(), lines.end(), [&](const auto& a, const auto& b) { return ts_of(a) < ts_of(b); });
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[latency\] ts=\d+\.\d{6} stage=media_stream_open stream=1)")));
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(R"(\[latency\] ts=\d+\.\d{6} stage=media_first_frame_queued stream=1 queue_frames=1)")));
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[latency\] ts=\d+\.\d{6} stage=first_tts_rtp_sent stream=1)")));
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 3u);
    // A stable sort, so that two events with the same time keep the order in which they were
    // recorded.
    std::stable_sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.ts < b.ts; });
    EXPECT_EQ(seen[0].stage, "media_stream_open");
    EXPECT_EQ(seen[1].stage, "media_first_frame_queued");
    EXPECT_EQ(seen[2].stage, "first_tts_rtp_sent");
    for (const auto& event : seen) EXPECT_EQ(event.stream, 1u);
    EXPECT_TRUE(seen[2].on_media_loop) << "the send path reports the first frame sent, on " << seen[2].thread;
    // The number is left open because the session may be carried by any loop of the pool.
    EXPECT_TRUE(std::regex_match(seen[2].thread, std::regex(R"(sip-rtp-\d+)"))) << seen[2].thread;
}

TEST_F(SipMediaSessionTest, HoldSendsIdlePacketsAndKeepsIncomingAudioFromTheHandler) {
    AudioCollector remote;
    session->set_remote_audio_handler(remote.handler(), false);
    start_towards_peer();
    await_stream();
    // Four frames are too few to start playback, so they are still queued when the hold begins.
    session->enqueue_outbound_pcm16(tone_pcm(4 * 320, 300, 5000));
    session->set_held(true);
    EXPECT_TRUE(session->is_held());
    // The call returns how much it removed, so 0 means that the hold had already emptied the
    // queue.
    EXPECT_EQ(session->clear_outbound_ai_audio(), 0u) << "holding cleared the translated speech";

    // Ten frames exceed the reservoir and would start to play if the hold did not prevent it.
    session->enqueue_outbound_pcm16(tone_pcm(10 * 320, 300, 5000));
    peer.drain();
    const auto held = peer.take(10);
    ASSERT_EQ(held.size(), 10u);
    for (const auto& p : held) EXPECT_TRUE(is_idle(p));

    peer.send_rtp(session->local_rtp_port(), 0, 1, 0, 3, Bytes(160, 0xFF));
    const auto s = stats_once_received(1);
    EXPECT_EQ(s.packets_received, 1u);
    EXPECT_EQ(s.bytes_received, 172u);
    // Checked after the packet was counted. Counting follows the handler, so a call to it would
    // have left its chunk by now.
    EXPECT_TRUE(remote.chunks().empty());

    // Nothing was consumed while held: all ten frames play after the hold.
    session->set_held(false);
    std::size_t speech = 0;
    // 30 slots leave ample room for the ten frames; the sum counts the packets that are not idle.
    for (const auto& p : peer.take(30)) speech += !is_idle(p);
    EXPECT_EQ(speech, 10u);
}

TEST_F(SipMediaSessionTest, DtmfDigitsDurationsAndRefusals) {
    auto no_events = make_session();
    // The last argument leaves telephone events out of the answer. This session was not started
    // either, so the message also shows that the negotiation is checked before the running state.
    no_events->configure_remote_sdp(answer_sdp(peer.port(), "0", false));
    EXPECT_EQ(error_message<SipMediaError>([&] { no_events->send_dtmf("1"); }),
              "Remote SDP did not negotiate telephone-event/8000.");
    no_events->close();

    session->configure_remote_sdp(answer_sdp(peer.port()));
    EXPECT_EQ(error_message<SipMediaError>([&] { session->send_dtmf("1"); }), "Media session is not running.");
    session->start(false);
    // Exactly one digit is accepted. Spaces around it are removed first, so " " comes down to
    // nothing and is refused, while " 5 " is accepted further down.
    for (const char* bad : {"E", "55", "", " ", "1 2"}) {
        EXPECT_EQ(error_message<ValueError>([&] { session->send_dtmf(bad); }), "Unsupported DTMF digit.") << bad;
    }

    struct Case {
        std::string digit;
        std::int64_t duration_ms;
        int event;
        int progress;
        int target;
    };
    // The target is the length in 8 kHz units: 80 ms give 640, 20 ms are raised to the same 640,
    // and 5000 ms are cut to 8000, one second. Progress packets are sent for the multiples of 160
    // below the target: 3 for 640, 49 for 8000. For 170 ms the target 1360 is no multiple, so
    // eight packets reach 1280 and the end packets then say 1360.
    for (const Case& c : {Case{" 5 ", 80, 5, 3, 640}, Case{"a", 80, 12, 3, 640}, Case{"#", 20, 11, 3, 640},
                          Case{"*", 170, 10, 8, 1360}, Case{"D", 5000, 15, 49, 8000}}) {
        peer.drain();
        session->send_dtmf(c.digit, c.duration_ms);
        std::vector<TelephoneEvent> events;
        int ends = 0;
        // The end packet is sent three times, so the third one marks the end of the event.
        while (ends < 3) {
            auto p = peer.next();
            ASSERT_TRUE(p) << c.digit;
            // Audio packets sent before the event begins are passed over.
            if (p->packet.payload_type() != 101) continue;
            events.push_back(decode_telephone_event(p->packet.payload()));
            ends += events.back().end;
        }
        ASSERT_EQ(events.size(), std::size_t(c.progress + 3)) << c.digit;
        for (int i = 0; i < c.progress; ++i) {
            EXPECT_EQ(events[i].duration, 160 * (i + 1));
            EXPECT_FALSE(events[i].end);
        }
        for (int i = c.progress; i < c.progress + 3; ++i) {
            EXPECT_EQ(events[i].duration, c.target) << c.digit;
            EXPECT_TRUE(events[i].end);
        }
        EXPECT_EQ(events[0].event, c.event) << c.digit;
    }
}

TEST_F(SipMediaSessionTest, ConcurrentDigitsAreSentOneAfterTheOther) {
    start_towards_peer();
    await_stream();
    peer.drain();
    std::promise<void> go;
    // Both tasks wait on one shared future, so the two digits are requested as nearly together as
    // the scheduler allows.
    auto ready = go.get_future().share();
    auto first = std::async(std::launch::async, [&, ready] {
        ready.wait();
        session->send_dtmf("1");
    });
    auto second = std::async(std::launch::async, [&, ready] {
        ready.wait();
        session->send_dtmf("2");
    });
    go.set_value();
    first.get();
    second.get();
    // The two events need 20 packets together; the other 20 leave room for audio around them.
    const auto packets = peer.take(40, 200ms);

    // Group the event packets by their event; neither may interleave with audio or the other.
    std::map<int, std::vector<std::size_t>> positions;
    std::map<int, std::set<std::uint32_t>> timestamps;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].packet.payload_type() != 101) continue;
        const int event = decode_telephone_event(packets[i].packet.payload()).event;
        positions[event].push_back(i);
        timestamps[event].insert(packets[i].packet.timestamp());
    }
    ASSERT_EQ(positions.size(), 2u);
    for (const auto& [event, where] : positions) {
        ASSERT_EQ(where.size(), 10u) << event;
        // Ten packets whose first and last positions are nine apart leave no gap for an audio
        // packet or the other digit.
        EXPECT_EQ(where.back() - where.front(), 9u) << "event " << event << " was interleaved";
        EXPECT_EQ(timestamps[event].size(), 1u);
    }
    EXPECT_NE(*timestamps[1].begin(), *timestamps[2].begin()) << "two events shared one timestamp";
}

TEST_F(SipMediaSessionTest, CloseDuringAnEventEndsItAtTheNextWait) {
    start_towards_peer();
    await_stream();
    peer.drain();
    auto digit = std::async(std::launch::async, [&] { session->send_dtmf("9", 1000); });
    // Lets about five packets of the event go out, so that the close falls in its middle.
    std::this_thread::sleep_for(100ms);
    session->close();
    ASSERT_EQ(digit.wait_for(5s), std::future_status::ready);
    // A digit cut off by close() returns normally; the caller gets no exception.
    EXPECT_NO_THROW(digit.get());
    int events = 0;
    bool ended = false;
    // The closed session sends nothing more, so this returns what is left once 200 ms pass without
    // a packet.
    for (const auto& p : peer.take(100, 200ms)) {
        if (p.packet.payload_type() != 101) continue;
        ++events;
        ended |= decode_telephone_event(p.packet.payload()).end;
    }
    EXPECT_GT(events, 0);
    // A full second would take 49 progress and 3 end packets, 52 in all.
    EXPECT_LT(events, 52);
    EXPECT_FALSE(ended);
}

// ----------------------------------------------------------------------------------------------
// Local microphone and speaker

TEST_F(SipMediaSessionTest, MicrophoneFramesGoOnTheWireUnlessMutedOrKeptOff) {
    start_towards_peer(true);
    ASSERT_TRUE(device->input);
    EXPECT_TRUE(device->input->started);
    EXPECT_EQ(device->last_format.sample_rate, 16000);
    EXPECT_EQ(device->last_format.channels, 1);
    EXPECT_EQ(device->last_format.frames_per_block, 320u);
    EXPECT_EQ(logs.count("[sip-media] local microphone/speaker opened at 16000 Hz"), 1u);
    await_stream();

    auto speech_packets_after_pushing = [&](int blocks) {
        peer.drain();
        for (int i = 0; i < blocks; ++i) device->input->push_block(tone_pcm(320, 700, 9000, i * 320), 320);
        std::size_t speech = 0;
        // Eight slots more than the blocks pushed, to allow for blocks that are taken a few slots
        // late.
        for (const auto& p : peer.take(blocks + 8)) speech += !is_idle(p);
        return speech;
    };
    EXPECT_EQ(speech_packets_after_pushing(3), 3u);

    // A short block is ignored; an empty one too.
    device->input->push_block(Bytes(100, 1), 320);
    device->input->push_block({}, 0);
    EXPECT_EQ(speech_packets_after_pushing(0), 0u);

    session->set_microphone_muted(true);
    EXPECT_TRUE(session->is_microphone_muted());
    EXPECT_EQ(speech_packets_after_pushing(3), 0u);
    session->set_microphone_muted(false);

    // Without passthrough the handler hears the operator, the phone does not.
    AudioCollector local;
    session->set_local_microphone_handler(local.handler(), false);
    // The return value counts what the phone gets. The same three blocks have to reach the
    // handler, which is checked next.
    EXPECT_EQ(speech_packets_after_pushing(3), 0u);
    ASSERT_TRUE(local.wait_for(3));
    EXPECT_EQ(local.chunks()[0].size(), FRAME);
}

TEST_F(SipMediaSessionTest, MutingEmptiesTheMicrophoneQueueForGood) {
    start_towards_peer(true);
    await_stream();
    // While a digit plays, the send loop takes no frame, so pushed blocks wait in the queue.
    auto queued_then_sent = [&](bool mute) {
        peer.drain();
        // 300 ms are 2400 units, so the event takes 14 progress and 3 end packets, about 340 ms in
        // which no microphone frame is sent.
        auto digit = std::async(std::launch::async, [&] { session->send_dtmf("1", 300); });
        // Gives the other thread time to begin the event; blocks pushed before that would be sent
        // as they arrive.
        std::this_thread::sleep_for(60ms);
        for (int i = 0; i < 5; ++i) device->input->push_block(tone_pcm(320, 700, 9000, i * 320), 320);
        if (mute) {
            session->set_microphone_muted(true);
            // Unmuted while the digit is still playing, so the send loop finds the microphone open
            // again. Frames missing afterwards can only have been removed from the queue by the
            // muting.
            session->set_microphone_muted(false);
        }
        digit.get();
        std::size_t speech = 0;
        // The payload type is checked because an event packet would otherwise count as speech.
        for (const auto& p : peer.take(40)) speech += p.packet.payload_type() == 0 && !is_idle(p);
        peer.drain();
        return speech;
    };
    // The run without muting comes first and shows that the five blocks do wait in the queue,
    // which gives the 0 of the second run its meaning.
    EXPECT_EQ(queued_then_sent(false), 5u);
    EXPECT_EQ(queued_then_sent(true), 0u);
}

TEST_F(SipMediaSessionTest, LocalAudioOpensOnceAndFailsWithTheDeviceError) {
    device->input_failure = "No default audio input device.";
    start_towards_peer(false);
    // Counted with the session already running, so the differences below come from local audio
    // alone.
    const std::size_t threads = thread_count();
    EXPECT_EQ(error_message<SipMediaError>([&] { session->start(true); }),
              "Cannot open local microphone/speaker for SIP call: No default audio input device.");
    EXPECT_TRUE(session->is_running()) << "a running session keeps carrying RTP";
    EXPECT_FALSE(session->is_local_audio_running());

    EXPECT_EQ(thread_count(), threads);

    device->input_failure.reset();
    // Called on a running session, this adds the sound card to the RTP that is already flowing.
    // The earlier failure does not stand in the way.
    session->start(true);
    EXPECT_TRUE(session->is_local_audio_running());
    EXPECT_EQ(thread_count(), threads + 1) << "the speaker's thread, now that the sound card is used";
    session->start(true);
    EXPECT_EQ(device->inputs_opened, 1);
    EXPECT_EQ(thread_count(), threads + 1) << "no second speaker thread";

    // Taken before close(), so that the state of both streams can be examined afterwards.
    auto input = device->input;
    auto output = device->output;
    session->close();
    EXPECT_TRUE(input->stopped && input->closed);
    EXPECT_TRUE(output->stopped && output->closed);
}

TEST_F(SipMediaSessionTest, FailedDeviceAtFirstStartLeavesTheSessionStopped) {
    // The output fails while the input works, so the session gets halfway and has to undo the
    // first step.
    device->output_failure = "Device unavailable";
    session->configure_remote_sdp(answer_sdp(peer.port()));
    const std::size_t threads = thread_count();
    EXPECT_EQ(error_message<SipMediaError>([&] { session->start(true); }),
              "Cannot open local microphone/speaker for SIP call: Device unavailable");
    EXPECT_FALSE(session->is_running());
    EXPECT_EQ(thread_count(), threads);
    ASSERT_TRUE(device->input);
    EXPECT_TRUE(device->input->closed) << "the stream already made is closed again";
    device->output_failure.reset();
    // A start that failed does not close the session: it can be started again without configuring
    // the remote side a second time.
    session->start(false);
    EXPECT_TRUE(peer.next(2000ms).has_value());
}

TEST_F(SipMediaSessionTest, SpeakerHasOneWriterAtATime) {
    // Makes each write last long enough for two writers to overlap if nothing kept them apart.
    device->write_duration = 2ms;
    start_towards_peer(true);  // remote audio passes through to the speaker by default
    const int to = session->local_rtp_port();
    for (std::uint16_t i = 0; i < 40; ++i) {
        peer.send_rtp(to, 0, i, i * 160u, 4, Bytes(160, 0xFF));
        // The second source of speaker audio, on the test thread, while the session's loop passes
        // on the packet sent just before.
        session->play_local_pcm16(Bytes(FRAME, 0));
        std::this_thread::sleep_for(1ms);
    }
    // 40 rounds with one frame from the phone and one from the test make 80 frames; waiting for
    // them all shows that neither source was dropped.
    ASSERT_TRUE(device->output->wait_for_bytes(80 * FRAME, 5000ms));
    EXPECT_EQ(device->output->max_concurrent_writers.load(), 1);
}

TEST_F(SipMediaSessionTest, LocalPlaybackJoinsChunksIntoFrames) {
    // Not started: nothing takes frames from the queue.
    EXPECT_EQ(session->enqueue_local_playback_pcm16(Bytes(300, 1)), 0u);
    EXPECT_EQ(session->enqueue_local_playback_pcm16(Bytes(300, 1)), 0u);
    // 300 + 300 + 100 = 700 bytes: one whole frame of 640, with 60 bytes left over for the next
    // call.
    EXPECT_EQ(session->enqueue_local_playback_pcm16(Bytes(100, 1)), 1u);
    // The 60 bytes left over become a frame of their own; the second call finds nothing left and
    // returns 0.
    EXPECT_EQ(session->finalize_local_playback_audio(), 1);
    EXPECT_EQ(session->finalize_local_playback_audio(), 0);
    // 650 bytes give one frame and leave 10 bytes, the partial one counted below.
    EXPECT_EQ(session->enqueue_local_playback_pcm16(Bytes(FRAME + 10, 1)), 1u);
    EXPECT_EQ(session->clear_local_playback_audio(), 4u) << "three frames and a partial one";
    EXPECT_EQ(error_message<ValueError>([&] { session->enqueue_local_playback_pcm16(Bytes(3, 0)); }),
              "PCM16 data is not sample-aligned.");
    // 641 bytes are a whole frame and one byte; the odd length is refused for the call's direction
    // as well.
    EXPECT_EQ(error_message<ValueError>([&] { session->enqueue_outbound_pcm16(Bytes(641, 0)); }),
              "PCM16 data is not sample-aligned.");
    EXPECT_EQ(session->enqueue_outbound_pcm16({}), 0u);
    EXPECT_FALSE(session->play_local_pcm16(Bytes(10, 0)));

    // Without local audio, queued frames are taken and discarded.
    start_towards_peer(false);
    session->enqueue_local_playback_pcm16(Bytes(5 * FRAME, 0));
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    std::size_t left = 5;
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        left = session->clear_local_playback_audio();
    }
    EXPECT_EQ(left, 0u);
}

TEST_F(SipMediaSessionTest, HeadlessMachineReportsTheMissingDeviceAndStillCarriesRtp) {
    // The real PortAudio device: on a machine without a sound card the session says so and
    // goes on without local audio.
    SipMediaSession::BindOptions bind;
    bind.bind_host = "127.0.0.1";
    // No options are passed, so the session uses its default audio device and not the fixture's
    // fake one.
    auto real = SipMediaSession::bind(bind);
    real->configure_remote_sdp(answer_sdp(peer.port()));
    bool opened = false;
    try {
        real->start(true);
        opened = true;
    } catch (const SipMediaError& e) {
        // Only the beginning is compared, because the rest of the text comes from the device and
        // differs between machines.
        EXPECT_EQ(std::string(e.what()).rfind("Cannot open local microphone/speaker for SIP call: ", 0), 0u) << e.what();
        EXPECT_FALSE(real->is_running());
        real->start(false);
    }
    // Holds on both paths: local audio runs exactly when the first start succeeded.
    EXPECT_EQ(real->is_local_audio_running(), opened);
    peer.drain();
    EXPECT_EQ(peer.take(3).size(), 3u);
    real->close();
    // Skipped after the checks have run, so a machine with a sound card still tests the RTP part
    // but does not report the missing-device case as passed.
    if (opened) GTEST_SKIP() << "this machine has a sound device";
}
