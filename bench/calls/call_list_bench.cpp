// How long one company's call list takes while another company's history is large: company A has
// N finished calls in the call store (100,000 by default), company B a handful, and B's first page
// (GET /api/v1/calls as the call service answers it) is read again and again. Reported: B's P50 and
// P99 and A's own first page, in milliseconds; with --unscoped also one list of every stored call,
// as the list was read before calls were kept by company.
//
// usage: call_list_bench [--calls N] [--rounds R] [--unscoped]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend/calls/call_application_service.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "domain/call/call_manager.hpp"
#include "infrastructure/call/call_snapshot_document.hpp"
#include "infrastructure/call/sqlite_call_repository.hpp"
#include "infrastructure/sqlite/connection.hpp"
#include "infrastructure/sqlite/transaction.hpp"
#include "tests/support/stored_calls.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using Clock = std::chrono::steady_clock;

namespace {

// Company A's history in one transaction: the snapshot of one call with a fresh id and time per row,
// the rows as the store writes them.
void fill_history(const std::filesystem::path& db, const Uuid& company, int count) {
    const Uuid operator_account = Uuid::random_v4();
    const Instant start = utc_now() - std::chrono::hours(24 * 365);
    Json document = infrastructure::call_snapshot_document::write(*testing::company_phone_call(company, operator_account, start));
    infrastructure::sqlite::Connection c(db, infrastructure::sqlite::DEFAULT_BUSY_TIMEOUT);
    infrastructure::sqlite::in_transaction(c, infrastructure::sqlite::Transaction::Mode::immediate, [&] {
        for (int i = 0; i < count; ++i) {
            const std::string id = Uuid::random_v4().to_string();
            const std::string created = to_iso(start + std::chrono::seconds(i));
            document["call_id"] = id;
            document["created_at"] = created;
            c.prepare("INSERT INTO call_sessions (call_id, state, created_at, updated_at, revision, snapshot,"
                      " company_id, operator_account_id) VALUES (?1, 'completed', ?2, ?2, ?3, ?4, ?5, ?6)")
                .bind_all({id, created, static_cast<std::int64_t>(i + 1), json_dumps(document), company,
                           operator_account})
                .run();
        }
    });
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    int calls = 100000;
    int rounds = 200;
    bool unscoped = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--calls") && i + 1 < argc) calls = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--unscoped")) unscoped = true;
        else {
            std::fprintf(stderr, "usage: call_list_bench [--calls N] [--rounds R] [--unscoped]\n");
            return 2;
        }
    }

    testing::TempDir dir;
    const auto db = dir / "platform.sqlite3";
    auto store = std::make_shared<infrastructure::SQLiteCallRepository>(db);
    const Uuid company_a = Uuid::random_v4(), company_b = Uuid::random_v4();
    const auto fill_started = Clock::now();
    fill_history(db, company_a, calls);
    for (int i = 0; i < 20; ++i) {
        store->upsert(*testing::company_phone_call(company_b, Uuid::random_v4(), utc_now() - std::chrono::hours(i)));
    }
    std::printf("stored %d calls of company A and 20 of company B in %.0f ms\n", calls,
                ms(Clock::now() - fill_started));

    CallApplicationService service(std::make_shared<domain::CallManager>(), store);
    const auto measure = [&](const Uuid& company) {
        std::vector<double> samples;
        std::size_t listed = 0;
        for (int r = 0; r < rounds; ++r) {
            const auto started = Clock::now();
            listed = service.list_calls(CallListQuery{.scope = {.company_id = company}}).size();
            samples.push_back(ms(Clock::now() - started));
        }
        std::printf("  %zu calls listed; P50 %.2f ms, P99 %.2f ms\n", listed, percentile(samples, 0.5),
                    percentile(samples, 0.99));
    };
    std::printf("company B's first page (%d rounds):\n", rounds);
    measure(company_b);
    std::printf("company A's first page (%d rounds):\n", rounds);
    measure(company_a);
    if (unscoped) {
        const auto started = Clock::now();
        const auto all = service.list_calls(std::optional<std::string>());
        std::printf("every stored call at once (the list before it was read by company): %zu calls in %.0f ms\n",
                    all.size(), ms(Clock::now() - started));
    }
    return 0;
}
