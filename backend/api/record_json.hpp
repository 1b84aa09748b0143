#pragma once

#include "common/json.hpp"
#include "domain/auth/auth_account.hpp"
#include "domain/companies/company.hpp"
#include "domain/invitations/invitation.hpp"
#include "domain/platform_users/platform_user.hpp"
#include "domain/whatsapp/whatsapp_integration.hpp"

namespace quorvel::backend {

// The JSON forms of the tenancy records, keys in the order clients read them; times in ISO 8601 UTC,
// absent values as null. The account's password hash is never part of it.
Json auth_account_json(const domain::AuthAccount& account);
Json company_json(const domain::Company& company);
Json platform_user_json(const domain::PlatformUser& user);
// Neither the token nor its digest; "is_expired" and "is_pending" as of the answer.
Json invitation_json(const domain::Invitation& invitation);
Json whatsapp_integration_json(const domain::WhatsAppIntegration& integration);

// {"items": [...], "total": n}
template <class Record, class ToJson>
Json item_list_json(const std::vector<Record>& records, ToJson to_json) {
    Json items = Json::array();
    for (const auto& record : records) items.push_back(to_json(record));
    const auto total = items.size();
    return Json{{"items", std::move(items)}, {"total", total}};
}

}  // namespace quorvel::backend
