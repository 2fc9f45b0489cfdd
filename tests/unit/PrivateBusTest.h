// A test fixture whose suite runs on a dbus-daemon of its own: started and made
// this process's session bus before the suite's first test, ended after its last.
// A test whose bus could not be started fails instead of reaching a user's session.
#pragma once

#include "PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace kxtest {

class PrivateBusTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_bus = std::make_unique<PrivateBus>();
        if (s_bus->ok()) {
            s_bus->exportAddress();
        }
        app();
    }
    static void TearDownTestSuite() { s_bus.reset(); }

    // Fixtures that add their own set-up call this first and stop on a fatal failure.
    void SetUp() override { ASSERT_TRUE(s_bus->ok()) << "dbus-daemon could not be started"; }

    static inline std::unique_ptr<PrivateBus> s_bus;
};

} // namespace kxtest
