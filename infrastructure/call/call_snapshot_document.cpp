/*
 * Converts a call session into a JSON document and back. write gathers the session's fields, with
 * small helpers for the conversation and the participants; read checks the format number, rebuilds
 * the nested objects and hands everything to CallSession::restore. The two directions spell out
 * the same keys separately, so a key changed in one must be changed in the other. Values that are
 * absent are still written, as null, because reading treats a missing key as damage.
 */
#include "infrastructure/call/call_snapshot_document.hpp"

#include "common/errors.hpp"
#include "common/time.hpp"

namespace quorvel::infrastructure::call_snapshot_document {

using namespace domain;

namespace {

// The null keeps the key in the document, which read needs because it fetches each time with at().
Json optional_time(const std::optional<Instant>& t) { return t ? Json(to_iso(*t)) : Json(nullptr); }

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Only null means absent: an empty string stays an empty string, and a value of another type
// throws.
std::optional<std::string> read_optional_text(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}

Json conversation_document(const ConversationSession& conversation) {
    auto memory = conversation.conversation_memory();
    Json items = Json::array();
    // Each to_dict result must contain "original" and "translated", the two keys that
    // read_conversation asks for.
    for (const auto& item : memory.get_context()) items.push_back(item.to_dict());
    return Json{{"conversation_id", conversation.conversation_id_as_string()},
                {"translation_mode", conversation.translation_mode().to_string()},
                {"state", conversation.state().to_string()},
                {"statistics", conversation.statistics().to_dict()},
                {"memory", Json{{"max_items", memory.max_items()}, {"items", std::move(items)}}}};
}

std::shared_ptr<ConversationSession> read_conversation(const Json& d) {
    const Json& memory_document = d.at("memory");
    // The limit has to be known before any item is added, as the memory is constructed with it.
    // Items are then added in stored order, and only their two texts are read back.
    ConversationMemory memory(memory_document.at("max_items").get<int>());
    for (const auto& item : memory_document.at("items")) {
        memory.add(item.at("original").get<std::string>(), item.at("translated").get<std::string>());
    }
    // The stored id is restored, so the conversation keeps its identity. The statistics come from
    // their own document and are not recounted from the memory items.
    return std::make_shared<ConversationSession>(
        TranslationMode::from_value(d.at("translation_mode").get<std::string>()),
        ConversationId::restore(d.at("conversation_id").get<std::string>()),
        ConversationState::from_value(d.at("state").get<std::string>()),
        ConversationStatistics::from_dict(d.at("statistics")), std::move(memory));
}

Json participant_document(const CallParticipant& p) {
    return Json{{"participant_id", p.participant_id_as_string()},
                {"role", std::string(p.role_as_string())},
                {"display_name", p.display_name()},
                {"language", p.language_code()},
                {"is_connected", p.is_connected()},
                {"is_muted", p.is_muted()},
                {"metadata", p.get_metadata()}};
}

std::shared_ptr<CallParticipantManager> read_participants(const Json& list) {
    auto manager = std::make_shared<CallParticipantManager>();
    for (const auto& p : list) {
        // The connected and muted flags go to restore along with the identity, so a participant
        // returns in its stored condition without any connect or mute call being replayed.
        manager->register_participant(CallParticipant::restore(
            p.at("participant_id").get<std::string>(), p.at("role").get<std::string>(),
            p.at("display_name").get<std::string>(), p.at("language").get<std::string>(), p.at("metadata"),
            p.at("is_connected").get<bool>(), p.at("is_muted").get<bool>()));
    }
    return manager;
}

// Its keys are written by the telephony context's own to_dict, so that method and this reader have
// to agree. A null stands for a call without telephony. Inside the object, transport_call_id may
// be null, but its key must be present.
std::optional<CallTelephonyContext> read_telephony(const Json& t) {
    if (t.is_null()) return std::nullopt;
    return CallTelephonyContext(Uuid::parse(t.at("company_id").get<std::string>()),
                                Uuid::parse(t.at("operator_account_id").get<std::string>()),
                                Uuid::parse(t.at("sip_account_id").get<std::string>()),
                                t.at("remote_number").get<std::string>(),
                                CallDirection::from_value(t.at("call_direction").get<std::string>()),
                                read_optional_text(t.at("transport_call_id")));
}

}  // namespace

Json write(const CallSession& session) {
    // The profile and the telephony context are each fetched once, so all the fields written from
    // them describe the same object.
    auto profile = session.profile();
    auto telephony = session.telephony_context();
    Json participants = Json::array();
    for (const auto& p : session.participants()) participants.push_back(participant_document(*p));

    Json d = Json::object();
    // read compares this number before it looks at the other keys, so a change of layout that old
    // documents do not satisfy needs a new value.
    d["format"] = FORMAT;
    d["call_id"] = session.call_id_as_string();
    d["origin"] = session.origin_as_string();
    d["state"] = std::string(session.state().value());
    d["created_at"] = to_iso(session.created_at());
    d["connecting_at"] = optional_time(session.connecting_at());
    d["connected_at"] = optional_time(session.connected_at());
    d["started_at"] = optional_time(session.started_at());
    d["paused_at"] = optional_time(session.paused_at());
    d["ended_at"] = optional_time(session.ended_at());
    d["failure_reason"] = optional_text(session.failure_reason());
    d["profile"] = Json{{"user_id", profile.user_id()},
                        {"user_name", profile.user_name()},
                        {"source_language", profile.source_language_code()},
                        {"target_language", profile.target_language_code()},
                        {"preferred_translation_mode", profile.preferred_translation_mode()}};
    // The session must hold a conversation, since the pointer is dereferenced here.
    d["conversation"] = conversation_document(*session.conversation());
    d["telephony"] = telephony ? telephony->to_dict() : Json(nullptr);
    d["metadata"] = session.get_metadata();
    d["participants"] = std::move(participants);
    return d;
}

CallSessionPtr read(const Json& d) {
    // All rebuilding happens inside this block, including the nested helpers, so their failures
    // pass through the same handlers.
    try {
        if (!d.is_object()) throw ValueError("a stored call must be a JSON object");
        // Checked ahead of the rest, so a document in another format is refused for its format and
        // not for some key it happens to lack.
        if (d.at("format").get<int>() != FORMAT) throw ValueError("unknown stored call format");
        const Json& p = d.at("profile");
        // The times go on as raw JSON and the state and origin as text, which leaves their
        // interpretation to restore. The profile, conversation, telephony context and participants
        // are rebuilt as objects first.
        return CallSession::restore(CallSessionSnapshot{
            .profile = UserProfile::restore(p.at("user_id").get<std::string>(), p.at("user_name").get<std::string>(),
                                            p.at("source_language").get<std::string>(),
                                            p.at("target_language").get<std::string>(),
                                            p.at("preferred_translation_mode").get<std::string>()),
            .conversation = read_conversation(d.at("conversation")),
            .call_id = d.at("call_id").get<std::string>(),
            .origin = d.at("origin").get<std::string>(),
            .state = d.at("state").get<std::string>(),
            .created_at = d.at("created_at"),
            .connecting_at = d.at("connecting_at"),
            .connected_at = d.at("connected_at"),
            .started_at = d.at("started_at"),
            .paused_at = d.at("paused_at"),
            .ended_at = d.at("ended_at"),
            .failure_reason = read_optional_text(d.at("failure_reason")),
            .telephony_context = read_telephony(d.at("telephony")),
            .metadata = d.at("metadata"),
            .participant_manager = read_participants(d.at("participants")),
        });
    } catch (const Json::exception& e) {
        // A missing key or a wrong type raises the JSON library's own exception, which gets a
        // handler of its own here. Both handlers add the same prefix and throw ValueError, so a
        // caller need not know which layer failed.
        throw ValueError(std::string("Stored call snapshot is damaged: ") + e.what());
    } catch (const Error& e) {
        throw ValueError(std::string("Stored call snapshot is damaged: ") + e.what());
    }
}

}  // namespace quorvel::infrastructure::call_snapshot_document
