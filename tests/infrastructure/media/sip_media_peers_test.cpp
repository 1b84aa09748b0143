// The media session against real RTP peers on 127.0.0.1: SIPp's RTP echo, and baresip answering a
// call that SIPp places with the session's RTP port in its offer (the session itself speaks no SIP).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/media/pcm16.hpp"
#include "infrastructure/media/sip_media_session.hpp"
#include "tests/support/baresip_events.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_audio_device.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_udp.hpp"
#include "tests/support/peer_requirement.hpp"
#include "tests/support/rtp_test_peer.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;
using namespace std::chrono_literals;
using namespace quorvel::testing;

namespace {

// Everything the remote audio handler was given, as one 16 kHz signal.
class Recording {
public:
    // The returned function keeps a plain pointer to this Recording, which must therefore outlive
    // the last call. Both tests close the session while the Recording still exists.
    SipMediaSession::AudioHandler handler() {
        return [this](ByteView pcm) {
            auto s = pcm16::to_samples(pcm);
            // Taken after the conversion, so the test thread polling samples() or silent_chunks()
            // is held up only for the append.
            std::lock_guard lock(mutex_);
            samples_.insert(samples_.end(), s.begin(), s.end());
            ++chunks_;
            // 640 bytes are 320 samples of 16 bits, 20 ms at 16 kHz. The size check also keeps an
            // empty chunk from counting, since all_of is true for an empty range.
            if (pcm.size() == 640 && std::all_of(pcm.begin(), pcm.end(), [](std::uint8_t b) { return b == 0; })) {
                ++silent_chunks_;
            }
        };
    }
    // Returns a copy made under the lock, so the caller can measure it while more audio arrives.
    std::vector<std::int16_t> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    std::size_t silent_chunks() const {
        std::lock_guard lock(mutex_);
        return silent_chunks_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::int16_t> samples_;
    std::size_t chunks_ = 0;
    std::size_t silent_chunks_ = 0;
};

// One second gives 16000 samples, or 32000 bytes. The cast does not clamp, so the amplitude must
// stay within 16 bits.
Bytes tone(double seconds, double frequency, double amplitude) {
    std::vector<std::int16_t> s(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * frequency * double(i) / 16000.0));
    }
    return pcm16::from_samples(s);
}

// Frequency and peak of the loud part of a signal: zero crossings over the samples whose
// neighbourhood is above a quarter of the peak.
struct ToneFigures {
    double frequency = 0;
    int peak = 0;
    // Length of the part that was measured, after both edges are cut off, so about 40 ms less than
    // the loud part.
    double seconds = 0;
};

