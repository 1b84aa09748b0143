#pragma once

#include <filesystem>
#include <memory>

#include "backend/api/access_guards.hpp"
#include "backend/calls/call_application_service.hpp"
#include "backend/http/http_app.hpp"
#include "backend/http/router.hpp"

namespace quorvel::backend {

// Who may see a call, by its JSON: a call of the account's company, and for an operator only the
// calls it placed. A call without telephony belongs to no company and is nobody's.
void ensure_call_access(const Json& call, const domain::AuthAccount& account);
bool is_call_visible(const Json& call, const domain::AuthAccount& account);

// The REST face of the call service under /api/v1/calls: listing and reading calls, placing an
// outbound phone call, controlling a running call and its participants. Every route admits only a
// company account, and every route that names a call applies the access rule first.
Router create_call_router(std::shared_ptr<CallApplicationService> call_application_service,
                          CurrentAccountDependency require_company_account,
                          CurrentAccountDependency require_company_management,
                          CurrentAccountDependency require_company_supervision);

// GET /call: the browser call page call.html of the web folder, public, read at each request.
Router create_browser_call_router(const std::filesystem::path& web_directory);

// The answers of the call service's errors that escape a route: 404 "call_not_found" and 409
// "call_operation_error", each with "message" and "path".
void add_call_error_answers(HttpApp& app);

}  // namespace quorvel::backend
