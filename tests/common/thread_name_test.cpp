/*
 * Checks how a thread's name is cut down to what the operating system accepts, and that the full
 * name stays readable from the thread that set it.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "common/thread_name.hpp"

using namespace quorvel;

TEST(ThreadName, LongNamesAreShortenedKeepingTheirSuffix) {
    // The part from the last dash survives and the front gives way: sip-rtp-rx-20000 has 16
    // characters, so nine from the front join the six of -20000. Of a long last part only the
    // final eight characters stay, as in the UUID case. With no dash, or nothing after it, the
    // name is simply cut.
    const std::pair<const char*, const char*> cases[] = {
        {"worker", "worker"},
        {"sip-rtp-rx-2000", "sip-rtp-rx-2000"},                 // exactly 15
        {"sip-rtp-rx-20000", "sip-rtp-r-20000"},
        {"sip-rtp-tx-20000", "sip-rtp-t-20000"},
        {"sip-local-playback-20000", "sip-local-20000"},
        {"sip-outbound-6f1c9a2e-3b4d-4e5f-8a7b-0c1d2e3f4a5b", "sip-ou-2e3f4a5b"},
        {"averyveryverylongnamewithoutdashes", "averyveryverylo"},
        {"trailing-dash-at-the-end-", "trailing-dash-a"},
    };
    for (const auto& [logical, expected] : cases) {
        const std::string name = os_thread_name(logical);
        EXPECT_EQ(name, expected) << logical;
        EXPECT_LE(name.size(), OS_THREAD_NAME_LIMIT);
    }
    // Never a broken UTF-8 sequence.
    EXPECT_EQ(os_thread_name("поток-приёма-1"), "поток-п-1");
}

TEST(ThreadName, TheOperatingSystemTakesTheShortenedName) {
    std::string seen;
    std::string logical;
    std::thread t([&] {
        set_current_thread_name("sip-local-playback-20000");
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        seen = buffer;
        logical = current_thread_name();
    });
    // The join comes before the checks because the thread writes seen and logical without a lock.
    t.join();
    EXPECT_EQ(seen, "sip-local-20000");
    EXPECT_EQ(logical, "sip-local-playback-20000") << "log lines keep the full name";
    EXPECT_EQ(current_thread_name(), "") << "the name belongs to the thread that set it";
}
