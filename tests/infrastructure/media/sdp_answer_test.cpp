/*
 * Checks how parse_remote_sdp turns the text of an SDP answer into a SipRemoteMedia, and which
 * texts it refuses. Two small builders assemble the SDP, table rows feed it to the parser, and the
 * result is compared field by field or, for a refusal, by its full message. Rewording a message in
 * the parser or in the records therefore means changing the expected text here too. The last test
 * calls the constructors of SipAudioCodec and SipRemoteMedia directly, because their own range
 * checks also apply to values taken from SDP.
 */
#include <gtest/gtest.h>

#include <functional>

#include "infrastructure/media/sdp_answer.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;
using quorvel::testing::error_message;

namespace {

// Puts eol after every part, the last one included, so the text always ends with a line end.
std::string lines(std::initializer_list<const char*> parts, const char* eol = "\r\n") {
    std::string out;
    for (const char* p : parts) out += std::string(p) + eol;
    return out;
}

// Holds no c= line on purpose: each case puts its connection at session level, under a media
// section, or nowhere.
const char* const SESSION_HEAD[] = {"v=0", "o=- 1 1 IN IP4 192.0.2.10", "s=-"};

// Uses the same eol for the head and the body, so one text never mixes CRLF and LF.
std::string answer(std::initializer_list<const char*> body, const char* eol = "\r\n") {
    std::string out;
    for (const char* p : SESSION_HEAD) out += std::string(p) + eol;
    return out + lines(body, eol);
}

}  // namespace

TEST(SdpAnswer, NegotiatesTheAnswerersFirstG711AndTelephoneEvents) {
    struct Case {
        const char* name;
        std::string sdp;
        std::string host;
        int port;
        const char* codec;
        int pt;
        // nullopt means that no payload type was mapped to telephone-event at 8000 Hz. The list "8
        // 101" without an rtpmap for 101 expects nullopt: the number alone does not make it an
        // event type.
        std::optional<std::int64_t> events;
    };
    // The order in the m=audio line decides, not the order of the rtpmap lines. "8 0 101" gives
    // PCMA because 8 comes first, "18 0" skips G729 and lands on PCMU, and "96 97" with 96 mapped
    // to events gives PCMU on 97 with events on 96. Where something is stated twice the later one
    // counts: the second audio section moves the port from 4000 to 5000, and the second rtpmap for
    // 96 turns G722 into PCMA.
    const Case cases[] = {
        {"PCMA preferred with events",
         answer({"c=IN IP4 203.0.113.5", "t=0 0", "m=audio 40000 RTP/AVP 8 0 101", "a=rtpmap:8 PCMA/8000",
                 "a=rtpmap:0 PCMU/8000", "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-16", "a=ptime:20"}),
         "203.0.113.5", 40000, "PCMA", 8, 101},
        {"static PCMU without rtpmap", answer({"c=IN IP4 203.0.113.5", "m=audio 4000 RTP/AVP 0"}), "203.0.113.5", 4000,
         "PCMU", 0, std::nullopt},
        {"static PCMA without rtpmap", answer({"c=IN IP4 203.0.113.5", "m=audio 4000 RTP/AVP 8 101"}), "203.0.113.5",
         4000, "PCMA", 8, std::nullopt},
        {"G729 passed over",
         answer({"c=IN IP4 203.0.113.5", "m=audio 4000 RTP/AVP 18 0", "a=rtpmap:18 G729/8000"}), "203.0.113.5", 4000,
         "PCMU", 0, std::nullopt},
        {"dynamic PCMU, lower-case name, events first",
         answer({"c=IN IP4 203.0.113.5", "m=audio 4000 RTP/AVP 96 97", "a=rtpmap:96 telephone-event/8000",
                 "a=rtpmap:97 pcmu/8000/1"}),
         "203.0.113.5", 4000, "PCMU", 97, 96},
        {"telephone-event at 16000 is not ours",
         answer({"c=IN IP4 203.0.113.5", "m=audio 4000 RTP/AVP 0 100 101", "a=rtpmap:100 telephone-event/16000",
                 "a=rtpmap:101 telephone-event/8000"}),
         "203.0.113.5", 4000, "PCMU", 0, 101},
        {"audio connection wins over session connection",
         answer({"c=IN IP4 198.51.100.1", "m=audio 4000 RTP/AVP 0", "c=IN IP4 203.0.113.9"}), "203.0.113.9", 4000,
         "PCMU", 0, std::nullopt},
        {"connection only at media level", answer({"m=audio 4000 RTP/AVP 0", "c=in ip4 203.0.113.9"}), "203.0.113.9",
         4000, "PCMU", 0, std::nullopt},
        {"second audio section's port and payload types",
         answer({"c=IN IP4 203.0.113.5", "m=audio 4000 RTP/AVP 0", "a=rtpmap:8 PCMA/8000", "m=audio 5000 RTP/AVP 8"}),
         "203.0.113.5", 5000, "PCMA", 8, std::nullopt},
        {"rtpmap outside audio is ignored",
         answer({"c=IN IP4 203.0.113.5", "m=video 6000 RTP/AVP 97", "a=rtpmap:0 G729/8000", "m=audio 4000 RTP/AVP 0"}),
         "203.0.113.5", 4000, "PCMU", 0, std::nullopt},
        {"later rtpmap for a payload type wins",
         answer({"c=IN IP4 203.0.113.5", "m=audio 4000 RTP/AVP 96", "a=rtpmap:96 G722/8000", "a=rtpmap:96 PCMA/8000"}),
         "203.0.113.5", 4000, "PCMA", 96, std::nullopt},
        {"unparsable payload types and rtpmap lines are skipped",
         answer({"c=IN IP4 203.0.113.5", "m=audio 4000 RTP/AVP x 96 0", "a=rtpmap:96", "a=rtpmap:x PCMA/8000",
                 "a=rtpmap:96 PCMA/eight"}),
         "203.0.113.5", 4000, "PCMU", 0, std::nullopt},
        {"bare LF line ends",
         answer({"c=IN IP4 203.0.113.5", "m=audio 40000 RTP/AVP 8 101", "a=rtpmap:101 telephone-event/8000"}, "\n"),
         "203.0.113.5", 40000, "PCMA", 8, 101},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure, since all rows share the same expectations.
        SCOPED_TRACE(c.name);
        const SipRemoteMedia media = parse_remote_sdp(c.sdp);
        EXPECT_EQ(media.host(), c.host);
        EXPECT_EQ(media.port(), c.port);
        EXPECT_EQ(media.codec().name(), c.codec);
        EXPECT_EQ(media.codec().payload_type(), c.pt);
        // Rate and channels are not in the table because an accepted codec is 8000 Hz mono in
        // every row, whether that comes from a static payload type, from "/8000" or from
        // "/8000/1".
        EXPECT_EQ(media.codec().sample_rate(), 8000);
        EXPECT_EQ(media.codec().channels(), 1);
        EXPECT_EQ(media.telephone_event_payload_type(), c.events);
    }
}

