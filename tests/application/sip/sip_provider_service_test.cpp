/*
 * Pins down the rules SipProviderService adds on top of its provider and company repositories:
 * unique names inside a company, what an inactive company may still do, which error each failure
 * raises, and list order. Most tests build a fresh SipServices, seed it through add_company and
 * add_provider, call the service, then read the stored record back, so the returned value and the
 * persisted one are both covered. Failures are matched by exception type and by exact text. The
 * racing test skips the fixture and wires the service to a repository whose name look-up finds
 * nothing, which leaves the write itself as the only place a duplicate can be caught.
 */
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <type_traits>

#include "application/sip/sip_provider_service.hpp"
#include "common/errors.hpp"
#include "tests/application/sip/sip_services_fixture.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::application;
using domain::CompanyStatus;
using domain::SipProviderStatus;
using domain::SipTransport;
using quorvel::testing::error_message;
using quorvel::testing::SipServices;

namespace {

// Service errors stay outside ValueError so that a caller can tell a refusal by the service from a
// bad field value. The tests below rely on that split: a name that is too short is expected as
// ValueError, a duplicate name as a service error.
static_assert(std::is_base_of_v<Error, SipProviderServiceError> &&
              !std::is_base_of_v<ValueError, SipProviderServiceError>);
// These four let one catch of SipProviderServiceError cover a missing provider, a duplicate, a
// missing company and an inactive company. Breaking the hierarchy stops the build instead of
// failing a test.
static_assert(std::is_base_of_v<SipProviderServiceError, SipProviderNotFoundError>);
static_assert(std::is_base_of_v<SipProviderServiceError, SipProviderAlreadyExistsError>);
static_assert(std::is_base_of_v<SipProviderServiceError, SipProviderCompanyNotFoundError>);
static_assert(std::is_base_of_v<SipProviderServiceError, SipProviderCompanyUnavailableError>);

// Expected both when the service's own name check refuses and when the storage does, so a caller
// sees the same text whichever one caught the duplicate.
constexpr const char* kAlreadyExists = "A SIP provider with this name already exists for the company.";

// update_provider replaces the whole record, so everything except the name is passed back from the
// given snapshot. An old snapshot therefore also asks for its old status: one read while ACTIVE
// requests ACTIVE again, even if the stored provider has been suspended since.
domain::SipProvider rename(SipProviderService& service, const domain::SipProvider& provider, const std::string& name) {
    return service.update_provider(provider.provider_id(), name, provider.host(), provider.port(), provider.transport(),
                                   provider.registration_transport(), provider.call_transport(),
                                   provider.outbound_proxy(), provider.realm(), provider.registration_required(),
                                   provider.status());
}

// Answers every name look-up with "free", as when another request takes the name between this
// request's check and its write: only the storage's own guard is left.
class RacingProviderRepository final : public domain::SipProviderRepository {
public:
    // Writes go to the real in-memory repository, so its refusal of a duplicate name still happens
    // and its exception passes through here unchanged.
    void add(const domain::SipProvider& provider) override { inner.add(provider); }
    void update(const domain::SipProvider& provider) override { inner.update(provider); }
    std::optional<domain::SipProvider> get_by_id(const Uuid& id) const override { return inner.get_by_id(id); }
    std::optional<domain::SipProvider> get_by_name(const Uuid&, std::string_view) const override {
        return std::nullopt;
    }
    std::vector<domain::SipProvider> list_all(const std::optional<Uuid>& company_id) const override {
        return inner.list_all(company_id);
    }
    std::size_t count(const std::optional<Uuid>& company_id) const override { return inner.count(company_id); }

    // Public so that the test can inspect what was really stored without going through the
    // service.
    domain::InMemorySipProviderRepository inner;
};

}  // namespace

