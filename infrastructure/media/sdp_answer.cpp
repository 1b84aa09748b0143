/*
 * Builds the result in two passes over one SDP text. A line scan first gathers addresses, the
 * audio port, payload types and rtpmap entries; codec selection waits until the last line, because
 * the rtpmap lines that name a payload type come after the m= line listing it. An unusable audio
 * line or port ends the parse with an error, while an unreadable rtpmap line is merely skipped. No
 * state outlives a call.
 */
#include "infrastructure/media/sdp_answer.hpp"

#include <cctype>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace quorvel::infrastructure {

namespace {

// SDP keywords are ASCII, so an ASCII comparison ignores case exactly.
bool starts_with_ignoring_case(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // Only the line's character is lowered, so callers must pass the prefix in lower case or
        // it can never match.
        if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
    }
    return true;
}

// A decimal integer in the forgiving form peers write: blanks around it, an optional sign,
// underscores between digits. Values beyond 64 bits saturate (they are out of every range anyway).
std::optional<std::int64_t> parse_integer(std::string_view raw) {
    const std::string s = text::strip(raw);
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= s.size()) return std::nullopt;
    std::int64_t value = 0;
    bool saturated = false;
    bool previous_digit = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_') {
            // An underscore needs a digit on both sides: "1_000" gives 1000, while "_1", "1_" and
            // "1__0" give nullopt.
            if (!previous_digit || i + 1 >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
                return std::nullopt;
            }
            previous_digit = false;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        previous_digit = true;
        // Tested before multiplying, since signed overflow is undefined. The loop goes on after
        // saturation so that a bad character further on still rejects the text.
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
            saturated = true;
        } else {
            value = value * 10 + (c - '0');
        }
    }
    if (saturated) value = std::numeric_limits<std::int64_t>::max();
    // Negating cannot overflow: the largest magnitude held is the 64-bit maximum.
    return negative ? -value : value;
}

struct RtpMapEntry {
    std::string name;
    std::int64_t rate;
};

}  // namespace

SipRemoteMedia parse_remote_sdp(std::optional<std::string_view> sdp) {
    if (!sdp || text::is_blank(*sdp)) throw SipMediaError("Successful SIP response does not contain remote SDP.");

    std::optional<std::string> session_address;
    std::optional<std::string> audio_address;
    std::optional<std::int64_t> audio_port;
    std::vector<std::int64_t> payload_types;
    std::map<std::int64_t, RtpMapEntry> rtpmap;
    bool in_audio = false;

    const std::string without_cr = text::replace_all(std::string(*sdp), "\r", "");
    for (const std::string& raw_line : text::split(without_cr, "\n")) {
        const std::string line = text::strip(raw_line);
        if (line.empty()) continue;

        if (line.starts_with("m=")) {
            // Any other m= line ends the audio section, so its rtpmap lines are not read as audio
            // ones.
            in_audio = starts_with_ignoring_case(line, "m=audio ");
            if (!in_audio) continue;
            const auto fields = text::split_whitespace(std::string_view(line).substr(2));
            // "m=audio 40000 RTP/AVP 8 0 101" splits into "audio", the port, the protocol and
            // three payload types; fewer than four fields means no payload type is listed.
            if (fields.size() < 4) throw SipMediaError("Invalid SDP audio media line: " + text::quoted(line) + ".");
            audio_port = parse_integer(fields[1]);
            if (!audio_port) throw SipMediaError("Invalid SDP RTP port: " + text::quoted(fields[1]) + ".");
            // Port and payload types must come from the same m= line, so a later audio line
            // replaces both.
            payload_types.clear();
            for (std::size_t i = 3; i < fields.size(); ++i) {
                if (auto pt = parse_integer(fields[i])) payload_types.push_back(*pt);
            }
            continue;
        }

        if (starts_with_ignoring_case(line, "c=in ip4 ")) {
            const std::string address = text::split_whitespace(line).back();
            if (in_audio) {
                audio_address = address;
            } else if (!session_address) {
                // Outside audio the first address stays; inside it, the latest one wins.
                session_address = address;
            }
            continue;
        }

        if (in_audio && starts_with_ignoring_case(line, "a=rtpmap:")) {
            const std::string_view value = std::string_view(line).substr(9);
            const std::size_t blank = value.find(' ');
            const std::string pt_text = text::strip(value.substr(0, blank));
            const std::string rest = blank == std::string_view::npos ? std::string() : text::strip(value.substr(blank + 1));
            if (pt_text.empty() || rest.empty()) continue;
            const auto pt = parse_integer(pt_text);
            if (!pt) continue;
            const auto parts = text::split(rest, "/");
            // A missing rate counts as 8000, so "0 PCMU" equals "0 PCMU/8000"; a third part, as in
            // "opus/48000/2", is ignored.
            std::optional<std::int64_t> rate = 8000;
            if (parts.size() > 1) rate = parse_integer(parts[1]);
            if (!rate) continue;
            // The name is stored in upper case because the selection below compares exactly.
            rtpmap[*pt] = RtpMapEntry{text::upper(text::strip(parts[0])), *rate};
        }
    }

    const auto& address = audio_address ? audio_address : session_address;
    if (!address) throw SipMediaError("Remote SDP does not contain an IPv4 connection address.");
    // Port 0, by which SDP marks a refused stream, is rejected here too.
    if (!audio_port || *audio_port < 1 || *audio_port > 65535) {
        throw SipMediaError("Remote SDP does not contain a valid audio RTP port.");
    }

    std::vector<SipAudioCodec> candidates;
    std::optional<std::int64_t> telephone_event;
    for (std::int64_t pt : payload_types) {
        auto entry = rtpmap.find(pt);
        RtpMapEntry mapped;
        // An explicit rtpmap entry overrides the built-in meaning of 0 and 8; other types without
        // an entry are skipped.
        if (entry != rtpmap.end()) {
            mapped = entry->second;
        } else if (pt == 0) {
            mapped = {"PCMU", 8000};
        } else if (pt == 8) {
            mapped = {"PCMA", 8000};
        } else {
            continue;
        }
        if ((mapped.name == "PCMU" || mapped.name == "PCMA") && mapped.rate == 8000) {
            candidates.emplace_back(mapped.name, pt);
        }
        if (!telephone_event && entry != rtpmap.end() && mapped.name == "TELEPHONE-EVENT" && mapped.rate == 8000) {
            telephone_event = pt;
        }
    }
    if (candidates.empty()) throw SipMediaError("Remote SDP does not offer supported G.711 PCMU/PCMA audio.");
    // The m= line's order decides: types "8 0" without rtpmap lines select PCMA.
    return SipRemoteMedia(*address, *audio_port, candidates.front(), telephone_event);
}

}  // namespace quorvel::infrastructure
