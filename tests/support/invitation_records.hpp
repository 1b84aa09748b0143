/*
 * Builds invitations for tests, each with a random token hash that is not derived from any token,
 * so a test that has to present the token itself needs to set the hash another way.
 */
#pragma once

#include <openssl/rand.h>

#include <string>

#include "common/clock.hpp"
#include "domain/invitations/invitation.hpp"

namespace quorvel::testing {

// A digest of a token that no other test invitation has: 64 random lower-case hex digits.
inline std::string random_token_hash() {
    unsigned char bytes[32];
    RAND_bytes(bytes, sizeof bytes);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // The high half goes first, as hex is normally written: 0xA7 becomes "a7", and 32 bytes
        // give 64 digits.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

inline domain::Invitation make_invitation(const Uuid& company_id, const std::string& email,
                                          domain::AuthAccountRole role = domain::AuthAccountRole::OPERATOR,
                                          const WallClock& clock = SystemWallClock::instance(),
                                          int lifetime_hours = domain::Invitation::DEFAULT_LIFETIME_HOURS) {
    return domain::Invitation::create(company_id, Uuid::random_v4(), email, role, random_token_hash(), lifetime_hours,
                                      clock);
}

}  // namespace quorvel::testing