TEST(SipProviderService, NamesAreUniquePerCompanyRegardlessOfCaseAndSpacing) {
    SipServices s;
    const Uuid company = s.add_company();
    const Uuid other_company = s.add_company();
    s.add_provider(company, "Main Carrier");

    // Letter case is ignored, outer spaces are dropped, and a tab or a run of spaces counts as one
    // space. "  MAIN\tCARRIER " thus compares equal to "Main Carrier", as do the other two.
    for (const char* clash : {"main carrier", "Main  Carrier", "  MAIN\tCARRIER "}) {
        EXPECT_EQ(error_message<SipProviderAlreadyExistsError>([&] { s.add_provider(company, clash); }), kAlreadyExists)
            << clash;
    }
    // The count is still one, so none of the three refused calls left a record behind.
    EXPECT_EQ(s.providers->count(company), 1u);

    const auto elsewhere = s.stored_provider(s.add_provider(other_company, "Main Carrier"));
    EXPECT_EQ(elsewhere.company_id(), other_company);
    // Spacing is normalised in the stored name, but case is kept: "  Backup   Carrier " becomes
    // "Backup Carrier", not "backup carrier".
    const auto spaced = s.stored_provider(s.add_provider(company, "  Backup   Carrier "));
    EXPECT_EQ(spaced.name(), "Backup Carrier");
    EXPECT_EQ(spaced.status(), SipProviderStatus::ACTIVE);
}

TEST(SipProviderService, UpdateMayTakeAVariantOfItsOwnNameButNotAnothers) {
    SipServices s;
    const Uuid company = s.add_company();
    const auto main = s.stored_provider(s.add_provider(company, "Main carrier"));
    s.add_provider(company, "Backup");

    // The new name collides only with the provider being updated. If the uniqueness check did not
    // leave that record out, a mere change of case would be refused as a duplicate.
    EXPECT_EQ(rename(*s.provider_service, main, "MAIN CARRIER").name(), "MAIN CARRIER");
    EXPECT_EQ(s.stored_provider(main.provider_id()).name(), "MAIN CARRIER");

    // The snapshot still holds the old name "Main carrier", which does no harm because rename
    // takes only the other fields from it.
    EXPECT_EQ(error_message<SipProviderAlreadyExistsError>([&] { rename(*s.provider_service, main, "backup"); }),
              kAlreadyExists);
    EXPECT_EQ(s.stored_provider(main.provider_id()).name(), "MAIN CARRIER");
}

TEST(SipProviderService, UpdateReplacesEveryFieldButKeepsTheCompany) {
    SipServices s;
    const Uuid company = s.add_company();
    const auto before = s.stored_provider(s.add_provider(company));
    // Moves the clock between creation and update; otherwise both timestamps could be equal and
    // the strict comparison at the end would fail.
    s.clock.tick();

    // The general transport is TLS and the registration transport TCP, so the effective value
    // checked below shows that the specific setting wins. Host and proxy are given in mixed case,
    // and the host with outer spaces, to show that they are normalised: " PBX.Example " is stored
    // as "pbx.example".
    const auto after = s.provider_service->update_provider(
        before.provider_id(), "Carrier", " PBX.Example ", 5061, SipTransport::TLS, SipTransport::TCP, std::nullopt,
        std::string("Proxy.Example:5070"), std::string("Corp"), false, SipProviderStatus::SUSPENDED);

    EXPECT_EQ(after, s.stored_provider(before.provider_id()));
    EXPECT_EQ(after.company_id(), company);
    EXPECT_EQ(after.host(), "pbx.example");
    EXPECT_EQ(after.port(), 5061);
    EXPECT_EQ(after.effective_registration_transport(), SipTransport::TCP);
    EXPECT_EQ(after.outbound_proxy(), "proxy.example:5070");
    EXPECT_EQ(after.status(), SipProviderStatus::SUSPENDED);
    EXPECT_FALSE(after.registration_required());
    EXPECT_GT(after.updated_at(), before.updated_at());
}