// Finds the peak, then the span from the first to the last loud window, then counts sign changes
// inside it. Silence or an empty signal returns with frequency and seconds at 0. The tone has to
// last longer than two windows, 40 ms, for anything to remain after the edges are cut.
ToneFigures measure(const std::vector<std::int16_t>& s, int rate) {
    ToneFigures f;
    // Widened to int first, because the absolute value of -32768 does not fit in 16 bits.
    for (auto v : s) f.peak = std::max(f.peak, std::abs(int(v)));
    if (f.peak == 0) return f;
    // 20 ms: 320 samples at 16 kHz, 160 at 8 kHz.
    const std::size_t window = rate / 50;
    // Starting values that mean nothing found: first lies behind last until a loud window turns
    // up.
    std::size_t first = s.size(), last = 0;
    for (std::size_t i = 0; i + window <= s.size(); i += window) {
        int m = 0;
        for (std::size_t k = i; k < i + window; ++k) m = std::max(m, std::abs(int(s[k])));
        // With a peak of 8000 a window is loud above 2000. Quiet windows between two loud ones
        // stay in the span, so a gap in the tone would lower the measured frequency.
        if (m > f.peak / 4) {
            first = std::min(first, i);
            last = i + window;
        }
    }
    // Reached when the peak lies in the remainder after the last full window, or the signal is
    // shorter than one window.
    if (first >= last) return f;
    // Leave out the edges, where fades and filters ring.
    first += window;
    last -= window;
    int crossings = 0;
    // Zero counts as positive, so a sample exactly on zero does not add an extra crossing.
    for (std::size_t i = first + 1; i < last; ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
    f.seconds = double(last - first) / rate;
    // A sine crosses zero twice per period. 440 Hz over 0.96 s makes about 845 crossings, and 845
    // / 2 / 0.96 is 440.1. One crossing more or less shifts the result by about 0.5 Hz, well
    // inside the tolerances used below.
    f.frequency = crossings / 2.0 / f.seconds;
    return f;
}

// A file that does not exist yet reads as an empty string, so a test can poll for a log before its
// writer has created it.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The samples of a 16-bit mono PCM WAV file.
std::vector<std::int16_t> read_wav(const std::filesystem::path& p, int& rate) {
    const std::string d = read_file(p);
    std::vector<std::int16_t> out;
    // The RIFF header takes 12 bytes and the first chunk follows it. On a return here rate keeps
    // the caller's value.
    if (d.size() < 12 || d.compare(0, 4, "RIFF") != 0) return out;
    std::size_t pos = 12;
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        // memcpy because a chunk may start at an address not aligned for 32 bits. WAV numbers are
        // little-endian and are taken over as they stand, so this expects a little-endian host.
        std::memcpy(&v, d.data() + at, 4);
        return v;
    };
    while (pos + 8 <= d.size()) {
        const std::string id = d.substr(pos, 4);
        std::size_t size = u32(pos + 4);
        // The chunk body starts at pos + 8 and holds two 16-bit fields, format and channels,
        // before the sample rate. It has to come ahead of the data chunk, which ends the search.
        if (id == "fmt ") rate = static_cast<int>(u32(pos + 12));
        if (id == "data") {
            // A recorder stopped without fixing up its header leaves the size at 0.
            if (size == 0 || pos + 8 + size > d.size()) size = d.size() - pos - 8;
            // Rounds down, so an odd last byte is dropped.
            out.resize(size / 2);
            std::memcpy(out.data(), d.data() + pos + 8, out.size() * 2);
            return out;
        }
        // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
        pos += 8 + size + (size & 1);
    }
    return out;
}

std::size_t occurrences(const std::string& haystack, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
}

// The fake device takes the place of sound hardware. No port is asked for here; the tests read the
// bound one from local_rtp_port().
std::unique_ptr<SipMediaSession> loopback_session() {
    SipMediaSession::BindOptions bind;
    bind.bind_host = "127.0.0.1";
    SipMediaSession::Options options;
    options.audio_device = std::make_shared<FakeAudioDevice>();
    return SipMediaSession::bind(bind, options);
}

}  // namespace

