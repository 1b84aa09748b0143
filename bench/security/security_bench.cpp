// Cost of the security services on the request path: every protected request verifies one token,
// every SIP registration and outbound call decrypts one secret, every login hashes once.
// Goals on the reference machine: token verification under 10 µs, Fernet under 20 µs, one Argon2id
// hash at the default parameters between 30 and 300 ms.
#include <benchmark/benchmark.h>

#include <string>

#include "backend/security/password_service.hpp"
#include "backend/security/secret_encryption_service.hpp"
#include "backend/security/token_service.hpp"

using namespace quorvel::backend;

namespace {

// Shared by both token benchmarks, so the token decoded in BM_TokenVerify was issued under the
// same key.
const std::string kKey(64, 'k');
// A Fernet key is 32 bytes in URL-safe base64: 44 characters with one pad give 44 / 4 * 3 - 1 =
// 32.
const std::string kFernetKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

void BM_TokenIssue(benchmark::State& state) {
    const TokenService service(kKey);
    for (auto _ : state) {
        // DoNotOptimize keeps the result observable; without it the compiler could drop work whose
        // value is never read.
        benchmark::DoNotOptimize(service.create_access_token("6f1c9a2e-3b4d-4e5f-8a7b-0c1d2e3f4a5b",
                                                             "operator@example.com", "operator",
                                                             "0c1d2e3f-3b4d-4e5f-8a7b-6f1c9a2e4a5b", false));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenIssue);

void BM_TokenVerify(benchmark::State& state) {
    const TokenService service(kKey);
    // Issued before the loop, where the timer is not yet running, so only decoding is measured.
    const std::string token =
        service.create_access_token("6f1c9a2e-3b4d-4e5f-8a7b-0c1d2e3f4a5b", "operator@example.com", "operator",
                                    "0c1d2e3f-3b4d-4e5f-8a7b-6f1c9a2e4a5b", false);
    for (auto _ : state) benchmark::DoNotOptimize(service.decode_access_token(token));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenVerify);

void BM_FernetEncrypt(benchmark::State& state) {
    const SecretEncryptionService service(kFernetKey);
    // 32 bytes fill two AES blocks, so PKCS#7 adds a third: the token is 1 + 8 + 16 + 48 + 32 =
    // 105 bytes, or 140 base64 characters.
    const std::string secret = "a-sip-account-password-of-32-chr";
    for (auto _ : state) benchmark::DoNotOptimize(service.encrypt(secret));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FernetEncrypt);

void BM_FernetDecrypt(benchmark::State& state) {
    const SecretEncryptionService service(kFernetKey);
    // Made by the same service, so the loop times a decryption that matches its key.
    const std::string token = service.encrypt("a-sip-account-password-of-32-chr");
    for (auto _ : state) benchmark::DoNotOptimize(service.decrypt(token));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FernetDecrypt);

void BM_PasswordHash(benchmark::State& state) {
    const PasswordService service;
    for (auto _ : state) benchmark::DoNotOptimize(service.hash_password("Correct-Horse-Battery-1"));
}
// A fixed count replaces the library's search for a long enough run; at 300 ms a hash, ten
// iterations take about 3 s.
BENCHMARK(BM_PasswordHash)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PasswordVerify(benchmark::State& state) {
    const PasswordService service;
    // Hashing costs about as much as verifying, so it stays outside the timed loop. The hash is
    // const, so each pass checks the same stored value.
    const std::string hash = service.hash_password("Correct-Horse-Battery-1");
    for (auto _ : state) benchmark::DoNotOptimize(service.verify_and_update("Correct-Horse-Battery-1", hash));
}
BENCHMARK(BM_PasswordVerify)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
