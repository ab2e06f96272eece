/*
 * Checks, without network or harness, how an announced configuration becomes update metadata and
 * how versions compare. Two version readers are covered: a lenient one that picks up to three
 * numbers and decides whether an announcement is newer, and a strict semantic one that rejects
 * malformed text. Dates likewise have two forms, one for display that keeps unreadable text and
 * one for the manifest that drops it.
 */
#include "app_updates/latest_version.h"

#include <gtest/gtest.h>

#include "app_updates/semver.h"
#include "common/json/reader.h"
#include "common/json/writer.h"

namespace signalyard::app_updates {
namespace {

TEST(LatestVersion, OnlyAnnouncedTriplesAboveTheRunningOneAreNewer) {
  struct Case {
    const char* announced;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.10", true},
      {" 2 ", true},
      {"1..2", true},
      {"+1.+1", true},
      {"1.0.9", false},
      {"1.0.8", false},
      {"0.9.99", false},
      {"v1.1.0", false},
      {"1.0.9-beta", false},
      {"", false},
      {"1.0.4294967296", false},
      {"1.0.9.5", false},
  };
  for (const auto& c : cases) {
    LatestVersionConfig config;
    config.version = c.announced;
    EXPECT_EQ(metadata_for(config, "1.0.9").has_value(), c.newer) << c.announced;
  }
  // "v1" is skipped, so the remaining 1 and 0 move up and the result is 1.0.0, not 1.1.0.
  EXPECT_EQ(parse_version_triple("v1.1.0"), (VersionTriple{1, 0, 0}));
  EXPECT_EQ(parse_version_triple("1..2"), (VersionTriple{1, 2, 0}));
  // "-2" is skipped, which lets the fourth part still fill the third place.
  EXPECT_EQ(parse_version_triple("1.-2.3.4"), (VersionTriple{1, 3, 4}));
}

TEST(LatestVersion, PubDatesAreWrittenAgainWhenTheyAreRfc3339) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> normalized;
    std::optional<std::string> for_manifest;
  };
  // Rewriting drops trailing zeros of the fraction, cuts it to nine digits and writes a zero
  // offset as Z. The rows for years 0000 and 9999 are accepted although their UTC instants fall
  // outside that range, as the local time and offset are kept. Text that cannot be read stays as
  // it is in the second column and is none in the third; blanks alone give none in both.
  const Case cases[] = {
      {"2025-05-08T10:00:00.500+08:00", "2025-05-08T10:00:00.5+08:00",
       "2025-05-08T10:00:00.5+08:00"},
      {"2025-05-08T02:00:00+00:00", "2025-05-08T02:00:00Z", "2025-05-08T02:00:00Z"},
      {" 2025-05-08t02:00:00.000z ", "2025-05-08T02:00:00Z", "2025-05-08T02:00:00Z"},
      {"2025-05-08T10:00:00-05:30", "2025-05-08T10:00:00-05:30", "2025-05-08T10:00:00-05:30"},
      {"2025-05-08 10:00:00", "2025-05-08 10:00:00", std::nullopt},
      {"2025-02-30T10:00:00Z", "2025-02-30T10:00:00Z", std::nullopt},
      // A blank joins date and time: not taken for RFC 3339 here, even with an offset.
      {"2025-05-08 10:00:00+08:00", "2025-05-08 10:00:00+08:00", std::nullopt},
      // A leap second cannot be written again.
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z", std::nullopt},
      {"2025-05-08T10:00:00.1234567890-00:00", "2025-05-08T10:00:00.123456789Z",
       "2025-05-08T10:00:00.123456789Z"},
      {"0000-01-01T00:30:00+01:00", "0000-01-01T00:30:00+01:00", "0000-01-01T00:30:00+01:00"},
      {"9999-12-31T23:59:59-23:59", "9999-12-31T23:59:59-23:59", "9999-12-31T23:59:59-23:59"},
      {"2024-02-29T10:00:00+24:00", "2024-02-29T10:00:00+24:00", std::nullopt},
      {"2025-05-08T10:00:00+0800", "2025-05-08T10:00:00+0800", std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_pub_date(c.in), c.normalized) << c.in.value_or("<none>");
    EXPECT_EQ(rfc3339_pub_date(c.in), c.for_manifest) << c.in.value_or("<none>");
  }
}