TEST(SipProviderService, CompanyThatIsNotActiveMayOnlyReadAndSwitchProvidersOff) {
    const struct {
        CompanyStatus status;
        const char* message;
    } cases[] = {
        {CompanyStatus::SUSPENDED, "Suspended company cannot create or modify SIP providers."},
        {CompanyStatus::ARCHIVED, "Archived company cannot create or modify SIP providers."},
    };
    for (const auto& c : cases) {
        SipServices s;
        const Uuid company = s.add_company();
        const auto provider = s.stored_provider(s.add_provider(company, "Carrier"));
        const Uuid second = s.add_provider(company, "Second");
        // The status changes only after both providers exist, because creating them for an
        // inactive company would be refused.
        s.set_company_status(company, c.status);

        EXPECT_EQ(s.provider_service->list_providers(company).size(), 2u);
        EXPECT_EQ(s.provider_service->get_provider(provider.provider_id()), provider);
        // Suspending and archiving stay allowed, as they only switch providers off. The SUSPENDED
        // status set here is also the baseline for the last two checks of the loop.
        EXPECT_EQ(s.provider_service->suspend_provider(provider.provider_id()).status(), SipProviderStatus::SUSPENDED);
        EXPECT_EQ(s.provider_service->archive_provider(second).status(), SipProviderStatus::ARCHIVED);

        EXPECT_EQ(error_message<SipProviderCompanyUnavailableError>([&] { s.add_provider(company, "Third"); }),
                  c.message);
        // This snapshot was taken while the provider was ACTIVE and named "Carrier". If the
        // refused update were stored after all, both the name and the status checked below would
        // change.
        EXPECT_EQ(error_message<SipProviderCompanyUnavailableError>(
                      [&] { rename(*s.provider_service, provider, "Renamed"); }),
                  c.message);
        EXPECT_EQ(error_message<SipProviderCompanyUnavailableError>(
                      [&] { s.provider_service->activate_provider(provider.provider_id()); }),
                  c.message);
        EXPECT_EQ(s.stored_provider(provider.provider_id()).status(), SipProviderStatus::SUSPENDED) << "nothing stored";
        EXPECT_EQ(s.stored_provider(provider.provider_id()).name(), "Carrier");
    }
}

TEST(SipProviderService, ActivationBringsASwitchedOffProviderBack) {
    SipServices s;
    const Uuid company = s.add_company();
    const Uuid provider = s.add_provider(company);
    // Archiving is not final: the same activation call also leads back from ARCHIVED, not just
    // from SUSPENDED.
    s.provider_service->archive_provider(provider);
    EXPECT_EQ(s.provider_service->activate_provider(provider).status(), SipProviderStatus::ACTIVE);
    EXPECT_TRUE(s.stored_provider(provider).is_available());
}

TEST(SipProviderService, UnknownIdsAreReportedWithTheirOwnErrors) {
    SipServices s;
    const Uuid company = s.add_company();
    const auto provider = s.stored_provider(s.add_provider(company));
    // A fixed id lets the expected messages be written out in full. It serves first as an unknown
    // provider, then as an unknown company.
    const Uuid missing = Uuid::parse("0f6c1c1e-2f1c-4c55-9d53-2a4d8f6e7a10");

    // The provider is looked up before its company, so a missing one is not taken for a company
    // problem even when the company could not change providers.
    s.set_company_status(company, CompanyStatus::ARCHIVED);
    const std::string not_found = "SIP provider 0f6c1c1e-2f1c-4c55-9d53-2a4d8f6e7a10 was not found.";
    // The field values are all acceptable, so the unknown id is what the error has to report.
    EXPECT_EQ(error_message<SipProviderNotFoundError>([&] {
                  s.provider_service->update_provider(missing, "Carrier", "sip.example", 5060, SipTransport::UDP,
                                                      std::nullopt, std::nullopt, std::nullopt, std::nullopt, true,
                                                      SipProviderStatus::ACTIVE);
              }),
              not_found);
    EXPECT_EQ(error_message<SipProviderNotFoundError>([&] { s.provider_service->get_provider(missing); }), not_found);
    EXPECT_EQ(error_message<SipProviderNotFoundError>([&] { s.provider_service->suspend_provider(missing); }),
              not_found);

    const std::string company_not_found = "Company 0f6c1c1e-2f1c-4c55-9d53-2a4d8f6e7a10 was not found.";
    // Listing for an unknown company is an error, not an empty list, so a mistyped id is not
    // mistaken for a company without providers.
    EXPECT_EQ(error_message<SipProviderCompanyNotFoundError>([&] { s.provider_service->list_providers(missing); }),
              company_not_found);
    EXPECT_EQ(error_message<SipProviderCompanyNotFoundError>([&] { s.add_provider(missing); }), company_not_found);

    EXPECT_EQ(s.provider_service->list_providers(company), std::vector<domain::SipProvider>{provider})
        << "an archived company's providers are still listed";
}

