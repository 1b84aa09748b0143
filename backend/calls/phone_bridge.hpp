#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "application/call/sip_media_session_port.hpp"
#include "common/bytes.hpp"
#include "domain/call/call_session.hpp"

namespace quorvel::backend {

// The live interpretation of one answered phone call, as the call service runs it: built over the
// call and its media session, started on the dial pool, closed when the call ends or the
// server stops. Each call's bridge lives in the service's bridge registry while it runs.
class CallPhoneBridge {
public:
    virtual ~CallPhoneBridge() = default;

    // Returns once the bridge is ready to carry audio; throws with a readable message when it cannot
    // be (no API key, translation sessions that cannot be opened). A close from another thread while
    // it runs makes it end promptly, with or without an error.
    virtual void start() = 0;
    // Stops the interpretation and gives the media session its own audio paths back. May be called
    // any number of times, from any thread, also while start runs.
    virtual void close() = 0;

    // The operator's microphone from the desktop: 16 kHz mono PCM16. Returns at once; ignores an
    // empty or odd-sized piece and pieces outside its running time; ValueError for a piece longer
    // than one second.
    virtual void submit_operator_pcm16(ByteView pcm16) = 0;

    // Receives the phone party's translation for the operator as 16 kHz mono PCM16, called on the
    // bridge's own thread, outside the bridge's lock (so possibly once more right after a removal);
    // must return at once.
    using DesktopPlaybackHandler = std::function<void(ByteView pcm16)>;
    using DesktopPlaybackToken = std::uint64_t;
    // Installs the sink (replacing the previous one); an empty handler removes it. The token names
    // this installation for a later conditional removal.
    virtual DesktopPlaybackToken set_desktop_playback_handler(DesktopPlaybackHandler handler) = 0;
    // Removes the handler only while `token` is still the installed one, so that a newer
    // installation survives an older one's removal. True when it removed.
    virtual bool remove_desktop_playback_handler(DesktopPlaybackToken token) = 0;

    // Told whether the operator's desktop now hears the call untranslated (true: a translation
    // session is lost and the parties hear each other directly) or translated again (false); called
    // on the bridge's own thread, and at once on the caller's when installed during such a time. It
    // belongs to the playback installation `token` and ends with it. A bridge that never loses its
    // translation may ignore it.
    using TranslationStateHandler = std::function<void(bool direct)>;
    virtual void set_translation_state_handler(DesktopPlaybackToken token, TranslationStateHandler handler) {
        (void)token;
        (void)handler;
    }
};

// What the service hands the factory for one call.
struct PhoneBridgeRequest {
    domain::CallSessionPtr call;
    std::shared_ptr<application::SipMediaSessionPort> media_session;
    // To be called once the bridge has written its last transcript entries and figures into the
    // call (possibly after close returned, on the bridge's own thread): the service stores the call
    // again then, so that the stored call keeps its final transcript.
    std::function<void()> on_final_steps_done;
};

// Builds a bridge for one call without starting it; may throw (settings that cannot be read).
using PhoneBridgeFactory = std::function<std::shared_ptr<CallPhoneBridge>(PhoneBridgeRequest request)>;

}  // namespace quorvel::backend
