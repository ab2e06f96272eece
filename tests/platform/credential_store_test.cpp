/*
 * Exercises credential entry checks, the in-memory credential store, calls run under a deadline,
 * and random bytes. Store results have two levels: the outer one tells success from failure, the
 * inner one whether the entry was there. In the blocking-call test, the worker and the cancel
 * callback meet on shared state that must outlive the call.
 */
#include "platform/credential_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/deadline_call.h"
#include "platform/random.h"
#include "support/memory_credential_store.h"

namespace signalyard::platform {
namespace {
using namespace std::chrono_literals;

TEST(CredentialEntryTest, EntriesMustBeAddressable) {
  // The explicit length 3 keeps the NUL inside the account; from the bare literal the string would
  // end at "a" and be an ordinary name. The byte 0xff never occurs in UTF-8.
  const std::pair<CredentialEntry, bool> cases[] = {
      {{"com.norvath.signalyard.db-key", "current"}, true},
      {{"svc", "用户.42"}, true},
      {{"", "current"}, false},
      {{"svc", ""}, false},
      {{"svc", std::string("a\0b", 3)}, false},
      {{"svc", "\xff\xfe"}, false},
  };
  for (const auto& [entry, ok] : cases) {
    auto result = validate_credential_entry(entry);
    EXPECT_EQ(result.has_value(), ok) << entry.account;
    if (!ok) {
      EXPECT_EQ(result.error().kind, CredentialStoreFailure::kInvalidEntry);
    }
  }
}

TEST(InMemoryCredentialStoreTest, TellsMissingEntriesApartFromFailures) {
  InMemoryCredentialStore store;
  const CredentialEntry entry{"svc", "user"};
  EXPECT_EQ(*store.read(entry), std::nullopt);
  EXPECT_EQ(*store.remove(entry), false);
  ASSERT_TRUE(store.write(entry, "secret"));
  EXPECT_EQ(*store.read(entry), "secret");
  EXPECT_EQ(*store.remove(entry), true);

  // The entry is already removed, so a store that ignored this setting would return a successful
  // nullopt and fail the assertion below.
  store.fail_reads(CredentialStoreError{CredentialStoreFailure::kUnavailable, "no bus"});
  auto read = store.read(entry);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CredentialStoreFailure::kUnavailable);
  EXPECT_FALSE(store.write({"", "user"}, "x"));
}

TEST(DeadlineCallTest, ReturnsTheResultOfAPromptCall) {
  auto result = call_with_deadline<int>([] { return 42; }, 5s);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 42);
}

TEST(DeadlineCallTest, GivesUpOnACallThatBlocksAndCancelsIt) {
  // The worker blocks until it is cancelled, like a keyring waiting for an unlock prompt.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool cancelled = false;
  };
  // The lambdas hold shared ownership, because the call gives up after 50 ms while the worker may
  // still be using the mutex.
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto result = call_with_deadline<int>(
      [gate, finished] {
        std::unique_lock lock(gate->m);
        // The predicate also covers a cancel that arrives before the wait begins; its notification
        // alone would be lost.
        gate->cv.wait(lock, [&] { return gate->cancelled; });
        finished->store(true);
        return 1;
      },
      50ms,
      [gate] {
        std::lock_guard lock(gate->m);
        gate->cancelled = true;
        gate->cv.notify_all();
      });
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("no answer within 50 ms"), std::string::npos);
  // The cancelled worker ends by itself.
  for (int i = 0; i < 500 && !finished->load(); ++i) std::this_thread::sleep_for(10ms);
  // The loop above polls at most 500 times 10 ms, about 5 s.
  EXPECT_TRUE(finished->load());
}

TEST(RandomBytesTest, FillsTheRequestedCount) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace signalyard::platform