// SIPp sends the session's own RTP back, so what is heard has been through G.711 encoding and
// decoding and both changes of sample rate. No SIP call is placed: the uas scenario only keeps
// SIPp running.
TEST(SipMediaPeers, SippEchoReturnsSilenceAndSpeechThroughG711) {
    const std::string sipp = find_program("sipp");
    QUORVEL_REQUIRE_PEER(!sipp.empty(), "sipp");
    TempDir dir;
    LogCapture logs;
    // SIPp echoes audio on the media port and video two above it.
    const int media_port = free_udp_port_block(4);
    const int sip_port = free_udp_port_block(1, false);
    ChildProcess echo({sipp, "-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(sip_port), "-mi", "127.0.0.1",
                       "-mp", std::to_string(media_port), "-rtp_echo", "-nostdin"},
                      dir / "sipp.log");
    {
        // A started process may not have its socket open yet, and a datagram sent too early is
        // lost. The probe therefore sends again on each try until one comes back. 0xFF is silence
        // in mu-law, and 160 bytes are 20 ms.
        RtpTestPeer probe;
        ASSERT_TRUE(eventually(
            [&] {
                probe.send_rtp(media_port, 0, 0, 0, 1, Bytes(160, 0xFF));
                return probe.next(100ms).has_value();
            },
            10s))
            << echo.log();
    }

    auto session = loopback_session();
    Recording heard;
    session->set_remote_audio_handler(heard.handler(), false);
    session->configure_remote_sdp(answer_sdp(media_port, "0"));
    session->start(false);
    // Also shows that the round trip works before the tone is queued, so its beginning is not
    // lost.
    ASSERT_TRUE(eventually([&] { return heard.silent_chunks() >= 5; }, 5s))
        << "idle packets come back as 640 zero bytes";

    session->enqueue_outbound_pcm16(tone(1.0, 440, 8000));
    session->finalize_outbound_ai_audio();
    // 32000 samples are 2 s of sound, silence included, twice the length of the tone.
    ASSERT_TRUE(eventually([&] { return heard.samples().size() > 16000 * 2; }, 10s));
    // Leaves time for packets still on their way.
    std::this_thread::sleep_for(300ms);
    session->close();

    const auto figures = measure(heard.samples(), 16000);
    EXPECT_NEAR(figures.frequency, 440, 5);
    EXPECT_NEAR(figures.peak, 8000, 800);
    // Cutting the edges brings a full tone to about 0.96 s, which the tolerance allows for.
    EXPECT_NEAR(figures.seconds, 1.0, 0.1);
    const auto s = session->stats();
    EXPECT_EQ(s.invalid_packets, 0u);
    // More than 2 s at 50 packets a second would be over 100, so 60 is a loose lower bound.
    EXPECT_GT(s.packets_received, 60u);
    EXPECT_EQ(logs.count("[sip-media] symmetric RTP source 127.0.0.1:" + std::to_string(media_port)), 1u);
}

