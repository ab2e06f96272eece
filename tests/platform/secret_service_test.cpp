// Runs against the session's real Secret Service (an unlocked gnome-keyring in the test
// script); skipped when none can be reached, failed for it under CI.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/credential_store.h"
#include "support/machine_service.h"

namespace signalyard::platform {
namespace {
using namespace std::chrono_literals;

TEST(SecretServiceStoreTest, WriteReadOverwriteAndDelete) {
  auto store = make_secret_service_store(10s);
  const CredentialEntry entry{"com.norvath.signalyard.test-" + std::to_string(::getpid()),
                              "user.42"};
  auto probe = store->read(entry);
  if (!probe && probe.error().kind == CredentialStoreFailure::kUnavailable) {
    SY_SKIP_WITHOUT("no Secret Service reachable: " + probe.error().message);
  }
  ASSERT_TRUE(probe) << probe.error().message;
  EXPECT_EQ(*probe, std::nullopt);

  ASSERT_TRUE(store->write(entry, R"({"username":"u","password":"p ä"})"));
  EXPECT_EQ(*store->read(entry), R"({"username":"u","password":"p ä"})");
  ASSERT_TRUE(store->write(entry, "second"));
  EXPECT_EQ(*store->read(entry), "second");
  // Another account of the same service is another entry.
  EXPECT_EQ(*store->read({entry.service, "user.43"}), std::nullopt);

  EXPECT_EQ(*store->remove(entry), true);
  EXPECT_EQ(*store->read(entry), std::nullopt);
  EXPECT_EQ(*store->remove(entry), false);
}

TEST(SecretServiceStoreTest, CallsSharingAPassedDeadlineFailAtOnceWithoutReachingTheService) {
  auto store = make_secret_service_store_until(std::chrono::steady_clock::now() - 1ms);
  const CredentialEntry entry{"com.norvath.signalyard.test-" + std::to_string(::getpid()), "late"};
  const auto start = std::chrono::steady_clock::now();
  auto read = store->read(entry);
  auto written = store->write(entry, "value");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CredentialStoreFailure::kUnavailable);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, CredentialStoreFailure::kUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Nothing was written (checked through a store without a deadline, when one is reachable).
  auto check = make_secret_service_store(10s)->read(entry);
  if (check) {
    EXPECT_EQ(*check, std::nullopt);
  }
}

TEST(SecretServiceStoreTest, UnreachableServiceIsReportedAsUnavailable) {
  // In a fresh process (the session bus connection is cached per process).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
        auto store = make_secret_service_store(10s);
        auto read = store->read({"com.norvath.signalyard.test", "x"});
        const bool ok = !read && read.error().kind == CredentialStoreFailure::kUnavailable;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace signalyard::platform
