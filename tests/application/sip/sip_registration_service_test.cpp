/*
 * Exercises SipRegistrationService, which loads an account and its provider, applies ownership and
 * availability rules, decrypts the account's secret and hands all three to a registration gateway.
 * Two kinds of state are kept apart throughout: the wish, stored with the account as its desired
 * registration state, and the live record, which the gateway holds. ScriptedRegistrationGateway
 * plays the runtime: a test sets an outcome per account, calls the service, then reads the logged
 * calls and records. Restoring joins the two sides by registering the accounts whose stored wish
 * is CONNECTED and counting how that went.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "application/sip/sip_registration_service.hpp"
#include "common/errors.hpp"
#include "tests/application/sip/sip_services_fixture.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::application;
using domain::SipAccount;
using domain::SipProvider;
using domain::SipRegistration;
using domain::SipRegistrationIntent;
using domain::SipRegistrationState;
using quorvel::testing::error_message;
using quorvel::testing::same_secret;
using quorvel::testing::SipServices;

namespace {

// Keeps registration problems apart from ValueError, so a handler for bad input does not swallow
// them, while one catch of the base type covers both specific errors below.
static_assert(std::is_base_of_v<Error, SipRegistrationServiceError> &&
              !std::is_base_of_v<ValueError, SipRegistrationServiceError>);
static_assert(std::is_base_of_v<SipRegistrationServiceError, SipRegistrationUnavailableError>);
static_assert(std::is_base_of_v<SipRegistrationServiceError, SipRegistrationProviderMismatchError>);

// A registration gateway that answers as told and remembers what it was handed. Like the real
// ones it keeps the last record per account; a refused REGISTER is a failed record, not an error.
class ScriptedRegistrationGateway final : public SipRegistrationGateway {
public:
    // refuse returns a record marked as failed, while raise throws before a record is written. The
    // service has to cope with both, and restoring counts both as failures.
    enum class Outcome { succeed, refuse, raise };

    // Holds copies made at the moment of the call, so later changes to the stored account or
    // provider do not alter what a test compares.
    struct Call {
        std::string operation;
        SipAccount account;
        SipProvider provider;
        std::string secret;
    };

    std::optional<SipRegistration> get_registration(const Uuid& account_id) override {
        // Counts misses too, so a test can see that a read asked the gateway even when there was
        // nothing to find.
        ++lookups;
        auto it = records.find(account_id);
        if (it == records.end()) return std::nullopt;
        return it->second;
    }

    SipRegistration test_registration(const SipAccount& account, const SipProvider& provider,
                                      const std::string& secret) override {
        // Only the test result is recorded; the state of the record stays as it was.
        return answer("test", account, provider, secret, [](const SipRegistration& r) { return r.record_test(true); });
    }

    SipRegistration register_account(const SipAccount& account, const SipProvider& provider,
                                     const std::string& secret) override {
        // Goes through registering to registered within one call, so the caller sees only the
        // final state.
        return answer("register", account, provider, secret,
                      [](const SipRegistration& r) { return r.mark_registering().mark_registered(); });
    }

    SipRegistration unregister(const SipAccount& account, const SipProvider& provider,
                               const std::string& secret) override {
        return answer("unregister", account, provider, secret,
                      [](const SipRegistration& r) { return r.mark_offline(); });
    }

    void close() override { ++closes; }

    std::map<Uuid, Outcome> outcomes;  // by account; succeed when absent
    // Holds the latest record per account. It is replaced by each operation that answers and left
    // alone by one that raises.
    std::map<Uuid, SipRegistration> records;
    std::vector<Call> calls;
    int lookups = 0;
    int closes = 0;

private:
    // Shared path of the three operations: log the call, choose the outcome, derive the next
    // record from the last one and store it. The success argument is the transition belonging to
    // the operation. A refusal ends in FAILED whichever operation was asked for, so a refused
    // unregister does not come back as OFFLINE.
    template <class Success>
    SipRegistration answer(const std::string& operation, const SipAccount& account, const SipProvider& provider,
                           const std::string& secret, Success success) {
        // Logged before the outcome is decided, so a call that raises is still counted.
        calls.push_back(Call{operation, account, provider, secret});
        // contains is asked first because operator[] would add an entry for an account that has no
        // scripted outcome.
        const Outcome outcome =
            outcomes.contains(account.account_id()) ? outcomes[account.account_id()] : Outcome::succeed;
        if (outcome == Outcome::raise) throw StateError("SIP registration runtime is closed.");
        auto it = records.find(account.account_id());
        // An account seen for the first time starts from an offline record, so each transition has
        // something to work on.
        const SipRegistration current =
            it != records.end()
                ? it->second
                : SipRegistration::offline(account.account_id(), account.company_id(), provider.provider_id());
        SipRegistration next = outcome == Outcome::succeed ? success(current) : current.mark_failed("403 Forbidden");
        // Replaces an existing record; a plain insert would keep the old one.
        records.insert_or_assign(account.account_id(), next);
        return next;
    }
};

// Members are initialised in the order they are declared, and that order matters: the gateway must
// exist before the service that takes it, the company before its provider, and both before the
// desk account. The two services passed along come from the base class, which is built first. The
// desk account starts with the wish DISCONNECTED.
struct Registrations : SipServices {
    std::shared_ptr<ScriptedRegistrationGateway> gateway = std::make_shared<ScriptedRegistrationGateway>();
    SipRegistrationService service{account_service, provider_service, gateway, clock};
    Uuid company = add_company();
    Uuid provider = add_provider(company);
    Uuid desk = add_account(company, provider, "Desk", "1001", "desk-secret");

    // Reads the stored account on each call, so it shows what was persisted rather than what a
    // service returned.
    SipRegistrationIntent intent(const Uuid& account_id) const {
        return stored_account(account_id).desired_registration_state();
    }

    // An account stored directly, bypassing the service's ownership checks, as a damaged or
    // hand-edited database could hold it.
    Uuid store_account_under(const Uuid& company_id, const Uuid& provider_id) {
        // Starts from the desk account so that the remaining fields are valid, then replaces its
        // identity and its owners.
        SipAccount::Fields fields = stored_account(desk).fields();
        fields.account_id = Uuid::random_v4();
        fields.company_id = company_id;
        fields.provider_id = provider_id;
        // Name and username come from the new random id, so a stray account does not share either
        // with the desk account or with another stray.
        fields.name = "Stray " + fields.account_id.hex().substr(0, 6);
        fields.username = fields.account_id.hex();
        fields.desired_registration_state = SipRegistrationIntent::CONNECTED;
        accounts->add(SipAccount(fields));
        return fields.account_id;
    }
};

}  // namespace

TEST(SipRegistrationService, UnknownToTheRuntimeIsAFreshOfflineRecordEveryTimeWithoutTheSecret) {
    Registrations s;
    const SipRegistration first = s.service.get_registration(s.desk, s.company);
    EXPECT_EQ(first.state(), SipRegistrationState::OFFLINE);
    EXPECT_EQ(first.account_id(), s.desk);
    EXPECT_EQ(first.company_id(), s.company);
    EXPECT_EQ(first.provider_id(), s.provider);
    EXPECT_FALSE(first.last_test_succeeded().has_value());
    EXPECT_FALSE(first.last_error().has_value());
    EXPECT_EQ(first.updated_at(), s.clock.now());

    // Without the tick, a cached first record would carry the same time as a new one and the next
    // check could not tell them apart.
    s.clock.tick();
    EXPECT_EQ(s.service.get_registration(s.desk, s.company).updated_at(), s.clock.now()) << "a new record";
    EXPECT_TRUE(s.gateway->records.empty()) << "reading creates nothing in the runtime";
    // Reading the state needs no secret, so nothing may be decrypted for it.
    EXPECT_EQ(s.encryption->decryptions, 0);
    // Both reads reached the gateway, so the service did not answer the second one from memory.
    EXPECT_EQ(s.gateway->lookups, 2);

    const SipRegistration registered = s.service.register_account(s.desk, s.company);
    EXPECT_EQ(s.service.get_registration(s.desk, s.company), registered) << "the runtime's live record";
}

TEST(SipRegistrationService, RegisterPersistsTheWishAndHandsTheWishingAccountAndPlainSecretOver) {
    Registrations s;
    const SipRegistration result = s.service.register_account(s.desk, s.company);

    EXPECT_TRUE(result.is_registered());
    EXPECT_EQ(s.intent(s.desk), SipRegistrationIntent::CONNECTED);
    // ASSERT rather than EXPECT, because the next line reads the first element and an empty list
    // would be out of bounds.
    ASSERT_EQ(s.gateway->calls.size(), 1u);
    const auto& call = s.gateway->calls[0];
    EXPECT_EQ(call.operation, "register");
    // The stored account already carries the wish CONNECTED here, so equality shows that the
    // service saved the wish first and passed on the result of that save.
    EXPECT_EQ(call.account, s.stored_account(s.desk)) << "the updated account, not the one loaded before";
    EXPECT_EQ(call.provider, s.stored_provider(s.provider));
    EXPECT_TRUE(same_secret(call.secret, "desk-secret"));
    EXPECT_EQ(s.encryption->decryptions, 1);
}

TEST(SipRegistrationService, WishStaysAsPersistedWhateverTheGatewayReports) {
    Registrations s;
    // The outcome is scripted per account, not per operation, so the unregister further down is
    // refused as well.
    s.gateway->outcomes[s.desk] = ScriptedRegistrationGateway::Outcome::refuse;
    const SipRegistration refused = s.service.register_account(s.desk, s.company);
    EXPECT_EQ(refused.state(), SipRegistrationState::FAILED);
    EXPECT_EQ(refused.last_error(), "403 Forbidden");
    EXPECT_EQ(s.intent(s.desk), SipRegistrationIntent::CONNECTED) << "the next start tries again";

    // The stored wish and the live record disagree on purpose: the user wants to be disconnected
    // even though the gateway could not confirm it.
    const SipRegistration failed_unregister = s.service.unregister(s.desk, s.company);
    EXPECT_EQ(failed_unregister.state(), SipRegistrationState::FAILED);
    EXPECT_EQ(s.intent(s.desk), SipRegistrationIntent::DISCONNECTED);

    // The wish is DISCONNECTED at this point. Finding it CONNECTED after the throw shows that it
    // is written before the gateway is called and is not rolled back.
    s.gateway->outcomes[s.desk] = ScriptedRegistrationGateway::Outcome::raise;
    EXPECT_THROW(s.service.register_account(s.desk, s.company), StateError) << "the gateway's own errors pass";
    EXPECT_EQ(s.intent(s.desk), SipRegistrationIntent::CONNECTED);
}

TEST(SipRegistrationService, TestRecordsTheOutcomeWithoutMovingTheStateOrTheWish) {
    Registrations s;
    const SipRegistration tested = s.service.test_registration(s.desk, s.company);
    // A passed test does not count as a registration, so the record stays OFFLINE and only the
    // test result changes.
    EXPECT_EQ(tested.state(), SipRegistrationState::OFFLINE);
    EXPECT_EQ(tested.last_test_succeeded(), true);
    EXPECT_EQ(s.intent(s.desk), SipRegistrationIntent::DISCONNECTED);
    ASSERT_EQ(s.gateway->calls.size(), 1u);
    EXPECT_EQ(s.gateway->calls[0].operation, "test");
    EXPECT_TRUE(same_secret(s.gateway->calls[0].secret, "desk-secret"));
}

TEST(SipRegistrationService, AvailabilityRulesGuardTestAndRegisterButNotReadOrUnregister) {
    // Each case spoils exactly one condition of an otherwise working setup, so the message has to
    // come from the rule under test.
    const struct {
        const char* label;
        std::function<void(Registrations&)> make_unavailable;
        const char* message;
    } cases[] = {
        {"suspended account", [](Registrations& s) { s.account_service->suspend_account(s.desk, s.company); },
         "Only an active SIP account can be registered."},
        {"archived account", [](Registrations& s) { s.account_service->archive_account(s.desk, s.company); },
         "Only an active SIP account can be registered."},
        {"registration disabled",
         [](Registrations& s) {
             // The final false switches registration off while the account itself stays active,
             // which separates this rule from the account status rule.
             s.account_service->update_account(s.desk, s.company, "Desk", "1001", std::nullopt, std::nullopt,
                                               std::nullopt, false);
         },
         "SIP registration is disabled for this account."},
        {"suspended provider", [](Registrations& s) { s.provider_service->suspend_provider(s.provider); },
         "Only an active SIP provider can be used for registration."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new fixture per case keeps one case's suspension or archiving from showing up in the
        // next.
        Registrations s;
        c.make_unavailable(s);

        EXPECT_EQ(
            error_message<SipRegistrationUnavailableError>([&] { s.service.register_account(s.desk, s.company); }),
            c.message);
        EXPECT_EQ(
            error_message<SipRegistrationUnavailableError>([&] { s.service.test_registration(s.desk, s.company); }),
            c.message);
        EXPECT_EQ(s.intent(s.desk), SipRegistrationIntent::DISCONNECTED) << "a refused register persists nothing";
        EXPECT_TRUE(s.gateway->calls.empty());
        // The rules are checked before the secret is decrypted, so a refused call never produces
        // the plain text.
        EXPECT_EQ(s.encryption->decryptions, 0);

        EXPECT_EQ(s.service.get_registration(s.desk, s.company).state(), SipRegistrationState::OFFLINE);
        // Sets the wish through the account service, since registering is refused here. Without it
        // the wish would already be DISCONNECTED and the check after unregister would prove
        // nothing.
        s.account_service->request_registration(s.desk, s.company);
        EXPECT_EQ(s.service.unregister(s.desk, s.company).state(), SipRegistrationState::OFFLINE);
        EXPECT_EQ(s.intent(s.desk), SipRegistrationIntent::DISCONNECTED);
    }
}

TEST(SipRegistrationService, ContextErrorsKeepTheAccountServicesTypesAndConvertOnlyAMissingProvider) {
    Registrations s;
    const Uuid other_company = s.add_company();
    // Used first as an unknown account id, then as the provider id of an account whose provider
    // does not exist.
    const Uuid missing = Uuid::parse("9a1f2b3c-4d5e-4f60-8a7b-1c2d3e4f5a6b");

    EXPECT_EQ(error_message<SipAccountNotFoundError>([&] { s.service.get_registration(missing, s.company); }),
              "SIP account 9a1f2b3c-4d5e-4f60-8a7b-1c2d3e4f5a6b was not found.");
    // The account exists but is requested for another company. The account service's own error
    // type comes through and is not turned into a registration error.
    EXPECT_EQ(error_message<SipAccountCompanyAccessError>([&] { s.service.register_account(s.desk, other_company); }),
              "SIP account belongs to another company.");

    // The account is found and belongs to the right company, so only its provider is missing. That
    // error changes type to SipRegistrationUnavailableError but keeps the text naming the
    // provider.
    const Uuid orphan = s.store_account_under(s.company, missing);
    EXPECT_EQ(error_message<SipRegistrationUnavailableError>([&] { s.service.get_registration(orphan, s.company); }),
              "SIP provider 9a1f2b3c-4d5e-4f60-8a7b-1c2d3e4f5a6b was not found.");

    // This provider does exist, so the look-up succeeds and only the comparison of the two
    // companies can refuse it.
    const Uuid foreign_provider = s.add_provider(other_company, "Foreign");
    const Uuid mismatched = s.store_account_under(s.company, foreign_provider);
    // Reading and unregistering skip the availability rules, but not this ownership check.
    for (const auto& action : std::vector<std::function<void()>>{
             [&] { s.service.get_registration(mismatched, s.company); },
             [&] { s.service.unregister(mismatched, s.company); },
             [&] { s.service.register_account(mismatched, s.company); },
         }) {
        EXPECT_EQ(error_message<SipRegistrationProviderMismatchError>(action),
                  "SIP provider belongs to another company.");
    }
    EXPECT_TRUE(s.gateway->calls.empty());
}

TEST(SipRegistrationService, RestoreCountsHandedOverAndFailedAccounts) {
    Registrations s;
    const Uuid archived = s.add_account(s.company, s.provider, "Archived", "1002");
    const Uuid second_provider = s.add_provider(s.company, "Second carrier");
    const Uuid on_suspended_provider = s.add_account(s.company, second_provider, "Behind", "1003");
    // The wishes are set while all three accounts and both providers are still active; the
    // archiving and suspending come afterwards, as they might between two program runs.
    for (const Uuid& id : {s.desk, archived, on_suspended_provider}) {
        s.account_service->request_registration(id, s.company);
    }
    s.account_service->archive_account(archived, s.company);
    s.provider_service->suspend_provider(second_provider);

    // Three accounts wish to be connected. The desk account starts; the archived one and the one
    // behind the suspended provider are refused before the gateway is reached, which gives 1
    // started, 2 failed and a single call.
    EXPECT_EQ(s.service.restore_desired_registrations(), (RestoredRegistrations{.started = 1, .failed = 2}));
    ASSERT_EQ(s.gateway->calls.size(), 1u);
    EXPECT_EQ(s.gateway->calls[0].operation, "register");
    EXPECT_EQ(s.gateway->calls[0].account.account_id(), s.desk);
    EXPECT_TRUE(s.gateway->records.at(s.desk).is_registered());
    EXPECT_EQ(s.intent(archived), SipRegistrationIntent::CONNECTED) << "restore changes no wish";
}

TEST(SipRegistrationService, RestoreCountsARefusedRegisterAsFailedAndGoesOnAfterErrors) {
    Registrations s;
    const Uuid refused = s.add_account(s.company, s.provider, "Refused", "1002");
    const Uuid raising = s.add_account(s.company, s.provider, "Raising", "1003");
    // Will carry a secret that the fixture's encryption cannot read.
    const Uuid stale_key = s.add_account(s.company, s.provider, "Stale key", "1004");
    const Uuid other_company = s.add_company();
    const Uuid elsewhere = s.add_account(other_company, s.add_provider(other_company), "Elsewhere", "2001");
    for (const Uuid& id : {s.desk, refused, raising, stale_key}) s.account_service->request_registration(id, s.company);
    // Asked for separately, because a wish has to be requested in the name of the account's own
    // company.
    s.account_service->request_registration(elsewhere, other_company);
    s.gateway->outcomes[refused] = ScriptedRegistrationGateway::Outcome::refuse;
    s.gateway->outcomes[raising] = ScriptedRegistrationGateway::Outcome::raise;
    // A second encryption object stands for a changed key. The account is read back after its wish
    // was set, so replacing the secret keeps the wish and restoring still tries it.
    const quorvel::testing::CountingSecretEncryption other_key;
    s.accounts->update(s.stored_account(stale_key).replace_encrypted_secret(other_key.encrypt("old")));

    std::map<Uuid, std::string> reasons;
    // Five wishes: the desk account and the one in the other company start, while the refusal, the
    // thrown error and the undecryptable secret each count as failed. The callback runs for
    // failures only, so three reasons are collected.
    EXPECT_EQ(s.service.restore_desired_registrations(
                  [&](const Uuid& id, const std::string& reason) { reasons[id] = reason; }),
              (RestoredRegistrations{.started = 2, .failed = 3}));
    EXPECT_EQ(s.gateway->records.at(refused).state(), SipRegistrationState::FAILED);
    // The refusal is reported with the record's own text, like the other failures.
    EXPECT_EQ(reasons.size(), 3u);
    // The gateway marked this record with "403 Forbidden", and that is the text the callback
    // receives; the fallback wording would apply only to a record without an error.
    EXPECT_EQ(reasons.at(refused), s.gateway->records.at(refused).last_error().value_or("SIP registration operation failed."));
    EXPECT_TRUE(s.gateway->records.at(elsewhere).is_registered()) << "each account acts for its own company";
    EXPECT_TRUE(same_secret(s.gateway->calls.back().secret, "desk-secret"));
}

TEST(SipRegistrationService, RestoreWithoutWishesCallsNothing) {
    Registrations s;
    // The desk account exists but does not wish to be connected, so it counts neither as started
    // nor as failed.
    EXPECT_EQ(s.service.restore_desired_registrations(), (RestoredRegistrations{.started = 0, .failed = 0}));
    EXPECT_TRUE(s.gateway->calls.empty());
    EXPECT_EQ(s.encryption->decryptions, 0);
}

TEST(SipRegistrationService, CloseClosesTheGateway) {
    Registrations s;
    s.service.close();
    EXPECT_EQ(s.gateway->closes, 1);
}

TEST(SipRegistrationService, RefusesMissingCollaborators) {
    Registrations s;
    // One collaborator is null at a time and the clock is left to its default, so each message
    // belongs to exactly one check.
    EXPECT_EQ(error_message<TypeError>([&] { SipRegistrationService(nullptr, s.provider_service, s.gateway); }),
              "account_service must be an instance of SipAccountService.");
    EXPECT_EQ(error_message<TypeError>([&] { SipRegistrationService(s.account_service, nullptr, s.gateway); }),
              "provider_service must be an instance of SipProviderService.");
    EXPECT_EQ(error_message<TypeError>([&] { SipRegistrationService(s.account_service, s.provider_service, nullptr); }),
              "registration_gateway must be an instance of SipRegistrationGateway.");
}
