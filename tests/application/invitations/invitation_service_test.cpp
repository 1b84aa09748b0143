/*
 * Takes invitations through their life: creation with a mailed link, lookup by token or id,
 * acceptance, cancellation, expiry, listing and counting. Expiry needs no timer here: a test moves
 * the clock, and the next service call that meets the invitation records it in the store. The
 * service reaches the in-memory store through a wrapper that can slip in a change right after a
 * read, while the assertions look at the store directly and so bypass that wrapper. Refusals are
 * matched by exception type and exact message, and often by what was left in the store or the mail
 * recorder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "application/invitations/invitation_service.hpp"
#include "common/errors.hpp"
#include "common/time.hpp"
#include "domain/companies/company.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/recording_email_service.hpp"
#include "tests/support/tenancy_fixture.hpp"

using namespace quorvel;
using namespace quorvel::application;
using namespace std::chrono_literals;
using domain::AuthAccountRole;
using domain::Company;
using domain::CompanyStatus;
using domain::Invitation;
using domain::InvitationStatus;
using quorvel::testing::error_message;

namespace {

// Has no query part, so links built on it get "?invite="; bases with a query are tried in the link
// test.
constexpr const char* kBase = "http://127.0.0.1:8000/register";

// The stored invitation is changed by "another request" right after the service has read it, as a
// sign-up committing between the read and the write of a cancel or an expiry would.
class RacingInvitationRepository final : public domain::InvitationRepository {
public:
    // Shares the wrapped store with its other owners, so writes made around this wrapper are
    // visible through it.
    explicit RacingInvitationRepository(std::shared_ptr<domain::InvitationRepository> inner) : inner_(std::move(inner)) {}

    // Runs once, after the next read by id, token or address.
    mutable std::function<void()> after_next_read;

    void add(const Invitation& i) override { inner_->add(i); }
    void update(const Invitation& i) override { inner_->update(i); }
    // Passed on untouched, because the inner store has to decide whether the invitation is still
    // pending at the moment of the write.
    bool update_if_pending(const Invitation& i) override { return inner_->update_if_pending(i); }
    std::optional<Invitation> get_by_id(const Uuid& id) const override { return raced(inner_->get_by_id(id)); }
    std::optional<Invitation> get_by_token_hash(std::string_view h) const override {
        return raced(inner_->get_by_token_hash(h));
    }
    std::optional<Invitation> get_pending_by_email(const Uuid& c, std::string_view e) const override {
        return raced(inner_->get_pending_by_email(c, e));
    }
    // Listing and counting do not fire the hook; one that is set stays armed until a read by id,
    // token or address.
    std::vector<Invitation> list_company(const Uuid& c) const override { return inner_->list_company(c); }
    std::size_t count(const std::optional<Uuid>& c) const override { return inner_->count(c); }

private:
    // The argument is read before this body runs, so the caller receives the old value while the
    // hook changes the store behind it.
    std::optional<Invitation> raced(std::optional<Invitation> read) const {
        // The hook is emptied before it is called. It therefore runs once, and a read made from
        // inside it through this wrapper cannot start it again.
        if (after_next_read) std::exchange(after_next_read, nullptr)();
        return read;
    }

    std::shared_ptr<domain::InvitationRepository> inner_;
};

struct InvitationServiceTest : ::testing::Test, quorvel::testing::TenancyFixture {
    // Kept by its concrete type so that tests can inspect the sent messages and make delivery
    // fail.
    std::shared_ptr<quorvel::testing::RecordingEmailService> email =
        std::make_shared<quorvel::testing::RecordingEmailService>();
    // Only the service goes through the wrapper. Checks made through `stores.invitations` neither
    // fire the hook nor depend on it.
    std::shared_ptr<RacingInvitationRepository> invitations =
        std::make_shared<RacingInvitationRepository>(stores.invitations);
    // Declared after the wrapper and the mail recorder, which must be constructed before they are
    // passed in.
    InvitationService service{invitations, stores.companies, email, kBase, clock};
    Company acme = add_company();
    // Just an id: no account is stored under it, and creation works all the same.
    Uuid admin_id = Uuid::random_v4();

    InvitationCreationResult invite(const std::string& address = "new.hire@example.com",
                                    AuthAccountRole role = AuthAccountRole::OPERATOR, int lifetime_hours = 72) {
        return service.create_invitation(acme.company_id(), admin_id, address, role, lifetime_hours);
    }

    // Reads the store directly, since the invitation passed in is a snapshot that does not follow
    // later changes.
    InvitationStatus stored_status(const Invitation& invitation) {
        return stores.invitations->get_by_id(invitation.invitation_id())->status();
    }

    // Another request turns the stored invitation accepted.
    void accept_elsewhere(const Invitation& invitation) {
        // Uses the unconditional `update`, which stands for a write that got there first.
        stores.invitations->update(invitation.accept(clock));
    }
};

TEST_F(InvitationServiceTest, CreationStoresOnlyTheDigestAndMailsTheLinkOnce) {
    // A fixed instant lets the whole mail text be compared. With the 72-hour lifetime, 1 May
    // 10:00:00.123456 becomes 4 May at the same time, microseconds included.
    clock.set(parse_iso("2024-05-01T10:00:00.123456+00:00").instant);
    auto created = invite("  New.Hire@Example.COM ", AuthAccountRole::COMPANY_ADMINISTRATOR);

    // These characters need no escaping in a URL query, which matters because the mailed link
    // contains the token exactly as it was returned.
    EXPECT_THAT(created.token, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
    // The invitation holds only the digest, so the plain token is found in this result and in the
    // mail, and cannot be read back from the stored invitation.
    EXPECT_EQ(created.invitation.token_hash(), InvitationService::hash_token(created.token));
    EXPECT_NE(created.invitation.token_hash(), created.token);
    EXPECT_EQ(*stores.invitations->get_by_id(created.invitation.invitation_id()), created.invitation);
    EXPECT_EQ(created.invitation.email(), "new.hire@example.com");
    EXPECT_EQ(created.invitation.created_by_account_id(), admin_id);
    EXPECT_EQ(created.invitation.expires_at(), clock.now() + 72h);

    // Stops the test if nothing was sent, because `front()` on an empty list is undefined.
    ASSERT_EQ(email->sent().size(), 1u);
    const EmailMessage message = email->sent().front();
    EXPECT_EQ(message.recipient(), "new.hire@example.com");
    EXPECT_EQ(message.subject(), "Приглашение в Quorvel Platform");
    // Comparing the whole text pins the role's display name, the link and the expiry with its UTC
    // offset.
    EXPECT_EQ(message.text_body(),
              "Вас пригласили присоединиться к Quorvel Platform.\n"
              "\n"
              "Роль: Company Administrator\n"
              "Ссылка для регистрации:\n"
              "http://127.0.0.1:8000/register?invite=" +
                  created.token +
                  "\n"
                  "\n"
                  "Ссылка действует до:\n"
                  "2024-05-04T10:00:00.123456+00:00");

    // Every invitation gets a token of its own.
    EXPECT_NE(invite("second@example.com").token, created.token);
}

TEST_F(InvitationServiceTest, TheDigestIsSha256OfTheStrippedToken) {
    // The well-known SHA-256 example for "abc", so the digest is checked against an outside value
    // and not against the code's own result.
    EXPECT_EQ(InvitationService::hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Stripping comes before hashing, so a token copied with blanks or a line break still leads to
    // the same invitation.
    EXPECT_EQ(InvitationService::hash_token(" \tabc\n"), InvitationService::hash_token("abc"));
    // A token that is blank after stripping is refused; otherwise the digest of an empty string
    // would be looked up.
    EXPECT_EQ(error_message<ValueError>([] { InvitationService::hash_token("   "); }),
              "Invitation token cannot be empty.");
}

TEST_F(InvitationServiceTest, LinkJoinsTheTokenWithQuestionMarkOrAmpersand) {
    // The joining character depends on whether the base already contains a question mark. Without
    // one the link gets "?invite="; with one it gets "&invite=", even after a bare trailing "?",
    // which gives "/?&invite=TOKEN". Blanks around the base are dropped.
    struct Case {
        const char* base;
        const char* link;
    } cases[] = {
        {"http://127.0.0.1:8000/register", "http://127.0.0.1:8000/register?invite=TOKEN"},
        {"  http://127.0.0.1:8000/register?lang=ru ", "http://127.0.0.1:8000/register?lang=ru&invite=TOKEN"},
        {"http://127.0.0.1:8000/?", "http://127.0.0.1:8000/?&invite=TOKEN"},
    };
    for (const auto& c : cases) {
        // The base is fixed at construction, so each case needs a service of its own.
        InvitationService configured(stores.invitations, stores.companies, email, c.base, clock);
        EXPECT_EQ(configured.registration_link("TOKEN"), c.link) << c.base;
    }
    // Goes through a full creation to show that the mail uses the same joining rule as
    // `registration_link`.
    InvitationService with_query(stores.invitations, stores.companies, email, "http://127.0.0.1/r?x=1", clock);
    auto created = with_query.create_invitation(acme.company_id(), admin_id, "q@example.com", AuthAccountRole::SUPERVISOR);
    EXPECT_THAT(email->sent().back().text_body(),
                ::testing::HasSubstr("Роль: Supervisor\nСсылка для регистрации:\nhttp://127.0.0.1/r?x=1&invite=" +
                                     created.token + "\n"));
}

TEST_F(InvitationServiceTest, ConstructionRefusesMissingPartsAndABlankBase) {
    EXPECT_EQ(error_message<TypeError>([&] { InvitationService(nullptr, stores.companies, email, kBase); }),
              "invitation_repository must be an instance of InvitationRepository.");
    EXPECT_EQ(error_message<TypeError>([&] { InvitationService(stores.invitations, nullptr, email, kBase); }),
              "company_repository must be an instance of CompanyRepository.");
    EXPECT_EQ(error_message<TypeError>([&] { InvitationService(stores.invitations, stores.companies, nullptr, kBase); }),
              "email_service must be an instance of EmailService.");
    // The base is judged after stripping, so blanks alone count as empty.
    EXPECT_EQ(error_message<ValueError>([&] { InvitationService(stores.invitations, stores.companies, email, " \t"); }),
              "registration_base_url cannot be empty.");
}

TEST_F(InvitationServiceTest, RefusedCreationsStoreAndMailNothing) {
    const Company archived = add_company(CompanyStatus::ARCHIVED);
    const Uuid unknown = Uuid::random_v4();
    // Some rows break several rules at once, and the expected message then shows which check comes
    // first: company, role, address, lifetime. For example, a blank address with a lifetime of 0
    // reports the address. The value 721 lies just above the limit of 720 hours.
    struct Case {
        Uuid company_id;
        std::string address;
        AuthAccountRole role;
        int lifetime_hours;
        // Holds `error_message` for the exception type the row expects, so one loop can check
        // different types along with their texts.
        std::function<std::string(const std::function<void()>&)> message_of;
        std::string message;
    } cases[] = {
        {unknown, "a@example.com", AuthAccountRole::OPERATOR, 72, error_message<InvitationCompanyNotFoundError>,
         "Company " + unknown.to_string() + " was not found."},
        // The company is judged before the role and the address.
        {archived.company_id(), " ", AuthAccountRole::SUPER_ADMINISTRATOR, 72,
         error_message<InvitationCompanyUnavailableError>, "Archived company cannot create invitations."},
        {acme.company_id(), " ", AuthAccountRole::SUPER_ADMINISTRATOR, 72, error_message<InvitationRoleNotAllowedError>,
         "Invitation cannot grant the super_administrator role."},
        {acme.company_id(), "  ", AuthAccountRole::OPERATOR, 0, error_message<ValueError>,
         "Invitation email cannot be empty."},
        {acme.company_id(), "a@example.com", AuthAccountRole::OPERATOR, 0, error_message<ValueError>,
         "lifetime_hours must be greater than zero."},
        {acme.company_id(), "a@example.com", AuthAccountRole::OPERATOR, 721, error_message<ValueError>,
         "Invitation lifetime cannot exceed 720 hours."},
        {acme.company_id(), "a.b@example", AuthAccountRole::OPERATOR, 72, error_message<ValueError>,
         "Invitation email must be valid."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.message_of([&] { service.create_invitation(c.company_id, admin_id, c.address, c.role, c.lifetime_hours); }),
                  c.message);
    }
    // Counts after the whole table, so a single row that stored or mailed something would show
    // here.
    EXPECT_EQ(stores.invitations->count(), 0u);
    EXPECT_TRUE(email->sent().empty());
}

TEST_F(InvitationServiceTest, SuspendedCompaniesInviteAndOneAddressMayBeInvitedIntoTwoCompanies) {
    // Suspension does not stop a company from inviting, though it does stop a sign-up; an archived
    // company cannot invite at all.
    const Company suspended = add_company(CompanyStatus::SUSPENDED);
    invite("shared@example.com");
    // The address already has a pending invitation from `acme`. This one succeeds because the rule
    // against a second pending invitation applies within one company.
    auto other = service.create_invitation(suspended.company_id(), admin_id, "shared@example.com",
                                           AuthAccountRole::OPERATOR);
    EXPECT_EQ(other.invitation.status(), InvitationStatus::PENDING);
    EXPECT_EQ(stores.invitations->count(), 2u);
}

TEST_F(InvitationServiceTest, ASecondInvitationWaitsUntilTheFirstHasRunOut) {
    auto first = invite("twice@example.com", AuthAccountRole::OPERATOR, 1);
    // Capitals and a leading blank do not get around the rule, as the address is normalised before
    // the search for a pending invitation.
    EXPECT_EQ(error_message<InvitationAlreadyExistsError>([&] { invite(" TWICE@example.com"); }),
              "A pending invitation for this email already exists.");
    EXPECT_EQ(email->sent().size(), 1u);

    // One hour is exactly the lifetime of the first invitation, and reaching that instant already
    // counts as expired.
    clock.advance(1h);
    auto second = invite("twice@example.com");
    // The second creation itself recorded this expiry; no other service call came in between.
    EXPECT_EQ(stored_status(first.invitation), InvitationStatus::EXPIRED);
    EXPECT_EQ(stored_status(second.invitation), InvitationStatus::PENDING);
}

TEST_F(InvitationServiceTest, AnExpiredInvitationFoundOnCreationStaysExpiredWhenCreationFails) {
    auto first = invite("late@example.com", AuthAccountRole::OPERATOR, 1);
    clock.advance(2h);
    // A lifetime of 0 is refused only after the old invitation has been looked up and marked
    // expired.
    EXPECT_EQ(error_message<ValueError>([&] { invite("late@example.com", AuthAccountRole::OPERATOR, 0); }),
              "lifetime_hours must be greater than zero.");
    // The failed creation does not take the expiry back, since the old invitation has run out
    // whatever becomes of the new one.
    EXPECT_EQ(stored_status(first.invitation), InvitationStatus::EXPIRED);
}

TEST_F(InvitationServiceTest, AFailedMailCancelsTheInvitationAndHandsOutNoToken) {
    email->set_failing(true);
    // The invitation is stored before the mail goes out, so a failed delivery has to be made good
    // by cancelling it. The delivery error then reaches the caller in place of a result, so no
    // token is handed out.
    EXPECT_EQ(error_message<EmailDeliveryError>([&] { invite("unlucky@example.com"); }),
              "SMTP server refused the message.");
    // An invitation left pending would block the address, although nobody had received its link.
    EXPECT_FALSE(stores.invitations->get_pending_by_email(acme.company_id(), "unlucky@example.com"));
    const auto listed = service.list_company_invitations(acme.company_id());
    // Stops here if the list is empty, because the next lines index into it.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].status(), InvitationStatus::CANCELLED);
    EXPECT_TRUE(listed[0].cancelled_at());
    // The address can be invited again at once.
    email->set_failing(false);
    EXPECT_EQ(invite("unlucky@example.com").invitation.status(), InvitationStatus::PENDING);
}

TEST_F(InvitationServiceTest, TokenLookupFindsOnlyAUsableInvitation) {
    auto pending = invite("pending@example.com");
    EXPECT_EQ(service.get_invitation_by_token("  " + pending.token + "\n"), pending.invitation);
    EXPECT_EQ(error_message<InvitationNotFoundError>([&] { service.get_invitation_by_token("no-such-token"); }),
              "Invitation was not found.");
    EXPECT_EQ(error_message<ValueError>([&] { service.get_invitation_by_token(" "); }),
              "Invitation token cannot be empty.");

    auto cancelled = invite("cancelled@example.com");
    service.cancel_invitation(cancelled.invitation.invitation_id());
    auto accepted = invite("accepted@example.com");
    // Accepted through the service while still valid, so the later refusal is due to its status
    // and not to its age.
    service.accept_invitation(accepted.token);
    auto expiring = invite("expiring@example.com", AuthAccountRole::OPERATOR, 1);
    // Only the invitation with the one-hour lifetime runs out; the others have 72 hours, so their
    // refusals come from the stored status.
    clock.advance(1h);

    EXPECT_EQ(error_message<InvitationUnavailableError>([&] { service.get_invitation_by_token(expiring.token); }),
              "Invitation has expired.");
    EXPECT_EQ(stored_status(expiring.invitation), InvitationStatus::EXPIRED);  // saved before the refusal
    EXPECT_EQ(error_message<InvitationUnavailableError>([&] { service.get_invitation_by_token(cancelled.token); }),
              "Invitation has been cancelled.");
    EXPECT_EQ(error_message<InvitationUnavailableError>([&] { service.get_invitation_by_token(accepted.token); }),
              "Invitation has already been accepted.");
}

TEST_F(InvitationServiceTest, LookupByIdGivesEveryStatusAndRecordsExpiry) {
    auto created = invite("by.id@example.com", AuthAccountRole::OPERATOR, 1);
    // Lookup by id returns the invitation whatever its status, whereas lookup by token refuses one
    // that is no longer usable.
    EXPECT_EQ(service.get_invitation(created.invitation.invitation_id()).status(), InvitationStatus::PENDING);
    clock.advance(1h);  // the exact instant of expiry counts as expired
    auto read = service.get_invitation(created.invitation.invitation_id());
    EXPECT_EQ(read.status(), InvitationStatus::EXPIRED);
    // Expiry counts as a change, so it stamps `updated_at` as well as the status.
    EXPECT_EQ(read.updated_at(), clock.now());
    EXPECT_EQ(*stores.invitations->get_by_id(read.invitation_id()), read);

    const Uuid unknown = Uuid::random_v4();
    // The message names the id that was asked for, while the one for an unknown token does not
    // repeat the token.
    EXPECT_EQ(error_message<InvitationNotFoundError>([&] { service.get_invitation(unknown); }),
              "Invitation " + unknown.to_string() + " was not found.");
}

TEST_F(InvitationServiceTest, OnlyAPendingInvitationCanBeCancelled) {
    auto pending = invite("cancel.me@example.com");
    // Moves the clock so that the cancellation time differs from the creation time.
    clock.tick();
    auto cancelled = service.cancel_invitation(pending.invitation.invitation_id());
    EXPECT_EQ(cancelled.status(), InvitationStatus::CANCELLED);
    EXPECT_EQ(cancelled.cancelled_at(), clock.now());
    EXPECT_EQ(*stores.invitations->get_by_id(cancelled.invitation_id()), cancelled);

    auto accepted = invite("accepted@example.com");
    service.accept_invitation(accepted.token);
    auto run_out = invite("run.out@example.com", AuthAccountRole::OPERATOR, 1);
    clock.advance(2h);
    // The last two pointers lead to snapshots that still say pending. Only their ids are used, so
    // the refusal comes from what the service finds in the store.
    for (const Invitation* invitation : {&cancelled, &accepted.invitation, &run_out.invitation}) {
        EXPECT_EQ(error_message<InvitationUnavailableError>(
                      [&] { service.cancel_invitation(invitation->invitation_id()); }),
                  "Only a pending invitation can be cancelled.");
    }
    // The refused cancel still recorded that this invitation had run out.
    EXPECT_EQ(stored_status(run_out.invitation), InvitationStatus::EXPIRED);
    EXPECT_EQ(stored_status(accepted.invitation), InvitationStatus::ACCEPTED);
}

// A cancel and an expiry write only while the stored invitation is still pending: an invitation a
// sign-up accepted after the service read it stays accepted.
TEST_F(InvitationServiceTest, CancelAndExpiryNeverOverwriteAnInvitationAcceptedMeanwhile) {
    auto to_cancel = invite("cancel.race@example.com");
    // The cancel reads a pending invitation, the hook then accepts it in the store, and the
    // conditional write finds it no longer pending.
    invitations->after_next_read = [&] { accept_elsewhere(to_cancel.invitation); };
    // A conflict, not "unavailable": the status was fine when read and changed before the write.
    EXPECT_EQ(error_message<InvitationConflictError>([&] { service.cancel_invitation(to_cancel.invitation.invitation_id()); }),
              "Invitation is no longer pending.");
    EXPECT_EQ(stored_status(to_cancel.invitation), InvitationStatus::ACCEPTED);

    auto to_expire = invite("expiry.race@example.com", AuthAccountRole::OPERATOR, 1);
    // Built while the clock is still inside the one-hour lifetime, so its acceptance time is
    // valid, but stored only when the hook runs.
    const Invitation accepted_in_time = to_expire.invitation.accept(clock);
    clock.advance(1h);
    invitations->after_next_read = [&] { stores.invitations->update(accepted_in_time); };
    // The lookup reads a pending invitation past its expiry and tries to mark it expired, but the
    // acceptance has been stored first.
    EXPECT_EQ(error_message<InvitationConflictError>([&] { service.get_invitation_by_token(to_expire.token); }),
              "Invitation is no longer pending.");
    // Compares the whole invitation, so the acceptance time must survive as well as the status.
    EXPECT_EQ(*stores.invitations->get_by_id(accepted_in_time.invitation_id()), accepted_in_time);
}

TEST_F(InvitationServiceTest, ListingShowsEveryInvitationNewestFirstAndRecordsExpiry) {
    auto older = invite("older@example.com", AuthAccountRole::OPERATOR, 1);
    // Gives the two invitations different creation times, without which "newest first" would not
    // be defined.
    clock.tick();
    auto newer = invite("newer@example.com", AuthAccountRole::SUPERVISOR, 5);
    // The older invitation had one hour and has now run out; the newer one had five and stays
    // pending.
    clock.advance(1h);

    auto listed = service.list_company_invitations(acme.company_id());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].invitation_id(), newer.invitation.invitation_id());
    EXPECT_EQ(listed[0].status(), InvitationStatus::PENDING);
    EXPECT_EQ(listed[1].invitation_id(), older.invitation.invitation_id());
    EXPECT_EQ(listed[1].status(), InvitationStatus::EXPIRED);
    // Listing writes the expiry to the store; it does not merely show it in the returned copy.
    EXPECT_EQ(stored_status(older.invitation), InvitationStatus::EXPIRED);

    // An archived company's invitations can still be listed and counted.
    auto archived = acme.archive(clock);
    stores.companies->update(archived);
    EXPECT_EQ(service.list_company_invitations(acme.company_id()).size(), 2u);
    EXPECT_EQ(service.count_invitations(acme.company_id()), 2u);
    // Without a company the count covers all of them. It is also 2 because only `acme` has
    // invitations in this test.
    EXPECT_EQ(service.count_invitations(), 2u);
    const Uuid unknown = Uuid::random_v4();
    EXPECT_EQ(error_message<InvitationCompanyNotFoundError>([&] { service.list_company_invitations(unknown); }),
              "Company " + unknown.to_string() + " was not found.");
    // Counting for an unknown company is an error, not zero, so a wrong id does not pass for a
    // company without invitations.
    EXPECT_THROW(service.count_invitations(unknown), InvitationCompanyNotFoundError);
}

TEST_F(InvitationServiceTest, AcceptingTurnsAPendingInvitationAcceptedOnce) {
    auto created = invite("accept@example.com");
    // Makes the acceptance time differ from the creation time, so the check on `accepted_at`
    // cannot pass by accident.
    clock.tick();
    auto accepted = service.accept_invitation(created.token);
    EXPECT_EQ(accepted.status(), InvitationStatus::ACCEPTED);
    EXPECT_EQ(accepted.accepted_at(), clock.now());
    EXPECT_EQ(*stores.invitations->get_by_id(accepted.invitation_id()), accepted);
    // The first call stored the new status, so the same token is refused from then on.
    EXPECT_EQ(error_message<InvitationUnavailableError>([&] { service.accept_invitation(created.token); }),
              "Invitation has already been accepted.");
}

}  // namespace