// baresip needs a SIP call before it exchanges RTP. SIPp places that call and offers the session's
// RTP port; baresip answers, plays a 1 kHz WAV to the session and records what it receives.
TEST(SipMediaPeers, BaresipHearsTheSessionAndTheSessionHearsBaresip) {
    const std::string sipp = find_program("sipp");
    const std::string baresip = find_program("baresip");
    const std::string sox = find_program("sox");
    QUORVEL_REQUIRE_PEER(!sipp.empty() && !baresip.empty() && !sox.empty(), "sipp, baresip or sox");
    TempDir dir;
    LogCapture logs;
    std::filesystem::create_directories(dir / "rec");

    const int ua_port = free_udp_port_block(1, false);
    const int sipp_port = free_udp_port_block(1, false);
    // Twenty ports, matching the range from rtp_ports to rtp_ports + 19 in the config below.
    const int rtp_ports = free_udp_port_block(20);
    const int control_port = free_udp_and_tcp_port();
    {
        // 60 s of prompt outlasts the call, which SIPp ends after a pause of 3.5 s. Volume 0.5
        // sets the peak that is checked at the end.
        ChildProcess make_wav({sox, "-n", "-r", "8000", "-c", "1", "-b", "16", (dir / "prompt.wav").string(), "synth",
                               "60", "sine", "1000", "vol", "0.5"},
                              dir / "sox.log");
        // sox must have finished writing before baresip opens the prompt.
        ASSERT_TRUE(eventually([&] { return !make_wav.running(); }, 20s));
    }
    // The stream is a temporary, so the file is closed at the end of this statement, before
    // baresip starts. The sndfile module records the call into the snd_path directory, at the 8000
    // Hz set here for playback.
    std::ofstream(dir / "config") << "poll_method epoll\nnet_interface 127.0.0.1\nsip_listen 127.0.0.1:" << ua_port
                                   << "\naudio_player aubridge,nil\naudio_source aufile," << (dir / "prompt.wav").string()
                                   << "\naudio_alert aubridge,nil\nausrc_srate 8000\nauplay_srate 8000\n"
                                      "ausrc_channels 1\nauplay_channels 1\naudio_buffer 20-160\nrtp_ports "
                                   << rtp_ports << "-" << rtp_ports + 19
                                   << "\nrtcp_mux no\njitter_buffer_delay 5-10\nmodule_path /usr/lib/baresip/modules\n"
                                      "module g711.so\nmodule sndfile.so\nmodule aubridge.so\nmodule aufile.so\n"
                                      "module_tmp uuid.so\nmodule_tmp account.so\nmodule_app menu.so\n"
                                      "module_app ctrl_tcp.so\nctrl_tcp_listen 127.0.0.1:"
                                   << control_port << "\nsnd_path " << (dir / "rec").string() << "\n";
    // PCMU is the only codec and media encryption is empty, so the call settles on plain RTP with
    // payload type 0. It answers by itself and does not register anywhere.
    std::ofstream(dir / "accounts") << "<sip:gw@127.0.0.1:" << ua_port
                                     << ">;regint=0;answermode=auto;audio_codecs=PCMU;medianat=;mediaenc=\n";
    std::ofstream(dir / "contacts");

    // Bound before the scenario is written, because its port goes into the m=audio line of the
    // offer.
    auto session = loopback_session();
    const std::string target = "gw@127.0.0.1:" + std::to_string(ua_port);
    // Ends without a line end so that ACK and BYE can append [peer_tag_param] to the To header;
    // the INVITE has no peer tag yet and adds only the newline.
    const std::string headers =
        "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        "      From: <sip:tester@[local_ip]:[local_port]>;tag=[pid]T[call_number]\n"
        "      To: <sip:" + target + ">";
    const std::string common =
        "      Call-ID: [call_id]\n      Contact: <sip:tester@[local_ip]:[local_port]>\n      Max-Forwards: 70\n";
    // Offer, answer, ACK, a pause of 3.5 s, BYE. The action on the 200 picks baresip's RTP port
    // out of the answer and logs it, which is how the test learns it. The pause has to cover the
    // tone, the wait after it and the digit. The Reference element is there because SIPp objects
    // to a variable that is assigned but not used, here the whole match in all.
    std::ofstream(dir / "call.xml")
        << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"media call\">\n"
        << "  <send retrans=\"500\"><![CDATA[\n\n      INVITE sip:" << target << " SIP/2.0\n" << headers << "\n"
        << common << "      CSeq: 1 INVITE\n      Content-Type: application/sdp\n      Content-Length: [len]\n\n"
        << "      v=0\n      o=- 1 1 IN IP4 127.0.0.1\n      s=-\n      c=IN IP4 127.0.0.1\n      t=0 0\n"
        << "      m=audio " << session->local_rtp_port() << " RTP/AVP 0 101\n      a=rtpmap:0 PCMU/8000\n"
        << "      a=rtpmap:101 telephone-event/8000\n      a=fmtp:101 0-15\n      a=sendrecv\n\n    ]]></send>\n"
        << "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"180\" optional=\"true\"/>\n"
        << "  <recv response=\"183\" optional=\"true\"/>\n  <recv response=\"200\" rtd=\"true\"><action>\n"
        << "    <ereg regexp=\"m=audio ([0-9]+)\" search_in=\"body\" check_it=\"true\" assign_to=\"all,mport\"/>\n"
        << "    <log message=\"MEDIAPORT [$mport]\"/>\n  </action></recv>\n"
        << "  <send><![CDATA[\n\n      ACK sip:" << target << " SIP/2.0\n" << headers << "[peer_tag_param]\n"
        << common << "      CSeq: 1 ACK\n      Content-Length: 0\n\n    ]]></send>\n"
        << "  <pause milliseconds=\"3500\"/>\n"
        << "  <send retrans=\"500\"><![CDATA[\n\n      BYE sip:" << target << " SIP/2.0\n" << headers
        << "[peer_tag_param]\n" << common << "      CSeq: 2 BYE\n      Content-Length: 0\n\n    ]]></send>\n"
        << "  <recv response=\"200\" crlf=\"true\"/>\n  <Reference variables=\"all\"/>\n</scenario>\n";

    ChildProcess ua({baresip, "-f", dir.path().string()}, dir / "baresip.log");
    ASSERT_TRUE(eventually([&] { return ua.log().find("baresip is ready.") != std::string::npos; }, 10s)) << ua.log();
    // Connected before the call is placed, so that no event of the call is missed.
    BaresipEventReader events(control_port);
    ASSERT_TRUE(eventually([&] { return events.connected(); }, 5s));

    // With -m 1 SIPp exits after one call, which the test later uses as the sign that the call is
    // over.
    ChildProcess caller({sipp, "-sf", (dir / "call.xml").string(), "-i", "127.0.0.1", "-p", std::to_string(sipp_port),
                         "127.0.0.1:" + std::to_string(ua_port), "-m", "1", "-nostdin", "-trace_logs", "-log_file",
                         (dir / "sipp_logs.log").string()},
                        dir / "sipp.log");
    std::smatch m;
    // Declared outside the lambda because m points into this string; it must stay unchanged until
    // the port has been read from m.
    std::string sipp_logs;
    const std::regex media_port_line("MEDIAPORT ([0-9]+)");
    ASSERT_TRUE(eventually(
        [&] {
            sipp_logs = read_file(dir / "sipp_logs.log");
            return std::regex_search(sipp_logs, m, media_port_line);
        },
        10s))
        << caller.log() << ua.log();
    const int baresip_rtp = std::stoi(m[1].str());

    Recording heard;
    session->set_remote_audio_handler(heard.handler(), false);
    session->configure_remote_sdp(answer_sdp(baresip_rtp, "0"));
    session->start(false);
    session->enqueue_outbound_pcm16(tone(1.5, 440, 8000));
    session->finalize_outbound_ai_audio();
    // 1.5 s of tone and 0.3 s to spare, so the digit comes after the tone and not on top of it.
    std::this_thread::sleep_for(1800ms);
    session->send_dtmf("7");

    ASSERT_TRUE(eventually([&] { return !caller.running(); }, 15s)) << "the call did not end";
    session->close();
    ASSERT_TRUE(eventually([&] { return ua.log().find("terminated") != std::string::npos; }, 5s)) << ua.log();
    // Stopped before the recording is read, so that nothing is still being written to it.
    ua.stop();

    // What baresip decoded from the session's RTP: the 440 Hz tone, 1.5 s of it.
    std::filesystem::path decoded;
    for (const auto& e : std::filesystem::directory_iterator(dir / "rec")) {
        // baresip chooses the file name; the -dec.wav file holds the audio it decoded, that is,
        // the received side.
        if (e.path().string().find("-dec.wav") != std::string::npos) decoded = e.path();
    }
    ASSERT_FALSE(decoded.empty()) << ua.log();
    // Stays 0 if no format chunk is found, so the check below fails instead of measuring at a
    // wrong rate.
    int rate = 0;
    const auto received = read_wav(decoded, rate);
    ASSERT_EQ(rate, 8000);
    const auto at_baresip = measure(received, rate);
    EXPECT_NEAR(at_baresip.frequency, 440, 5);
    EXPECT_NEAR(at_baresip.peak, 8000, 1000);
    EXPECT_NEAR(at_baresip.seconds, 1.5, 0.15);
    // One digit: the three end packets of the event end it once, they do not repeat it.
    const std::string seen = events.text();
    EXPECT_EQ(occurrences(seen, "\"type\":\"CALL_DTMF_START\""), 1u) << seen;
    // [^}]* keeps the match within one JSON object, so the 7 has to belong to the start event
    // itself.
    EXPECT_TRUE(std::regex_search(seen, std::regex("CALL_DTMF_START[^}]*\"param\":\"7\""))) << seen;
    EXPECT_EQ(occurrences(seen, "\"type\":\"CALL_DTMF_END\""), 1u) << seen;

    // What the session heard from baresip: its 1 kHz prompt at half scale, now at 16 kHz.
    const auto at_session = measure(heard.samples(), 16000);
    EXPECT_NEAR(at_session.frequency, 1000, 10);
    // Half of full scale is 32768 / 2 = 16384, with about 10 percent either way. The length is not
    // checked, because the prompt plays for as long as the call lasts.
    EXPECT_NEAR(at_session.peak, 16384, 1600);
    EXPECT_EQ(logs.count("[sip-media] symmetric RTP source 127.0.0.1:" + std::to_string(baresip_rtp)), 1u);
}