TEST(LatestVersion, MetadataTakesNotesFlagAndThisPlatformsEntry) {
  auto config = common::json::read_text<LatestVersionConfig>(
      R"({"version":"1.0.10","versionId":7,"isForceUpdate":2,"description":"  fixes \n",)"
      R"("pubDate":"2025-05-08T10:00:00.500+08:00","platforms":{)"
      R"("windows-x86_64":{"url":"https://example.test/w.exe","signature":"d2lu"},)"
      R"("linux-x86_64":{"url":"https://example.test/l.deb","signature":"bGlu"}}})");
  ASSERT_TRUE(config) << config.error().message();
  auto metadata = metadata_for(*config, "1.0.9");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(common::json::write(*metadata),
            R"({"currentVersion":"1.0.9","version":"1.0.10","notes":"fixes",)"
            R"("pubDate":"2025-05-08T10:00:00.5+08:00","isForceUpdate":true,)"
            R"("downloadUrl":"https://example.test/l.deb","signature":"bGlu"})");

  // Only the number changes here: 2 gave true above, 1 gives false.
  config->is_force_update = 1;
  config->description = "   ";
  // With this platform's entry gone the Windows one must not step in, yet metadata is still
  // returned, with address and signature empty.
  config->platforms->erase("linux-x86_64");
  metadata = metadata_for(*config, "1.0.9");
  ASSERT_TRUE(metadata);
  EXPECT_FALSE(metadata->is_force_update);
  EXPECT_EQ(metadata->notes, "无更新说明");
  EXPECT_EQ(metadata->download_url, std::nullopt);
  EXPECT_EQ(metadata->signature, std::nullopt);
}

TEST(LatestVersion, ConfigIsReadStrictly) {
  // In order: a flag given as text, a fractional id, an entry without url, and no version. The
  // third fails although its platform is not the one in use.
  for (const char* text : {
           R"({"version":"1.0.10","isForceUpdate":"2"})",
           R"({"version":"1.0.10","versionId":1.5})",
           R"({"version":"1.0.10","platforms":{"other":{"signature":"x"}}})",
           R"({"versionId":1})",
       }) {
    EXPECT_FALSE(common::json::read_text<LatestVersionConfig>(text)) << text;
  }
}

TEST(SemanticVersion, OrdersReleasesAndPreReleases) {
  // Throws on text that does not parse, so a mistyped sample fails the test instead of being
  // compared.
  const auto v = [](const char* text) {
    auto parsed = parse_semantic_version(text);
    if (!parsed) throw std::runtime_error(parsed.error().message());
    return *parsed;
  };
  EXPECT_TRUE(compare(v("1.0.10"), v("1.0.9")) > 0);
  EXPECT_TRUE(compare(v("1.0.10-beta"), v("1.0.10")) < 0);
  // Numeric identifiers compare as numbers, so 2 is below 10, though as text it would sort after
  // it. A numeric identifier ranks below a word, and build data does not count.
  EXPECT_TRUE(compare(v("1.0.10-alpha.2"), v("1.0.10-alpha.10")) < 0);
  EXPECT_TRUE(compare(v("1.0.10-2"), v("1.0.10-alpha")) < 0);
  EXPECT_TRUE(compare(v("1.0.10+build.5"), v("1.0.10")) == 0);
  // Leading zeros, blanks and missing or extra parts, which the lenient triple reader tolerates,
  // are errors here.
  for (const char* bad : {"v1.0.0", "1.0", "01.0.0", "1.0.0-", "1.0.0-01", " 1.0.0", "1.0.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace signalyard::app_updates
