/*
 * Drives the updater builder through tables of settings. Addresses are judged one list at a time
 * by endpoints(), while the signing key is judged when build() runs, so the key cases first
 * register an endpoint that passes.
 */
#include "app_updates/updater.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "fakes/update_fixtures.h"

namespace signalyard::app_updates {
namespace {

TEST(UpdaterBuilder, PlainHttpEndpointsOnlyOnTheLoopbackAddress) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4711/updater.json", true},
      {"http://localhost:80/u.json", true},
      {"https://updates.example.test/u.json", true},
      {"http://updates.example.test/u.json", false},
      {"http://127.0.0.2/u.json", false},
      {"ftp://127.0.0.1/u.json", false},
      {"not a URL", false},
  };
  for (const auto& c : cases) {
    UpdaterBuilder builder(UpdaterSettings{});
    EXPECT_EQ(builder.endpoints({c.url}).has_value(), c.accepted) << c.url;
  }
}

TEST(UpdaterBuilder, NeedsAReadableSigningKey) {
  struct Case {
    std::string key;
    const char* message;  // none: builds
  };
  const std::string trusted = fakes::update_fixtures::base64_of("trusted.pub");
  // A comment line alone and a comment line followed by too short a key give the same message.
  const Case cases[] = {
      {trusted, nullptr},
      {"", "no update-signing public key set"},
      {"@@", "update public key is not Base64"},
      {common::base64_encode("untrusted comment: k\n"), "malformed update public key"},
      {common::base64_encode("untrusted comment: k\nRWQAAAA=\n"), "malformed update public key"},
  };
  for (const auto& c : cases) {
    UpdaterSettings settings;
    settings.signing_public_key = c.key;
    settings.running_version = "1.0.9";
    UpdaterBuilder builder(settings);
    // Stops here if the endpoint is refused, so a failing build() below speaks about the key.
    ASSERT_TRUE(builder.endpoints({"http://127.0.0.1:1/updater.json"}));
    auto updater = builder.build();
    if (c.message == nullptr) {
      EXPECT_TRUE(updater) << updater.error().message();
    } else {
      ASSERT_FALSE(updater) << c.message;
      EXPECT_EQ(updater.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace signalyard::app_updates
