#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/backend/server/backend_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/open_descriptors.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/sip_test_double.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

// A carrier that registers anyone and never answers a call: each INVITE gets "100 Trying" at once
// and again every two seconds until it is CANCELled, which it answers as RFC 3261 says.
class SlowCarrier {
public:
    SlowCarrier()
        : double_([this](const SipDoubleRequest& request, std::size_t) { return answer(request); }, {}),
          repeater_([this] { repeat_trying(); }) {}

    ~SlowCarrier() {
        stop_ = true;
        repeater_.join();
    }

    int port() const { return double_.port(); }
    std::size_t ringing() const {
        std::lock_guard lock(mutex_);
        return ringing_.size();
    }
    std::size_t invites() const { return invites_.load(); }
    std::size_t cancels() const { return cancels_.load(); }

private:
    SipDoubleReply answer(const SipDoubleRequest& request) {
        const std::string method = request.method();
        if (method == "REGISTER") {
            return {{sip_reply(request, 200, "OK", {"Contact: " + request.header("Contact"), "Expires: 300"})}};
        }
        if (method == "INVITE") {
            {
                std::lock_guard lock(mutex_);
                ringing_[request.header("Call-ID")] = request;
            }
            ++invites_;
            return {{sip_reply(request, 100, "Trying")}};
        }
        if (method == "CANCEL") {
            SipDoubleReply reply{{sip_reply(request, 200, "OK")}};
            std::lock_guard lock(mutex_);
            if (const auto it = ringing_.find(request.header("Call-ID")); it != ringing_.end()) {
                reply.payloads.push_back(sip_reply(it->second, 487, "Request Terminated"));
                ringing_.erase(it);
                ++cancels_;
            }
            return reply;
        }
        if (method == "ACK") return {};
        return {{sip_reply(request, 200, "OK")}};
    }

    // The carrier's own schedule, not the test's: it keeps the old per-response wait from ever
    // running out.
    void repeat_trying() {
        auto next = std::chrono::steady_clock::now() + 2s;
        while (!stop_) {
            std::this_thread::sleep_for(20ms);
            if (std::chrono::steady_clock::now() < next) continue;
            next += 2s;
            std::lock_guard lock(mutex_);
            for (const auto& [id, invite] : ringing_) double_.send_udp(invite.source_port, sip_reply(invite, 100, "Trying"));
        }
    }

    mutable std::mutex mutex_;
    std::map<std::string, SipDoubleRequest> ringing_;
    std::atomic<std::size_t> invites_{0};
    std::atomic<std::size_t> cancels_{0};
    std::atomic<bool> stop_{false};
    SipTestDouble double_;
    std::thread repeater_;
};

class DialsGivenUp : public BackendServerTest {
protected:
    // The server stops while the carrier still answers: dials left by a failed assertion are
    // CANCELled and answered instead of waiting out their limits.
    ~DialsGivenUp() override { stop(); }

    SlowCarrier carrier;
};

TEST_F(DialsGivenUp, CallsEndedWhileTheFarEndKeepsTryingAreCancelledAndLeaveNothingBehind) {
    constexpr int CALLS = 20;
    // Exactly CALLS ports, and limits far beyond the test: only the hang-ups may end these dials.
    use_sip_telephony(CALLS, 120)
        .set("SIP_CALL_RING_TIMEOUT_SECONDS", "120")
        .set("CALL_RTP_PORT_SHARE_PER_COMPANY", "1");
    start();
    const auto acme = sign_up("acme");
    const std::string company = acme.company["company_id"];
    add_employee(company, domain::PlatformUserRole::OPERATOR, "op@acme.test");
    const std::string operator_token = login("op@acme.test", STRONG_PASSWORD);
    const auto provider = post("/api/sip/providers",
                               Json{{"company_id", company}, {"name", "Slow carrier"}, {"host", "127.0.0.1"},
                                    {"port", carrier.port()}, {"transport", "udp"}, {"realm", "carrier.test"}},
                               acme.token);
    ASSERT_EQ(provider.status, 201) << provider.body;
    const auto account = post("/api/sip/providers/" + provider.json()["provider_id"].get<std::string>() + "/accounts",
                              Json{{"name", "Line"}, {"username", "alice"}, {"secret", "Carrier-Secret-1"}}, acme.token);
    ASSERT_EQ(account.status, 201) << account.body;
    const std::string account_id = account.json()["account_id"];
    const auto registered = post("/api/sip/accounts/" + account_id + "/registration/register", Json(), acme.token);
    ASSERT_EQ(registered.json()["state"], "registered") << registered.body;

    const std::size_t threads_before = process_thread_count();
    // Sockets only: the database's pool keeps idle connections (files) open by design, up to its
    // limit, and how many depends on how many requests ran at once.
    const std::size_t sockets_before = open_socket_count();
    // Twice over the same ports: a port comes back only once the socket of its given-up dial is
    // closed, so the second round finds every one free and bindable.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::string> ids;
        for (int i = 0; i < CALLS; ++i) {
            const auto placed = post("/api/v1/calls/outbound",
                                     Json{{"sip_account_id", account_id}, {"remote_number", "+49301234" + std::to_string(100 + i)},
                                          {"source_language", "ru"}, {"target_language", "de"}},
                                     operator_token);
            ASSERT_EQ(placed.status, 201) << placed.body;
            ids.push_back(placed.json()["call_id"]);
        }
        ASSERT_TRUE(eventually([&] { return carrier.invites() == std::size_t(round * CALLS); }, EVENT_WAIT))
            << carrier.invites() << " INVITEs arrived";
        for (const auto& id : ids) {
            const auto completed = post("/api/v1/calls/" + id + "/complete", Json(), operator_token);
            ASSERT_EQ(completed.status, 200) << completed.body;
            EXPECT_EQ(completed.json()["state"], "completed") << completed.body;
        }
        EXPECT_TRUE(eventually([&] { return carrier.cancels() == std::size_t(round * CALLS); }, EVENT_WAIT))
            << carrier.cancels() << " CANCELs arrived";
        EXPECT_EQ(carrier.ringing(), 0u);
        EXPECT_TRUE(eventually([&] { return process_thread_count() <= threads_before; }, EVENT_WAIT))
            << process_thread_count() << " threads, " << threads_before << " before the calls";
        EXPECT_TRUE(eventually([&] { return open_socket_count() <= sockets_before; }, EVENT_WAIT))
            << open_socket_count() << " sockets, " << sockets_before << " before the calls";
        for (const auto& id : ids) {
            const Json call = get("/api/v1/calls/" + id, operator_token).json();
            EXPECT_EQ(call["state"], "completed") << call.dump();
        }
    }
}

}  // namespace
