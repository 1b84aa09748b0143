/*
 * Tests two checks made for an outbound call: turning a typed number into the one to dial, and
 * choosing a media port. Number cases are tables of input and expected result or error text. A
 * port is tied to a call by allocate and becomes free once that call has ended and release_socket
 * has handed the socket back, in whichever order the two happen.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/calls/call_errors.hpp"
#include "backend/calls/media_port_allocator.hpp"
#include "backend/calls/remote_number.hpp"
#include "common/errors.hpp"
#include "domain/call/call_service.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using quorvel::testing::error_message;

namespace {

// Separators and a tel: prefix are dropped in either letter case, and a leading 00 becomes +, so
// "0015550100123" gives "+15550100123". A single leading 0, as in "0900123456", is kept because it
// belongs to a national number.
TEST(RemoteNumber, WrittenFormsBecomeTheDialledNumber) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"+1 (555) 010-0123", "+15550100123"},
        {"0015550100123", "+15550100123"},
        {"tel: 2001", "2001"},
        {"TEL:+421.900.123.456", "+421900123456"},
        {" 2001\t", "2001"},
        {"+15550100123", "+15550100123"},
        {"0900123456", "0900123456"},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(normalize_remote_number(given), expected) << given;
        // A normalised number must come through unchanged, so passing it through a second time
        // does no harm.
        EXPECT_EQ(normalize_remote_number(expected), expected) << "normalising twice: " << expected;
    }
}

TEST(RemoteNumber, RefusalsNameTheRule) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"   ", "remote_number cannot be empty."},
        {"tel:  ", "remote_number cannot be empty."},
        {"sip:2001", "remote_number must be a phone number or SIP extension, not a SIP URI."},
        {"SIPS:2001", "remote_number must be a phone number or SIP extension, not a SIP URI."},
        {"2001@pbx.example", "remote_number must be a phone number or SIP extension, not a SIP URI."},
        {"+1 (555) 010-0123x1", "remote_number contains unsupported characters. Use digits and optional leading '+' only."},
        // Digits of other scripts would not reach the far end as the same number.
        {"٢٠٠١", "remote_number contains unsupported characters. Use digits and optional leading '+' only."},
        {"2001;user=phone", "remote_number contains unsupported characters. Use digits and optional leading '+' only."},
        {"()-.", "remote_number cannot be empty."},
        {"++15550100123", "'+' is allowed only once at the beginning of remote_number."},
        {"1555+0100123", "'+' is allowed only once at the beginning of remote_number."},
        {"+", "remote_number must contain digits after the optional leading '+'."},
        {"00", "remote_number must contain digits after the optional leading '+'."},
        {"+123456", "International remote_number is too short."},
        {"0012345", "International remote_number is too short."},
        {"+1234567890123456", "International remote_number exceeds the 15-digit E.164 limit."},
        {"+0123456789", "International remote_number must start with a non-zero country code."},
    };
    for (const auto& [given, message] : cases) {
        EXPECT_EQ(error_message<ValueError>([&] { normalize_remote_number(given); }), message) << given;
    }
}

// Builds a new, started call. The allocator ties ports to calls that are running, so each test
// needs sessions it can start and complete without the call service around them.
std::shared_ptr<domain::CallSession> a_call() {
    auto call = std::make_shared<domain::CallSession>(domain::CallSessionFields{
        .profile = domain::UserProfile::create("Anna", "ru", "de"),
        .conversation = std::make_shared<domain::ConversationSession>(domain::TranslationMode::CLASSIC),
    });
    domain::CallService(call).start();
    return call;
}

TEST(MediaPortAllocator, HandsOutEachEvenPortOnceAndOnlyAFreedOneAgain) {
    // Both bounds count, which leaves three ports: 20000, 20002 and 20004.
    MediaPortAllocator ports(20000, 20004);
    std::vector<std::shared_ptr<domain::CallSession>> calls;
    std::set<int> given;
    for (int i = 0; i < 3; ++i) {
        calls.push_back(a_call());
        given.insert(ports.allocate(calls.back()));
    }
    EXPECT_EQ(given, (std::set<int>{20000, 20002, 20004}));
    // Every port is held by a running call: the range is exhausted, not reused.
    EXPECT_EQ(error_message<CallOperationError>([&] { ports.allocate(a_call()); }),
              "No free media port is left in the range 20000..20004.");
    // A dial that has handed its socket back still holds the port while its call runs.
    const int first = *given.begin();
    // Half of what frees a port: the socket is back but the call still runs, so the next allocate
    // must fail.
    ports.release_socket(first);
    EXPECT_THROW(ports.allocate(a_call()), CallOperationError);
    // Calls that ended while their sockets may still be bound (their INVITEs being given up) keep
    // their ports until the sockets are handed back: only the first one is free now.
    for (const auto& call : calls) domain::CallService(call).complete();
    // Ports are picked at random, so the test can't tell which call holds the first one; that is
    // why all three were completed.
    const auto next = a_call();
    EXPECT_EQ(ports.allocate(next), first);
    EXPECT_THROW(ports.allocate(a_call()), CallOperationError);
    // The same two conditions in the other order: this call ended first and its socket comes back
    // now. 20002 was never handed back, so the last port is the only one free.
    const int last = *given.rbegin();
    ports.release_socket(last);
    EXPECT_EQ(ports.allocate(a_call()), last);
}

TEST(MediaPortAllocator, PicksItsPortsAtRandomNotInSequence) {
    // Ports in sequence let a stranger who saw one call's port spray the next call's before its phone
    // answers. 40 fresh allocators over 500 ports all starting at the same port would be a 1 in
    // 500^39 chance.
    std::set<int> first_ports;
    const auto call = a_call();
    for (int i = 0; i < 40; ++i) {
        // Each round has its own allocator with nothing in use, so one call can serve them all.
        // 20000 to 20998 holds 500 even ports.
        MediaPortAllocator ports(20000, 20998);
        const int port = ports.allocate(call);
        EXPECT_EQ(port % 2, 0);
        EXPECT_GE(port, 20000);
        EXPECT_LE(port, 20998);
        first_ports.insert(port);
    }
    // Two different ports are enough to rule out a fixed starting point; how evenly they are
    // spread isn't tested.
    EXPECT_GT(first_ports.size(), 1u);
}

// 20001 is raised to 20002, which leaves two ports. The third request must fail rather than step
// to 20006.
TEST(MediaPortAllocator, AnOddLowerBoundIsRaisedAndTheRangeIsNeverLeft) {
    MediaPortAllocator ports(20001, 20004);
    EXPECT_EQ(ports.media_port_min(), 20002);
    const auto a = a_call();
    const auto b = a_call();
    EXPECT_EQ((std::set<int>{ports.allocate(a), ports.allocate(b)}), (std::set<int>{20002, 20004}));
    EXPECT_THROW(ports.allocate(a_call()), CallOperationError);
}

// Raising an odd lower bound can push it past the upper one: 20001..20001 would start at 20002, so
// no port is left. The messages quote the bounds as they were given, not as raised.
TEST(MediaPortAllocator, RangesThatCannotServeAreRefused) {
    const std::vector<std::pair<std::pair<int, int>, std::string>> cases = {
        {{20001, 20001}, "The media port range 20001..20001 holds no even port."},
        {{65535, 65535}, "The media port range 65535..65535 holds no even port."},
        {{0, 100}, "media_port_min must be between 1 and 65535."},
        {{100, 65536}, "media_port_max must be between 1 and 65535."},
        {{30000, 20000}, "media_port_min cannot be greater than media_port_max."},
    };
    for (const auto& [range, message] : cases) {
        EXPECT_EQ(error_message<ValueError>([&] { MediaPortAllocator(range.first, range.second); }), message);
    }
    // The smallest valid range is a single even port.
    EXPECT_EQ(MediaPortAllocator(20000, 20000).media_port_max(), 20000);
}

}  // namespace