TEST(SdpAnswer, CrLfAndLfGiveTheSameResult) {
    // One list feeds both calls, so the line ends are the only difference. The address and the
    // payload types stand last on their lines, where a leftover carriage return would stick to
    // them.
    const std::initializer_list<const char*> body = {"c=IN IP4 203.0.113.5", "m=audio 4000 RTP/AVP 8 0 101",
                                                     "a=rtpmap:101 telephone-event/8000"};
    EXPECT_EQ(parse_remote_sdp(answer(body, "\r\n")), parse_remote_sdp(answer(body, "\n")));
}

TEST(SdpAnswer, SessionConnectionIsTheFirstOutsideAudio) {
    // A connection line after a non-audio section and before any audio section counts only when
    // no session-level one came first.
    EXPECT_EQ(parse_remote_sdp(answer({"m=video 6000 RTP/AVP 97", "c=IN IP4 198.51.100.7", "m=audio 4000 RTP/AVP 0"}))
                  .host(),
              "198.51.100.7");
    EXPECT_EQ(parse_remote_sdp(answer({"c=IN IP4 198.51.100.1", "m=video 6000 RTP/AVP 97", "c=IN IP4 198.51.100.7",
                                       "m=audio 4000 RTP/AVP 0"}))
                  .host(),
              "198.51.100.1");
}