TEST(SipProviderService, NameRuleRunsBeforeTheRepositoryIsAsked) {
    SipServices s;
    const Uuid company = s.add_company();
    // One character over the limit of 120.
    const std::string too_long(121, 'n');
    // Length is measured after trimming: " x " has three characters but counts as one, and three
    // spaces count as none, so both miss the minimum of two.
    const struct {
        std::string name;
        const char* message;
    } cases[] = {
        {"   ", "SIP provider name must contain at least 2 characters."},
        {" x ", "SIP provider name must contain at least 2 characters."},
        {too_long, "SIP provider name cannot exceed 120 characters."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message<ValueError>([&] { s.add_provider(company, c.name); }), c.message) << c.name;
    }
    // The record's own rules pass through unchanged.
    EXPECT_EQ(error_message<ValueError>([&] {
                  s.provider_service->create_provider(company, "Carrier", "sip://carrier", 5060, SipTransport::UDP);
              }),
              "SIP provider host must not contain a URI scheme.");
    // Counts over all companies, so it also shows that the refused host was not stored.
    EXPECT_EQ(s.providers->count(), 0u);
}

TEST(SipProviderService, ListsOneCompanyOrAllNewestFirst) {
    SipServices s;
    const Uuid first_company = s.add_company();
    const Uuid second_company = s.add_company();
    const Uuid oldest = s.add_provider(first_company, "Oldest");
    s.clock.tick();
    const Uuid middle = s.add_provider(second_company, "Middle");
    // The ticks give each provider its own creation time; with equal times, newest first would not
    // settle the order.
    s.clock.tick();
    const Uuid newest = s.add_provider(first_company, "Newest");

    // Reduces records to ids so that one vector comparison checks both which providers are listed
    // and their order.
    auto ids = [](const std::vector<domain::SipProvider>& providers) {
        std::vector<Uuid> out;
        for (const auto& p : providers) out.push_back(p.provider_id());
        return out;
    };
    EXPECT_EQ(ids(s.provider_service->list_providers()), (std::vector<Uuid>{newest, middle, oldest}));
    EXPECT_EQ(ids(s.provider_service->list_providers(first_company)), (std::vector<Uuid>{newest, oldest}));
    EXPECT_EQ(s.provider_service->count_providers(), 3u);
    EXPECT_EQ(s.provider_service->count_providers(second_company), 1u);
}

TEST(SipProviderService, StorageRefusalOfARacingDuplicateIsReportedAsAlreadyExists) {
    auto racing = std::make_shared<RacingProviderRepository>();
    auto companies = std::make_shared<domain::InMemoryCompanyRepository>();
    const auto company = domain::Company::create("Acme", "office@acme.example");
    companies->add(company);
    SipProviderService service(racing, companies);
    const auto first = service.create_provider(company.company_id(), "Carrier", "sip.example", 5060, SipTransport::UDP);
    const auto second = service.create_provider(company.company_id(), "Other", "sip.example", 5060, SipTransport::UDP);

    // rethrow_if_nested throws only when a cause is attached and otherwise returns quietly, so
    // EXPECT_THROW fails if the service drops the storage's ValueError. An exception of another
    // type leaves the helper and fails the test as well.
    auto expect_refusal_with_cause = [](const std::function<void()>& action) {
        try {
            action();
            ADD_FAILURE() << "no error";
        } catch (const SipProviderAlreadyExistsError& error) {
            EXPECT_STREQ(error.what(), kAlreadyExists);
            EXPECT_THROW(std::rethrow_if_nested(error), ValueError) << "the storage's refusal is attached";
        }
    };
    // "carrier" differs from the stored "Carrier" only in case. The look-up reports it free, so
    // the refusal comes from add; the rename that follows takes the same path through update.
    expect_refusal_with_cause(
        [&] { service.create_provider(company.company_id(), "carrier", "sip.example", 5060, SipTransport::UDP); });
    expect_refusal_with_cause([&] { rename(service, second, "CARRIER"); });
    EXPECT_EQ(racing->inner.count(), 2u);
    // Both originals keep their names, so neither refused write replaced a record in part.
    EXPECT_EQ(racing->inner.get_by_id(first.provider_id())->name(), "Carrier");
    EXPECT_EQ(racing->inner.get_by_id(second.provider_id())->name(), "Other");
}

TEST(SipProviderService, RefusesMissingCollaborators) {
    auto companies = std::make_shared<domain::InMemoryCompanyRepository>();
    auto providers = std::make_shared<domain::InMemorySipProviderRepository>();
    // One argument is null at a time, so each message can be traced to its own check, and the
    // refusal comes at construction rather than at first use.
    EXPECT_EQ(error_message<TypeError>([&] { SipProviderService(nullptr, companies); }),
              "provider_repository must be an instance of SipProviderRepository.");
    EXPECT_EQ(error_message<TypeError>([&] { SipProviderService(providers, nullptr); }),
              "company_repository must be an instance of CompanyRepository.");
}
