/*
 * Tests the runtime that keeps SIP registrations alive in the background by probing, refreshing
 * and retrying them. A hand-moved clock decides what is due, and a scripted delegate records each
 * call with its time and thread, so the schedule can be checked to a hundredth of a second. The
 * usual step sets the clock, lets the real maintenance thread make some passes and its workers
 * finish, and compares the recorded calls. Other tests hold calls on the network to check
 * concurrency, late results and closing. The last part covers the limits on the settings, reading
 * them from the environment, and a run over real sockets.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_set>
#include <thread>

#include "common/errors.hpp"
#include "common/thread_name.hpp"
#include "domain/sip/sip_account.hpp"
#include "domain/sip/sip_provider.hpp"
#include "infrastructure/sip/managed_sip_registration_gateway.hpp"
#include "infrastructure/sip/socket_sip_registration_gateway.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sip_test_double.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using namespace quorvel::infrastructure;
using Settings = ManagedSipRegistrationGateway::Settings;
using quorvel::testing::error_message;
using quorvel::testing::EVENT_WAIT;
using quorvel::testing::LogCapture;

namespace {

// A monotonic clock the test moves by hand. It counts how often the runtime reads it: every
// maintenance pass reads it at least once, which lets a test wait for passes to go by.
class TestClock final : public MonotonicClock {
public:
    explicit TestClock(double start) : clock_(start) {}
    // The interface makes this const, so the counter is mutable; it is atomic because the
    // maintenance thread counts while the test thread reads.
    double now() const override {
        ++reads_;
        return clock_.now();
    }
    // Reads the time without counting, so the test and the delegate do not add reads that settle()
    // would take for maintenance passes.
    double peek() const { return clock_.now(); }
    void set(double t) { clock_.set(t); }
    void advance(double seconds) { clock_.advance(seconds); }
    std::size_t reads() const { return reads_.load(); }

private:
    ManualMonotonicClock clock_;
    mutable std::atomic<std::size_t> reads_{0};
};

// Names the calling thread, so it has to be called on the thread in question. Linux limits a name
// to 16 bytes with its terminator, which the buffer more than holds.
std::string current_thread_name() {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    return buffer;
}

// The time is that of the start of the call, before any scripted duration has moved the clock. A
// close concerns no account and carries a default Uuid.
struct Call {
    std::string kind;  // "register", "test", "unregister", "close"
    Uuid account;
    double at;
    std::string thread;
};

// The delegate: answers from scripts, records every call with the clock's time, and can hold one
// REGISTER on the network until the test lets it go.
class ScriptedGateway final : public application::SipRegistrationGateway {
public:
    explicit ScriptedGateway(std::shared_ptr<TestClock> clock) : clock_(std::move(clock)) {}

    // These script members are read by the workers without the mutex, so a test should change them
    // only while no delegate call is running, as after settle().
    bool register_succeeds = true;
    bool probe_succeeds = true;
    bool register_throws = false;
    bool probe_throws = false;
    // Only this account's de-registration throws, which lets a test see whether the others still
    // go ahead.
    std::optional<Uuid> unregister_throws_for;
    double register_duration = 0;  // seconds the clock moves while a REGISTER runs
    std::optional<long long> granted;  // the expiry the registrar answered, when one is scripted
    double probe_duration = 0;

    // The double keeps no registrations, so it cannot be the source of one that the runtime
    // reports.
    std::optional<SipRegistration> get_registration(const Uuid&) override { return std::nullopt; }
    std::optional<long long> granted_expires(const Uuid&) override { return granted; }

    SipRegistration test_registration(const SipAccount& a, const SipProvider& p, const std::string&) override {
        record("test", a);
        // Moving the clock stands for time spent on the network. It happens after the recording,
        // so the recorded time is the start and the runtime sees the end.
        clock_->advance(probe_duration);
        if (probe_throws) throw StateError("probe exploded");
        // A failed probe is a normal result carrying an error text; probe_throws covers the
        // different case of an exception.
        return offline(a, p).record_test(probe_succeeds, probe_succeeds ? std::nullopt : std::optional<std::string>("down"));
    }

    SipRegistration register_account(const SipAccount& a, const SipProvider& p, const std::string&) override {
        record("register", a);
        {
            std::unique_lock lock(mutex_);
            // The hold applies to a single REGISTER. Clearing the flag first lets those of other
            // accounts pass while this one waits, and a held call skips the scripted duration and
            // the scripted exception.
            if (hold_next_register_) {
                hold_next_register_ = false;
                held_ = true;
                changed_.notify_all();
                // Waiting gives up the mutex, so other threads can go on recording calls. There is
                // no time-out, so a test that holds a REGISTER must release it before the runtime
                // is torn down.
                changed_.wait(lock, [this] { return !held_; });
                return held_result_succeeds_ ? offline(a, p).mark_registered() : offline(a, p).mark_failed("late");
            }
        }
        clock_->advance(register_duration);
        if (register_throws) throw StateError("register exploded");
        return register_succeeds ? offline(a, p).mark_registering().mark_registered() : offline(a, p).mark_failed("refused");
    }

    SipRegistration unregister(const SipAccount& a, const SipProvider& p, const std::string&) override {
        record("unregister", a);
        {
            std::unique_lock lock(mutex_);
            // Counted under the mutex so that a test can see how many are on the network at the
            // same moment. When nothing is held the wait below returns at once.
            ++unregisters_in_progress_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !unregisters_held_; });
            --unregisters_in_progress_;
        }
        // Throws only after the call was recorded and counted, so a failing de-registration still
        // shows in both.
        if (unregister_throws_for == a.account_id()) throw StateError("unregister exploded");
        return offline(a, p).mark_offline();
    }

    // De-registrations wait on the network until release_unregisters().
    void hold_unregisters() {
        std::lock_guard lock(mutex_);
        unregisters_held_ = true;
    }
    bool wait_for_unregisters_in_progress(std::size_t n) {
        std::unique_lock lock(mutex_);
        // Gives up after EVENT_WAIT and returns false, so a runtime that starts too few fails the
        // test instead of hanging it.
        return changed_.wait_for(lock, EVENT_WAIT, [&] { return unregisters_in_progress_ >= n; });
    }
    void release_unregisters() {
        std::lock_guard lock(mutex_);
        unregisters_held_ = false;
        changed_.notify_all();
    }

    void close() override { record("close", std::nullopt); }

    // The next REGISTER blocks until release(); its late result is registered or failed.
    void hold_next_register(bool late_result_succeeds) {
        // Has to be called before the clock reaches the refresh, since a REGISTER that has already
        // started is not caught.
        std::lock_guard lock(mutex_);
        hold_next_register_ = true;
        held_result_succeeds_ = late_result_succeeds;
    }
    void wait_until_held() {
        std::unique_lock lock(mutex_);
        // An ASSERT inside a helper ends only the helper: after a time-out the failure is noted
        // and the calling test goes on.
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(5), [this] { return held_; }));
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

    std::vector<Call> calls() {
        // Hands out a copy taken under the lock, so a test can walk through it while workers add
        // more calls.
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void forget_calls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    bool wait_for_calls(std::size_t n) {
        std::unique_lock lock(mutex_);
        // Counts from the last forget_calls(), and counts calls that have started, whether or not
        // they have ended.
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_.size() >= n; });
    }

private:
    static SipRegistration offline(const SipAccount& a, const SipProvider& p) {
        return SipRegistration::offline(a.account_id(), a.company_id(), p.provider_id());
    }

    void record(const std::string& kind, const std::optional<SipAccount>& a) {
        std::lock_guard lock(mutex_);
        // Runs on the thread that made the call, which is what makes the recorded thread name
        // meaningful.
        calls_.push_back(Call{kind, a ? a->account_id() : Uuid(), clock_->peek(), current_thread_name()});
        changed_.notify_all();
    }

    std::shared_ptr<TestClock> clock_;
    std::mutex mutex_;
    // One condition variable serves several different waits, so it is signalled with notify_all;
    // waking a single thread might pick one whose condition is still false.
    std::condition_variable changed_;
    std::vector<Call> calls_;
    bool hold_next_register_ = false;
    bool unregisters_held_ = false;
    std::size_t unregisters_in_progress_ = 0;
    bool held_ = false;
    bool held_result_succeeds_ = true;
};

std::string describe(const std::vector<Call>& calls) {
    std::string out;
    for (const auto& c : calls) {
        char at[32];
        // Six significant digits are enough for these times: a probe at 1064 prints as test@1064
        // and 1009.99 keeps its decimals.
        std::snprintf(at, sizeof at, "%g", c.at);
        out += c.kind + "@" + at + " ";
    }
    return out;
}

class RuntimeTest : public ::testing::Test {
protected:
    static Settings small_settings() {
        Settings s;
        s.registration_expires = 100;
        s.refresh_ratio = 0.5;  // refresh every 50 s
        s.keepalive_seconds = 10;
        // The tick is real time, unlike the due times, which follow the test clock. At 2 ms many
        // passes fit into a short wait.
        s.tick_seconds = 0.002;
        // Failed registers are retried after 5, 10, 20 and 40 seconds and then every 60, the upper
        // limit.
        s.retry_min_seconds = 5;
        s.retry_max_seconds = 60;
        return s;
    }

    void SetUp() override {
        runtime_ = std::make_unique<ManagedSipRegistrationGateway>(delegate_, small_settings(), clock_);
    }

    SipProvider provider_ = SipProvider::create(Uuid::random_v4(), "Registrar", "127.0.0.1", 5060, SipTransport::UDP);
    SipAccount account(const std::string& username = "alice") {
        return SipAccount::create(provider_.company_id(), provider_.provider_id(), "Line " + username, username, "cipher");
    }

    // Lets several maintenance passes go by at the clock's current time, and the work they handed
    // out finish.
    void settle() {
        // A pass may read the clock more than once, so six further reads stand for some passes,
        // not for an exact number.
        const std::size_t start = clock_->reads();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Both conditions are needed: the reads show that passes saw the current time, and the
        // work count shows that the workers have finished what those passes handed out.
        while ((clock_->reads() < start + 6 || runtime_->work_in_progress() > 0) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The loop also ends at its deadline, so these two checks tell a stopped maintenance
        // thread from a worker that is stuck.
        ASSERT_GE(clock_->reads(), start + 6) << "the maintenance thread stopped making passes";
        ASSERT_EQ(runtime_->work_in_progress(), 0u) << "maintenance work did not finish";
    }

    // Moves the clock to t, lets the runtime act, and returns the calls made meanwhile.
    std::vector<Call> at(double t) {
        // Earlier calls are dropped first, so the result holds only what this step caused. Times
        // are absolute and have to grow from call to call, also past any duration the script
        // added.
        delegate_->forget_calls();
        clock_->set(t);
        settle();
        return delegate_->calls();
    }

    std::string kinds_at(double t) {
        std::string out;
        // Gives the calls in order, so a probe followed by a register reads test,register and a
        // quiet step gives an empty string.
        for (const auto& c : at(t)) out += (out.empty() ? "" : ",") + c.kind;
        return out;
    }

    // The delegate is built from the clock, so the clock comes first. The runtime is declared last
    // and so destroyed first, while the things its threads use are still there.
    std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(1000.0);
    std::shared_ptr<ScriptedGateway> delegate_ = std::make_shared<ScriptedGateway>(clock_);
    std::unique_ptr<ManagedSipRegistrationGateway> runtime_;
};

}  // namespace

TEST_F(RuntimeTest, RegisteredAccountIsProbedAndRefreshedBeforeExpiry) {
    auto a = account();
    EXPECT_TRUE(runtime_->register_account(a, provider_, "pw").is_registered());
    // An expiry of 100 s times the ratio 0.5.
    EXPECT_EQ(runtime_->refresh_interval_seconds(), 50.0);

    EXPECT_EQ(kinds_at(1009.99), "");
    // Each probe is checked from both sides, a hundredth of a second early and on time, so a
    // schedule that is off in either direction fails.
    for (double t : {1010.0, 1020.0, 1030.0, 1040.0}) {
        EXPECT_EQ(kinds_at(t - 0.01), "") << t;
        EXPECT_EQ(kinds_at(t), "test") << t;
    }
    // At 1050 both the refresh and a probe are due: only the REGISTER runs.
    EXPECT_EQ(kinds_at(1049.99), "");
    EXPECT_EQ(kinds_at(1050.0), "register");
    // The REGISTER at 1050 also put off the next probe, to ten seconds after itself.
    EXPECT_EQ(kinds_at(1059.99), "");
    EXPECT_EQ(kinds_at(1060.0), "test");
    // The clock jumps past the probe due at 1070 straight to the refresh. One REGISTER answers
    // both, and missed probes are not made up for.
    EXPECT_EQ(kinds_at(1100.0), "register");

    // Maintenance runs on the runtime's own named workers.
    auto calls = at(1110.0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].thread, os_thread_name("sip-registration-worker"));
}

TEST_F(RuntimeTest, ARegistrarThatHangsHoldsOnlyItsOwnAccount) {
    auto a = account("alice");
    auto b = account("bob");
    auto c = account("carol");
    // All three are registered at 1000, so their refreshes fall due together at 1050 and their
    // probes at 1060.
    for (const auto& x : {a, b, c}) runtime_->register_account(x, provider_, "pw");
    delegate_->forget_calls();

    // Which of the three accounts is caught depends on the threads, so the checks below count
    // accounts and do not name the one that hangs.
    delegate_->hold_next_register(true);
    clock_->set(1050.0);  // every refresh is due; the first one to start hangs on the network
    delegate_->wait_until_held();
    // The other two are refreshed while it hangs, and probed when their probes come due.
    ASSERT_TRUE(delegate_->wait_for_calls(3)) << describe(delegate_->calls());
    // The three calls counted above have started but need not have ended. Moving the clock while a
    // refresh still runs would make it end at 1060 and push its next probe to 1070.
    ASSERT_TRUE(quorvel::testing::eventually([&] { return runtime_->work_in_progress() <= 1; }, std::chrono::seconds(5)));
    ASSERT_EQ(runtime_->work_in_progress(), 1u);  // only the hanging refresh is still out
    clock_->set(1060.0);
    // Three registers plus one probe for each of the two accounts that were refreshed.
    ASSERT_TRUE(delegate_->wait_for_calls(5)) << describe(delegate_->calls());
    auto calls = delegate_->calls();
    std::unordered_set<Uuid> refreshed;
    std::size_t probes = 0;
    for (const auto& call : calls) {
        if (call.kind == "register") refreshed.insert(call.account);
        if (call.kind == "test") ++probes;
    }
    EXPECT_EQ(refreshed.size(), 3u) << describe(calls);
    EXPECT_EQ(probes, 2u) << describe(calls);  // not the hanging account: its refresh has not ended
    // Lets the held worker go and finish, so that the runtime can shut down when the test ends.
    delegate_->release();
    settle();
}

TEST_F(RuntimeTest, TheRegistrarsGrantedExpirySetsTheRefresh) {
    // Asked for 100 s, granted 30 s: the refresh comes at 15 s, before the binding lapses, not at 50 s.
    delegate_->granted = 30;
    auto a = account();
    EXPECT_TRUE(runtime_->register_account(a, provider_, "pw").is_registered());
    // The probe still comes ten seconds after the register; only the refresh follows the granted
    // expiry.
    EXPECT_EQ(kinds_at(1010.0), "test");
    EXPECT_EQ(kinds_at(1014.99), "");
    EXPECT_EQ(kinds_at(1015.0), "register");

    // A longer grant is followed as well.
    delegate_->granted = 400;
    EXPECT_TRUE(runtime_->register_account(a, provider_, "pw").is_registered());
    // The clock still stands at 1015, so the new refresh is due 400 times 0.5, or 200 seconds,
    // from here.
    const double t = clock_->peek();
    // The probe is long overdue by now and may run, so only the absence of a register is checked.
    EXPECT_EQ(kinds_at(t + 199.0).find("register"), std::string::npos);
    EXPECT_EQ(kinds_at(t + 200.0), "register");
}

TEST_F(RuntimeTest, FailingRegisterBacksOffUntilOneSuccessResetsTheWait) {
    delegate_->register_succeeds = false;
    auto a = account();
    EXPECT_EQ(runtime_->register_account(a, provider_, "pw").state(), SipRegistrationState::FAILED);

    double t = 1000.0;
    // The waits double from 5 s, and where the next would be 80 the limit makes it 60. Nothing
    // else runs in between: a failed account is not probed, only retried.
    for (double wait : {5.0, 10.0, 20.0, 40.0, 60.0, 60.0}) {
        t += wait;
        EXPECT_EQ(kinds_at(t - 0.01), "") << "wait " << wait;
        EXPECT_EQ(kinds_at(t), "register") << "wait " << wait;
    }
    delegate_->register_succeeds = true;
    t += 60.0;
    EXPECT_EQ(kinds_at(t), "register");  // succeeds: refresh in 50 s, probes every 10 s
    // The four probes also show that the success ended the retries; the next probe would fall
    // together with the refresh and is left to it.
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(kinds_at(t + 10.0 * i), "test");
    delegate_->register_succeeds = false;
    EXPECT_EQ(kinds_at(t + 50.0), "register");  // fails: the next wait is back to 5
    EXPECT_EQ(kinds_at(t + 54.99), "");
    EXPECT_EQ(kinds_at(t + 55.0), "register");
    EXPECT_EQ(kinds_at(t + 64.99), "");
    // The second wait after the reset is 10 s, counted from the failure at 55, so the doubling has
    // started again from the bottom.
    EXPECT_EQ(kinds_at(t + 65.0), "register");
}

TEST_F(RuntimeTest, ProbeOutcomesMoveTheRightTimes) {
    delegate_->probe_duration = 1.0;     // the OPTIONS takes one second
    delegate_->register_duration = 2.0;  // a REGISTER two
    auto a = account();
    // The clock moves by two seconds during this call, so everything is counted from its end at
    // 1002, not from its start at 1000.
    runtime_->register_account(a, provider_, "pw");  // ends at 1002: refresh 1052, probe 1012

    // A successful probe moves only the next probe, counted from its end.
    EXPECT_EQ(kinds_at(1012.0), "test");  // ends at 1013 -> next probe 1023
    EXPECT_EQ(kinds_at(1022.99), "");
    EXPECT_EQ(kinds_at(1023.0), "test");  // ends 1024 -> 1034
    EXPECT_EQ(kinds_at(1034.0), "test");  // ends 1035 -> 1045
    EXPECT_EQ(kinds_at(1045.0), "test");  // ends 1046 -> 1056, while the refresh stays at 1052
    EXPECT_EQ(kinds_at(1051.99), "");
    EXPECT_EQ(kinds_at(1052.0), "register");  // ends 1054: refresh 1104, probe 1064

    // A failed probe re-registers in the same pass; times count from the end of the OPTIONS.
    delegate_->probe_succeeds = false;
    // The probe due at 1064 fails after one second, and the REGISTER follows without waiting for
    // the next pass.
    auto calls = at(1064.0);  // OPTIONS ends 1065, REGISTER ends 1067 -> probe 1075, refresh 1115
    ASSERT_EQ(calls.size(), 2u) << describe(calls);
    EXPECT_EQ(calls[0].kind, "test");
    EXPECT_EQ(calls[1].kind, "register");
    // The register's recorded start is the end of the OPTIONS. The next probe and refresh are
    // counted from here, to 1075 and 1115, and not from the register's end at 1067.
    EXPECT_EQ(calls[1].at, 1065.0);
    delegate_->probe_succeeds = true;
    EXPECT_EQ(kinds_at(1074.99), "");
    EXPECT_EQ(kinds_at(1075.0), "test");

    // A failed probe whose REGISTER fails too: a retry from the end of the OPTIONS.
    delegate_->probe_succeeds = false;
    delegate_->register_succeeds = false;
    // The probe at 1075 ended at 1076, which makes the next one due at 1086.
    EXPECT_EQ(kinds_at(1086.0), "test,register");  // OPTIONS ends 1087 -> retry at 1092
    delegate_->register_succeeds = true;
    delegate_->probe_succeeds = true;
    EXPECT_EQ(kinds_at(1091.99), "");
    // Five seconds after the OPTIONS ended at 1087, although the failed REGISTER itself ran until
    // 1089.
    EXPECT_EQ(kinds_at(1092.0), "register");
}

TEST_F(RuntimeTest, BackgroundErrorsAreAnsweredWithARetry) {
    auto a = account();
    runtime_->register_account(a, provider_, "pw");
    delegate_->probe_throws = true;
    // Unlike a probe that reports failure, one that throws is not followed by a REGISTER in the
    // same pass. The exception stays in the background and the maintenance goes on.
    EXPECT_EQ(kinds_at(1010.0), "test");  // throws: retry at 1015 (both due times)
    delegate_->probe_throws = false;
    EXPECT_EQ(kinds_at(1014.99), "");
    // The regular refresh would be at 1050, so a register here shows that the error brought it
    // forward to the shortest retry wait.
    EXPECT_EQ(kinds_at(1015.0), "register");
}

TEST_F(RuntimeTest, RegisterErrorReachesTheCallerAndTheAccountStaysMaintained) {
    delegate_->register_throws = true;
    auto a = account();
    // The caller gets the delegate's exception itself, but the account has already been taken on
    // and is retried five seconds later, like after a failed result.
    EXPECT_EQ(error_message<StateError>([&] { runtime_->register_account(a, provider_, "pw"); }), "register exploded");
    delegate_->register_throws = false;
    EXPECT_EQ(kinds_at(1004.99), "");
    EXPECT_EQ(kinds_at(1005.0), "register");
}

TEST_F(RuntimeTest, UnregisterEndsMaintenanceEvenWhenALateResultArrives) {
    auto a = account();
    auto b = account("bob");
    runtime_->register_account(a, provider_, "pw");
    runtime_->register_account(b, provider_, "pw");

    delegate_->hold_next_register(true);
    clock_->set(1050.0);  // a's refresh starts and hangs on the network
    delegate_->wait_until_held();
    // Neither the runtime's lock nor the delegate's is held by the hanging REGISTER.
    EXPECT_EQ(runtime_->unregister(a, provider_, "pw").state(), SipRegistrationState::OFFLINE);
    // The entry is gone as soon as unregister returns, although a REGISTER is still running at
    // that moment.
    EXPECT_FALSE(runtime_->get_registration(a.account_id()).has_value());
    delegate_->release();  // the late "registered" result is dropped
    settle();

    delegate_->forget_calls();
    // Bob is still maintained and goes on producing calls, so the loop looks for calls on the
    // removed account and does not expect silence.
    for (double t : {1060.0, 1100.0, 1200.0, 2000.0}) {
        for (const auto& call : at(t)) EXPECT_NE(call.account, a.account_id()) << call.kind << "@" << t;
    }
}

TEST_F(RuntimeTest, SecondRegisterReplacesTheEntryAndTheFirstResultIsDropped) {
    auto a = account();
    runtime_->register_account(a, provider_, "pw");
    // The late result is a failure on purpose: a second success could not be told from the one
    // already there.
    delegate_->hold_next_register(false);  // the hanging refresh will end failed
    clock_->set(1050.0);
    delegate_->wait_until_held();
    // Goes straight through, because the hold was used up by the refresh. It replaces the entry
    // while the older REGISTER is still waiting.
    EXPECT_TRUE(runtime_->register_account(a, provider_, "pw").is_registered());  // new entry: probe 1060, refresh 1100
    delegate_->release();
    settle();
    // Had the late failure been applied, a retry would come at 1055.
    EXPECT_EQ(kinds_at(1059.99), "");
    // Ten seconds after the new entry's register at 1050, as if the late failure had never come.
    EXPECT_EQ(kinds_at(1060.0), "test");
}

TEST_F(RuntimeTest, CloseDeregistersEveryAccountThenClosesTheDelegate) {
    auto a = account("alice");
    auto b = account("bob");
    auto c = account("carol");
    runtime_->register_account(a, provider_, "pw");
    // From here on registers fail, so two of the three accounts are in the retry state when the
    // close comes. They are de-registered all the same.
    delegate_->register_succeeds = false;
    runtime_->register_account(b, provider_, "pw");  // never registered successfully
    runtime_->register_account(c, provider_, "pw");
    delegate_->unregister_throws_for = b.account_id();
    delegate_->forget_calls();

    // The de-registrations run side by side: all three are on the network at once.
    delegate_->hold_unregisters();
    // Close waits for the held de-registrations, so it needs a thread of its own while the test
    // watches and then releases them.
    std::thread closing([&] { runtime_->close(); });
    // An EXPECT and not an ASSERT: the test has to go on to the release and the join, since a
    // std::thread destroyed without being joined ends the program.
    EXPECT_TRUE(delegate_->wait_for_unregisters_in_progress(3));
    delegate_->release_unregisters();
    closing.join();
    auto calls = delegate_->calls();
    // Three de-registrations and the delegate's close; the one that throws was recorded before it
    // failed.
    ASSERT_EQ(calls.size(), 4u) << describe(calls);
    // They run in parallel, so their order is not fixed and only the set of accounts can be
    // compared.
    std::set<Uuid> unregistered;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[i].kind, "unregister");
        unregistered.insert(calls[i].account);
    }
    // b's fails; the others go on.
    EXPECT_EQ(unregistered, (std::set<Uuid>{a.account_id(), b.account_id(), c.account_id()}));
    // The delegate is closed last, because the de-registrations still need it.
    EXPECT_EQ(calls[3].kind, "close");

    EXPECT_EQ(error_message<StateError>([&] { runtime_->register_account(a, provider_, "pw"); }),
              "SIP registration runtime is closed.");
    EXPECT_EQ(error_message<StateError>([&] { runtime_->unregister(a, provider_, "pw"); }),
              "SIP registration runtime is closed.");
    // Reads and tests still go through.
    EXPECT_EQ(runtime_->test_registration(a, provider_, "pw").last_test_succeeded(), true);
    // The runtime has dropped its entries, and the delegate has none of its own to answer with.
    EXPECT_FALSE(runtime_->get_registration(a.account_id()).has_value());

    delegate_->forget_calls();
    runtime_->close();  // a second close does nothing
    clock_->set(5000.0);
    // settle() is of no use here, since it waits for passes and there should be none. A short real
    // pause gives stray work, which would have been due by 5000, the chance to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(delegate_->calls().empty()) << describe(delegate_->calls());
}

// Registrars that never answer cost the stop one exchange's time-out, not one per account: once the
// close's deadline has passed no further de-registration begins.
TEST_F(RuntimeTest, CloseBeginsNoDeregistrationAfterItsDeadline) {
    // Four more than can run at the same time, so four are still waiting when the first batch
    // fills every slot.
    const std::size_t accounts = ManagedSipRegistrationGateway::CLOSE_PARALLELISM + 4;
    for (std::size_t i = 0; i < accounts; ++i) runtime_->register_account(account("line" + std::to_string(i)), provider_, "pw");
    delegate_->forget_calls();
    LogCapture log;
    delegate_->hold_unregisters();
    std::thread closing([&] { runtime_->close(); });
    // Waits until every slot is taken, so the clock moves only after the whole first batch has
    // begun.
    ASSERT_TRUE(delegate_->wait_for_unregisters_in_progress(ManagedSipRegistrationGateway::CLOSE_PARALLELISM));
    // One second past the deadline. When the held calls are released, the freed slots must not
    // take up the four that remain.
    clock_->advance(small_settings().close_deadline_seconds + 1);
    delegate_->release_unregisters();
    closing.join();
    const auto calls = delegate_->calls();
    // The first batch plus the delegate's close.
    ASSERT_EQ(calls.size(), ManagedSipRegistrationGateway::CLOSE_PARALLELISM + 1) << describe(calls);
    EXPECT_EQ(calls.back().kind, "close");
    // The four accounts that were not reached are reported in one warning, not one line each.
    EXPECT_EQ(log.count("[sip-registration] WARNING 4 SIP registration(s) left to expire"), 1u);
}

TEST_F(RuntimeTest, TestsPassThroughWithoutMakingAnEntry) {
    auto a = account();
    EXPECT_EQ(runtime_->test_registration(a, provider_, "pw").last_test_succeeded(), true);
    // By 2000 a maintained account would have been probed or refreshed, so silence shows that a
    // test alone makes no entry.
    EXPECT_EQ(kinds_at(2000.0), "");
    runtime_->close();
    // The step above dropped the recorded test, so the close is the only call left: there is no
    // account to de-register.
    ASSERT_EQ(delegate_->calls().size(), 1u);
    EXPECT_EQ(delegate_->calls()[0].kind, "close");
}

TEST(RuntimeSettings, RefusesBadValuesInOrder) {
    auto clock = std::make_shared<TestClock>(0.0);
    auto delegate = std::make_shared<ScriptedGateway>(clock);
    auto with = [](auto change) {
        Settings s;
        change(s);
        return s;
    };
    // The kind picks the exception: NaN, infinity and a missing delegate are type errors, while
    // numbers outside their range are value errors. The case with two bad settings fixes the
    // order, as keepalive_seconds is reported before retry_min_seconds.
    struct Case {
        std::shared_ptr<application::SipRegistrationGateway> delegate;
        Settings settings;
        std::string kind;
        std::string message;
    } cases[] = {
        {nullptr, Settings{}, "type", "delegate must be an instance of SipRegistrationGateway."},
        {delegate, with([](Settings& s) { s.registration_expires = 0; }), "value", "registration_expires must be greater than zero."},
        {delegate, with([](Settings& s) { s.keepalive_seconds = 0; }), "value", "keepalive_seconds must be greater than zero."},
        {delegate, with([](Settings& s) { s.keepalive_seconds = std::nan(""); }), "type", "keepalive_seconds must be a number."},
        {delegate, with([](Settings& s) { s.tick_seconds = -1; }), "value", "tick_seconds must be greater than zero."},
        {delegate, with([](Settings& s) { s.retry_min_seconds = 0; s.keepalive_seconds = -1; }), "value",
         "keepalive_seconds must be greater than zero."},
        {delegate, with([](Settings& s) { s.retry_min_seconds = 0; }), "value", "retry_min_seconds must be greater than zero."},
        {delegate, with([](Settings& s) { s.retry_max_seconds = INFINITY; }), "type", "retry_max_seconds must be a number."},
        {delegate, with([](Settings& s) { s.refresh_ratio = 1.0; }), "value", "refresh_ratio must be between 0.1 and 1.0."},
        {delegate, with([](Settings& s) { s.refresh_ratio = 0.0999; }), "value", "refresh_ratio must be between 0.1 and 1.0."},
        {delegate, with([](Settings& s) { s.refresh_ratio = std::nan(""); }), "type", "refresh_ratio must be a number."},
        {delegate, with([](Settings& s) { s.retry_max_seconds = 4.9; }), "value",
         "retry_max_seconds cannot be less than retry_min_seconds."},
    };
    for (const auto& c : cases) {
        // The constructor itself has to throw; a runtime that was built would be destroyed at the
        // end of the lambda, and the missing error would fail the comparison.
        auto build = [&] { ManagedSipRegistrationGateway runtime(c.delegate, c.settings, clock); };
        EXPECT_EQ(c.kind == "type" ? error_message<TypeError>(build) : error_message<ValueError>(build), c.message);
    }
    // The lower end, 0.1, is allowed although 1.0 at the upper end is not. One second times 0.1
    // gives the expected interval.
    ManagedSipRegistrationGateway lowest(delegate, with([](Settings& s) { s.refresh_ratio = 0.1; s.registration_expires = 1; }), clock);
    EXPECT_DOUBLE_EQ(lowest.refresh_interval_seconds(), 0.1);
    ManagedSipRegistrationGateway defaults(delegate, Settings{}, clock);
    // The defaults of 300 s and 0.8 give 240 s.
    EXPECT_DOUBLE_EQ(defaults.refresh_interval_seconds(), 240.0);
}

namespace {

// Starts every test from an environment without SIP_* variables; the old values come back afterwards.
class RuntimeEnvironment : public ::testing::Test {
protected:
    // A variable that from_environment reads but that is missing here would let the value of the
    // surrounding shell into the tests.
    static constexpr const char* NAMES[] = {"SIP_SOCKET_TIMEOUT_SECONDS", "SIP_REGISTRATION_EXPIRES",
                                            "SIP_KEEPALIVE_SECONDS",      "SIP_REREGISTER_RATIO",
                                            "SIP_RUNTIME_TICK_SECONDS",   "SIP_RETRY_MIN_SECONDS",
                                            "SIP_RETRY_MAX_SECONDS"};
    void SetUp() override {
        for (const char* name : NAMES) env_.unset(name);
    }
    quorvel::testing::ScopedEnv env_;
};

}  // namespace

TEST_F(RuntimeEnvironment, DefaultsAndValues) {
    {
        auto runtime = ManagedSipRegistrationGateway::from_environment();
        const auto& s = runtime->settings();
        EXPECT_EQ(s.registration_expires, 300);
        EXPECT_EQ(s.keepalive_seconds, 30.0);
        EXPECT_EQ(s.refresh_ratio, 0.8);
        EXPECT_EQ(s.tick_seconds, 1.0);
        EXPECT_EQ(s.retry_min_seconds, 5.0);
        EXPECT_EQ(s.retry_max_seconds, 60.0);
        auto socket = std::dynamic_pointer_cast<SocketSipRegistrationGateway>(runtime->delegate());
        ASSERT_TRUE(socket);
        EXPECT_EQ(socket->timeout_seconds(), 3.0);
        // The expiry goes to both parts: the socket gateway asks the registrar for it and the
        // runtime plans its refreshes by it.
        EXPECT_EQ(socket->registration_expires(), 300);
    }
    // Blanks around a number are accepted. The ratio stands at its lowest allowed value and the
    // two retry limits are equal, so both edges are shown to pass.
    env_.set("SIP_SOCKET_TIMEOUT_SECONDS", " 1.5 ")
        .set("SIP_REGISTRATION_EXPIRES", "600")
        .set("SIP_KEEPALIVE_SECONDS", "12")
        .set("SIP_REREGISTER_RATIO", "0.1")
        .set("SIP_RUNTIME_TICK_SECONDS", "0.25")
        .set("SIP_RETRY_MIN_SECONDS", "2")
        .set("SIP_RETRY_MAX_SECONDS", "2");
    auto runtime = ManagedSipRegistrationGateway::from_environment();
    EXPECT_EQ(runtime->settings().registration_expires, 600);
    EXPECT_EQ(runtime->settings().keepalive_seconds, 12.0);
    EXPECT_EQ(runtime->settings().refresh_ratio, 0.1);
    EXPECT_EQ(runtime->settings().tick_seconds, 0.25);
    EXPECT_EQ(runtime->settings().retry_min_seconds, 2.0);
    EXPECT_EQ(runtime->settings().retry_max_seconds, 2.0);
    auto socket = std::dynamic_pointer_cast<SocketSipRegistrationGateway>(runtime->delegate());
    EXPECT_EQ(socket->timeout_seconds(), 1.5);
    EXPECT_EQ(socket->registration_expires(), 600);
}

TEST_F(RuntimeEnvironment, RefusesValuesThatDoNotParseOrBreakTheRules) {
    // A text that does not parse is a state error naming the variable; a number that parses but
    // breaks a rule is a value error naming the setting, for example SIP_REREGISTER_RATIO against
    // refresh_ratio.
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        std::string kind;
        std::string message;
    } cases[] = {
        {{{"SIP_SOCKET_TIMEOUT_SECONDS", "abc"}}, "state", "SIP_SOCKET_TIMEOUT_SECONDS must contain a number."},
        {{{"SIP_REGISTRATION_EXPIRES", "300.0"}}, "state", "SIP_REGISTRATION_EXPIRES must contain an integer."},
        {{{"SIP_REGISTRATION_EXPIRES", ""}}, "state", "SIP_REGISTRATION_EXPIRES must contain an integer."},
        {{{"SIP_KEEPALIVE_SECONDS", "  "}}, "state", "SIP_KEEPALIVE_SECONDS must contain a number."},
        {{{"SIP_REREGISTER_RATIO", "nan"}}, "state", "SIP_REREGISTER_RATIO must contain a number."},
        {{{"SIP_RUNTIME_TICK_SECONDS", "inf"}}, "state", "SIP_RUNTIME_TICK_SECONDS must contain a number."},
        {{{"SIP_RETRY_MIN_SECONDS", "1e999"}}, "state", "SIP_RETRY_MIN_SECONDS must contain a number."},
        {{{"SIP_RETRY_MAX_SECONDS", "sixty"}}, "state", "SIP_RETRY_MAX_SECONDS must contain a number."},
        // Every variable is read before anything is built.
        {{{"SIP_SOCKET_TIMEOUT_SECONDS", "0"}, {"SIP_RETRY_MAX_SECONDS", "x"}}, "state",
         "SIP_RETRY_MAX_SECONDS must contain a number."},
        {{{"SIP_SOCKET_TIMEOUT_SECONDS", "0"}}, "value", "timeout_seconds must be greater than zero."},
        {{{"SIP_REGISTRATION_EXPIRES", "-1"}}, "value", "registration_expires must be greater than zero."},
        {{{"SIP_REREGISTER_RATIO", "1.0"}}, "value", "refresh_ratio must be between 0.1 and 1.0."},
        {{{"SIP_KEEPALIVE_SECONDS", "0"}}, "value", "keepalive_seconds must be greater than zero."},
        {{{"SIP_RETRY_MIN_SECONDS", "10"}, {"SIP_RETRY_MAX_SECONDS", "9.5"}}, "value",
         "retry_max_seconds cannot be less than retry_min_seconds."},
    };
    for (const auto& c : cases) {
        // Each case starts from a clean environment again, or the bad value of the case before
        // would be reported first.
        for (const char* name : NAMES) env_.unset(name);
        for (const auto& [name, value] : c.env) env_.set(name, value);
        auto build = [] { ManagedSipRegistrationGateway::from_environment(); };
        EXPECT_EQ(c.kind == "state" ? error_message<StateError>(build) : error_message<ValueError>(build), c.message);
    }
}

TEST(RuntimeOverSockets, CloseSendsExpiresZeroForEveryMaintainedAccount) {
    using quorvel::testing::sip_reply;
    using quorvel::testing::SipDoubleReply;
    using quorvel::testing::SipDoubleRequest;
    using quorvel::testing::SipTestDouble;
    // Answers every request with 200 and never challenges, so each operation costs exactly one
    // request.
    SipTestDouble registrar([](const SipDoubleRequest& r, std::size_t) { return SipDoubleReply{{sip_reply(r, 200, "OK")}}; },
                            {});
    auto provider = SipProvider::create(Uuid::random_v4(), "Double", "127.0.0.1", registrar.port(), SipTransport::UDP);
    auto alice = SipAccount::create(provider.company_id(), provider.provider_id(), "Alice line", "alice", "cipher");
    auto bob = SipAccount::create(provider.company_id(), provider.provider_id(), "Bob line", "bob", "cipher");
    // Built with default settings and the real clock. The first probe would come after 30 s, so
    // none gets in among the counted requests.
    ManagedSipRegistrationGateway runtime(std::make_shared<SocketSipRegistrationGateway>(1.0, 300));
    EXPECT_TRUE(runtime.register_account(alice, provider, "pw").is_registered());
    EXPECT_TRUE(runtime.register_account(bob, provider, "pw").is_registered());
    runtime.close();

    auto requests = registrar.requests();
    // Two registers followed by two de-registrations.
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i : {2u, 3u}) {
        EXPECT_EQ(requests[i].header("Expires"), "0");
        // The Contact must repeat the registered one except for its end, where 300 becomes 0. The
        // 3 that is cut off is the length of that number, so it has to change if the expiry above
        // gets another number of digits.
        EXPECT_EQ(requests[i].header("Contact"), requests[i - 2].header("Contact").substr(0, requests[i - 2].header("Contact").size() - 3) + "0");
    }
    EXPECT_EQ(runtime.get_registration(alice.account_id())->state(), SipRegistrationState::OFFLINE);
}
