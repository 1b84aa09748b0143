// The Qt application object every desktop test runs under, on the offscreen platform so that no
// display is needed; made once the tests start (not while they are only listed).
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

#include <cstdlib>
#include <memory>

namespace {

class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        application_ = std::make_unique<QCoreApplication>(argc_, argv_);
    }
    void TearDown() override { application_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = "desktop_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> application_;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace

// Qt's TLS backend now and then leaves OpenSSL's allocations of a refused handshake unreleased when
// the process ends (the stacks end inside libcrypto, with no frame of ours). Only those are excused;
// every other leak still fails the suite.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
