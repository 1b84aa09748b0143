// Phone calls at scale through kamailio to SIPp: established calls cost the server no thread of
// their own, and the dial pool's queue can still be given up by the operator's hang-up.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/backend/server/backend_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/kamailio_registrar.hpp"
#include "tests/support/peer_requirement.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/sipp_peer.hpp"
#include "tests/support/text_file.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using namespace quorvel::testing::sipp;

namespace {

const std::string SIP_SECRET = "Kam-Secret-7730";

// The names of this process's threads, for a failure message.
std::string thread_names() {
    std::string names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        names += read_text_file(task.path() / "comm");
    }
    return names;
}

// Answers, holds the call until our BYE and answers that. Behind kamailio the answer carries the
// proxy's Record-Route, so that our ACK and BYE come back the same way.
const std::string HOLDS_UNTIL_OUR_BYE =
    RECV_INVITE + answer(GOOD_SDP, "[last_Record-Route:]\n") + RECV_ACK + BYE_ANSWERED;

// Rings until CANCELled.
const std::string RINGS_UNTIL_CANCELLED = RECV_INVITE + response(180, "Ringing") + "<recv request=\"CANCEL\"/>\n" +
                                          response(200, "OK") +
                                          response(487, "Request Terminated", "CSeq: [last_cseq_number] INVITE") +
                                          RECV_ACK;

class CallsAtScale : public BackendServerTest {
protected:
    // kamailio registers the company's account and hands every dialled number to `far_end`.
    void start_with(const SippPeer& far_end, int calls, int dial_threads) {
        KamailioRegistrar::Options options;
        options.subscribers = {{"alice", SIP_SECRET}};
        options.gateway_uri = "sip:127.0.0.1:" + std::to_string(far_end.port());
        proxy = std::make_unique<KamailioRegistrar>(options);
        use_sip_telephony(calls, 15)
            .set("CALL_DIAL_THREADS", std::to_string(dial_threads))
            .set("CALL_RTP_PORT_SHARE_PER_COMPANY", "1");
        start();
        const auto line = sign_up_with_sip_line("acme", proxy->sip_port(), "kamailio.test", "alice", SIP_SECRET);
        operator_token = line.operator_token;
        account_id = line.account_id;
        ASSERT_FALSE(HasFailure()) << proxy->log();
    }

    void TearDown() override { stop(); }

    std::string dial(const std::string& number) {
        const auto placed = post("/api/v1/calls/outbound",
                                 Json{{"sip_account_id", account_id}, {"remote_number", number},
                                      {"source_language", "ru"}, {"target_language", "de"}},
                                 operator_token);
        EXPECT_EQ(placed.status, 201) << placed.body;
        return placed.json().value("call_id", "");
    }

    std::string state_of(const std::string& id) {
        return get("/api/v1/calls/" + id, operator_token).json().value("state", "");
    }

    Json complete(const std::string& id) {
        const auto completed = post("/api/v1/calls/" + id + "/complete", Json(), operator_token);
        EXPECT_EQ(completed.status, 200) << completed.body;
        return completed.json();
    }

    bool all_active(const std::vector<std::string>& ids) {
        for (const auto& id : ids) {
            if (state_of(id) != "active") return false;
        }
        return true;
    }

    std::unique_ptr<KamailioRegistrar> proxy;
    std::string account_id;
    std::string operator_token;
};

TEST_F(CallsAtScale, EstablishedCallsAddNoThreadsHoweverManyThereAre) {
    QUORVEL_REQUIRE_PEER(KamailioRegistrar::available() && SippPeer::available(), "kamailio or sipp");
    constexpr int FEW = 2;
    constexpr int MANY = 12;
    SippPeer far_end(HOLDS_UNTIL_OUR_BYE, MANY);
    start_with(far_end, MANY, 32);

    std::vector<std::string> ids;
    for (int i = 0; i < FEW; ++i) ids.push_back(dial("+4930555000" + std::to_string(10 + i)));
    ASSERT_TRUE(eventually([&] { return all_active(ids); }, EVENT_WAIT)) << far_end.diagnostics() << proxy->log();
    const std::size_t with_few = process_thread_count();
    const std::string names_with_few = thread_names();

    for (int i = FEW; i < MANY; ++i) ids.push_back(dial("+4930555000" + std::to_string(10 + i)));
    ASSERT_TRUE(eventually([&] { return all_active(ids); }, EVENT_WAIT)) << far_end.diagnostics() << proxy->log();
    EXPECT_LE(process_thread_count(), with_few)
        << "threads with " << FEW << " calls: " << with_few << "; with " << MANY << ": " << process_thread_count()
        << "\n--- with " << FEW << " ---\n" << names_with_few << "--- with " << MANY << " ---\n" << thread_names();

    for (const auto& id : ids) {
        const Json ended = complete(id);
        EXPECT_EQ(ended["state"], "completed") << ended.dump();
        EXPECT_FALSE(ended["metadata"].contains("telephony_hangup_error")) << ended.dump();
    }
    EXPECT_TRUE(far_end.wait_finished(EVENT_WAIT)) << "every BYE answered\n" << far_end.diagnostics();
}

// One dial thread: the second call waits in the queue behind a first that rings. Its hang-up ends it
// there, so that it never reaches the far end; the next call placed is dialled in its turn.
TEST_F(CallsAtScale, ADialQueuedBehindAFullPoolIsGivenUpByTheHangUp) {
    QUORVEL_REQUIRE_PEER(KamailioRegistrar::available() && SippPeer::available(), "kamailio or sipp");
    SippPeer far_end(RINGS_UNTIL_CANCELLED, 2);
    start_with(far_end, 3, 1);
    const auto invites_for = [&](const std::string& number) {
        const std::string messages = far_end.messages();
        std::size_t count = 0;
        for (auto at = messages.find("X-Dialed-Number: " + number); at != std::string::npos;
             at = messages.find("X-Dialed-Number: " + number, at + 1)) {
            ++count;
        }
        return count;
    };

    const std::string ringing = dial("+493055500001");
    ASSERT_TRUE(eventually([&] { return invites_for("+493055500001") > 0; }, EVENT_WAIT)) << far_end.diagnostics();
    const std::string queued = dial("+493055500002");
    EXPECT_EQ(state_of(queued), "connecting");

    const Json given_up = complete(queued);
    EXPECT_EQ(given_up["state"], "completed") << given_up.dump();
    EXPECT_TRUE(given_up["telephony"]["transport_call_id"].is_null()) << given_up.dump();
    EXPECT_EQ(complete(ringing)["state"], "completed");

    // The queue runs in order: once the third call's INVITE is out, the given-up one has had its turn.
    const std::string next = dial("+493055500003");
    ASSERT_TRUE(eventually([&] { return invites_for("+493055500003") > 0; }, EVENT_WAIT)) << far_end.diagnostics();
    EXPECT_EQ(invites_for("+493055500002"), 0u) << far_end.messages();
    EXPECT_EQ(state_of(queued), "completed");
    EXPECT_EQ(complete(next)["state"], "completed");
    EXPECT_TRUE(far_end.wait_finished(EVENT_WAIT)) << "both ringing calls CANCELled\n" << far_end.diagnostics();
}

}  // namespace