TEST(SdpAnswer, RefusesUnusableAnswers) {
    struct Case {
        const char* name;
        // nullopt stands for a response without any SDP, kept apart from an empty string; both
        // must give the same message.
        std::optional<std::string> sdp;
        std::string message;
    };
    // The rows sit just past a limit or lack one thing. Port 0 is how SDP rejects a stream, and
    // 65536 is one above the highest port; both give the same message as having no audio section.
    // "4000/2" is refused as a malformed number, so its message quotes the token. An rtpmap that
    // gives payload type 0 to G729 overrides its static meaning, which leaves no G.711 to choose.
    const Case cases[] = {
        {"null", std::nullopt, "Successful SIP response does not contain remote SDP."},
        {"empty", std::string(), "Successful SIP response does not contain remote SDP."},
        {"blanks", std::string(" \r\n\t "), "Successful SIP response does not contain remote SDP."},
        {"IPv6 only", answer({"c=IN IP6 2001:db8::1", "m=audio 4000 RTP/AVP 0"}),
         "Remote SDP does not contain an IPv4 connection address."},
        {"no connection", answer({"m=audio 4000 RTP/AVP 0"}), "Remote SDP does not contain an IPv4 connection address."},
        {"rejected stream", answer({"c=IN IP4 203.0.113.5", "m=audio 0 RTP/AVP 0"}),
         "Remote SDP does not contain a valid audio RTP port."},
        {"port too high", answer({"c=IN IP4 203.0.113.5", "m=audio 65536 RTP/AVP 0"}),
         "Remote SDP does not contain a valid audio RTP port."},
        {"no audio section", answer({"c=IN IP4 203.0.113.5", "m=video 6000 RTP/AVP 97"}),
         "Remote SDP does not contain a valid audio RTP port."},
        {"port count", answer({"c=IN IP4 203.0.113.5", "m=audio 4000/2 RTP/AVP 0"}), "Invalid SDP RTP port: '4000/2'."},
        {"short media line", answer({"c=IN IP4 203.0.113.5", "m=audio 4000 RTP/AVP"}),
         "Invalid SDP audio media line: 'm=audio 4000 RTP/AVP'."},
        {"PCMU at 16 kHz", answer({"c=IN IP4 203.0.113.5", "m=audio 4000 RTP/AVP 96", "a=rtpmap:96 PCMU/16000"}),
         "Remote SDP does not offer supported G.711 PCMU/PCMA audio."},
        {"only telephone events", answer({"c=IN IP4 203.0.113.5", "m=audio 4000 RTP/AVP 101",
                                          "a=rtpmap:101 telephone-event/8000"}),
         "Remote SDP does not offer supported G.711 PCMU/PCMA audio."},
        {"static type remapped", answer({"c=IN IP4 203.0.113.5", "m=audio 4000 RTP/AVP 0", "a=rtpmap:0 G729/8000"}),
         "Remote SDP does not offer supported G.711 PCMU/PCMA audio."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_message<SipMediaError>([&] {
                      // Hands over nullopt itself for the missing case, so the parser sees an
                      // absent value and not an empty view.
                      if (c.sdp) {
                          parse_remote_sdp(std::string_view(*c.sdp));
                      } else {
                          parse_remote_sdp(std::nullopt);
                      }
                  }),
                  c.message);
    }
    // A G.711 mapping on a payload type outside RTP's 7 bits is the codec's own refusal.
    EXPECT_EQ(error_message<ValueError>([] {
                  // 200 parses as a number and has a PCMA mapping, so it is chosen and only fails
                  // when the codec is built. A token such as x in the first table is skipped long
                  // before that.
                  parse_remote_sdp(answer({"c=IN IP4 203.0.113.5", "m=audio 4000 RTP/AVP 200", "a=rtpmap:200 PCMA/8000"}));
              }),
              "payload_type must be between 0 and 127.");
}

TEST(SipRemoteMedia, RecordsValidateTheirFields) {
    // The name is trimmed and upper-cased before it is checked, which is what lets "pcmu" in an
    // rtpmap match.
    EXPECT_EQ(SipAudioCodec(" pcma ", 8).name(), "PCMA");
    EXPECT_EQ(SipAudioCodec("PCMU", 0).law(), g711::Law::mu_law);
    EXPECT_EQ(SipAudioCodec("PCMA", 8).law(), g711::Law::a_law);
    // 9 is within range, so only the name can be the reason for this refusal.
    EXPECT_EQ(error_message<ValueError>([] { SipAudioCodec("G722", 9); }), "Only PCMU and PCMA are supported.");
    // 128 and -1 are the nearest values outside 0 to 127.
    EXPECT_EQ(error_message<ValueError>([] { SipAudioCodec("PCMU", 128); }), "payload_type must be between 0 and 127.");
    EXPECT_EQ(error_message<ValueError>([] { SipAudioCodec("PCMU", -1); }), "payload_type must be between 0 and 127.");

    const SipAudioCodec pcmu("PCMU", 0);
    EXPECT_EQ(SipRemoteMedia(" 203.0.113.5 ", 4000, pcmu).host(), "203.0.113.5");
    // The host is trimmed before the check for emptiness, so blanks alone count as empty.
    EXPECT_EQ(error_message<ValueError>([&] { SipRemoteMedia("  ", 4000, pcmu); }), "host cannot be empty.");
    EXPECT_EQ(error_message<ValueError>([&] { SipRemoteMedia("h", 0, pcmu); }), "port must be between 1 and 65535.");
    EXPECT_EQ(error_message<ValueError>([&] { SipRemoteMedia("h", 65536, pcmu); }), "port must be between 1 and 65535.");
}
