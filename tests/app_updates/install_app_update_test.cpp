/*
 * Drives install_app_update from announcement to restart, with a fake HTTPS package server and an
 * installer that records its calls instead of running them. SetUp loads the signed package and its
 * published entry, metadata() turns the entry into the command's argument, and install() sends it
 * and waits for the reply. Tests must call packages.serve before install when a download is
 * expected. Progress events collect in the fixture's channel, while installer calls, exits and
 * leftover files are read from the harness.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "app_api/crypto.h"
#include "common/base64.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_update_package_server.h"
#include "support/machine_service.h"
#include "update_harness.h"

namespace signalyard::app_updates {
namespace {

namespace fixtures = fakes::update_fixtures;
using fakes::FakePackage;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string kPackagePath = "/releases/signalyard_1.0.10.deb";

// A package served in about eight pieces (the fake server pauses between pieces; the real
// package is a few megabytes).
FakePackage in_pieces(const std::string& body, bool content_length = true) {
  // The added 1 rounds up and keeps the piece size above zero: 80 bytes give pieces of 11, so
  // seven full ones and a last one of 3, and an empty body gives a size of 1.
  const std::size_t piece = body.size() / 8 + 1;
  return content_length ? FakePackage::sized(body, piece) : FakePackage::chunked(body, piece);
}

// The update offered is the project's own package of version 1.0.10, signed with the test key
// by scripts/sign-update.sh; the announcement carries the version and the signature of the
// platform entry that script printed, as the update service would publish them.
struct InstallTest : ::testing::Test {
  void SetUp() override {
    // Without the built package the tests are skipped, before the fixture files below are read.
    if (const std::string missing = fixtures::missing_update_package(); !missing.empty()) {
      SY_SKIP_WITHOUT(missing);
    }
    package = fixtures::bytes("signalyard_1.0.10.deb");
    entry = nlohmann::json::parse(fixtures::bytes("signalyard_1.0.10.entry.json"));
  }

  testing::UpdateHarness h;
  // The server's certificate is accepted because the harness names ca.pem as an extra CA file for
  // the updater.
  fakes::FakeUpdatePackageServer packages{fixtures::path("server.pem").string(),
                                          fixtures::path("server.key").string()};
  // Messages add up over all installs of a test, so a test that counts them per install has to put
  // in a new channel first.
  std::shared_ptr<testing::RecordingChannel> channel =
      std::make_shared<testing::RecordingChannel>();
  std::string package;
  nlohmann::json entry;

  // The announcement of the package, with the signature in `signature_file` instead of the
  // published one when given.
  nlohmann::json metadata(const std::string& signature_file = "") {
    // This refers into entry, so metadata() works only after SetUp has parsed it. The package
    // address is the local server's, not the one in the entry.
    const auto& platform = entry["platforms"]["linux-x86_64"];
    return {{"currentVersion", "1.0.9"},
            {"version", entry["version"]},
            {"notes", "fixes"},
            {"pubDate", nullptr},
            {"isForceUpdate", false},
            {"downloadUrl", packages.url(kPackagePath)},
            {"signature", signature_file.empty() ? platform["signature"].get<std::string>()
                                                 : fixtures::base64_of(signature_file)}};
  }

  // Uses the fixture's own harness and channel. The number under __syChannel does not select
  // anything here, because the harness hands out the given channel for whatever id is asked.
  std::string install(const nlohmann::json& metadata) {
    return h.invoke("install_app_update",
                    {{"metadata", metadata}, {"onEvent", {{"__syChannel", 1}}}}, channel);
  }

  // Keeps only the event names, in order of arrival; a message without one shows up as an empty
  // string instead of being dropped.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& m : channel->messages()) out.push_back(m.value("event", ""));
    return out;
  }
};

TEST_F(InstallTest, ThePublishedEntryNamesThePackageVersionAndItsSignatureFile) {
  EXPECT_EQ(entry["version"], "1.0.10");
  const auto& platform = entry["platforms"]["linux-x86_64"];
  EXPECT_EQ(platform["url"], "https://updates.example.test/signalyard_1.0.10_amd64.deb");
  // The entry's signature is the base64 of the whole signature file, comments included, which is
  // why tests can swap in another file through base64_of.
  EXPECT_EQ(platform["signature"], fixtures::base64_of("signalyard_1.0.10.ED.minisig"));
}

TEST_F(InstallTest, DownloadsInPiecesVerifiesInstallsThenExitsAndRestarts) {
  // The published signature (prehashed, minisign's default) and a legacy one.
  for (const char* signature : {"", "signalyard_1.0.10.Ed.minisig"}) {
    SCOPED_TRACE(signature);
    // A successful install records an exit and a restart, so each signature gets a harness whose
    // records are still empty.
    testing::UpdateHarness fresh;
    packages.serve(kPackagePath, in_pieces(package));
    channel = std::make_shared<testing::RecordingChannel>();
    // The package server is shared by both rounds, so requests are counted from here and not from
    // zero.
    const auto before = packages.requested_paths().size();

    auto args = metadata(signature);
    EXPECT_EQ(fresh.invoke("install_app_update",
                           {{"metadata", args}, {"onEvent", {{"__syChannel", 1}}}}, channel),
              "null");

    const auto messages = channel->messages();
    ASSERT_GE(messages.size(), 4u);  // Started, at least two pieces, Finished
    EXPECT_EQ(messages.front().dump(), R"({"event":"Started","data":{"contentLength":)" +
                                           std::to_string(package.size()) + "}}");
    // How the bytes are split depends on the reads, so only the sum is compared. The loop leaves
    // out the first and last message: with ten messages it visits 1 to 8.
    std::size_t received = 0;
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
      EXPECT_EQ(messages[i].value("event", ""), "Progress");
      received += messages[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(received, package.size());
    EXPECT_EQ(messages.back().dump(), R"({"event":"Finished"})");
    // One request for the whole download: there is no separate probe for the size.
    EXPECT_EQ(packages.requested_paths().size(), before + 1);

    const auto calls = fresh.installer->calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& argv = calls[0].argv;
    ASSERT_EQ(argv.size(), 5u);
    // The first four arguments are fixed; the fifth is the downloaded file, whose folder varies
    // and is checked in parts below.
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 4),
              (std::vector<std::string>{"pkexec", "apt-get", "install", "-y"}));
    const std::filesystem::path file(argv[4]);
    EXPECT_TRUE(file.is_absolute());
    EXPECT_EQ(file.filename(), "signalyard-update.deb");
    // The package lies exactly one folder below the download root, in a folder of its own.
    EXPECT_EQ(file.parent_path().parent_path(), fresh.state->updater.download_root);
    // These bytes come from the installer's record. They show that the file was complete at the
    // time of the call, although it has been removed by now.
    EXPECT_EQ(calls[0].package_bytes, package);
    EXPECT_TRUE(fresh.leftovers().empty());

    // The exit follows the answer, then the restart is asked for.
    for (int i = 0; i < 300 && fresh.app.exits().empty(); ++i) std::this_thread::sleep_for(10ms);
    // The wait above lasts at most three seconds (300 times 10 ms) and stops at the first exit,
    // which the harness's restart object, built with 100 ms, may record after the reply.
    EXPECT_EQ(fresh.app.exits(), std::vector<int>{0});
    EXPECT_EQ(fresh.restart->requested_program(),
              std::filesystem::path("/opt/signalyard/bin/signalyard"));
  }
}

TEST_F(InstallTest, RefusesBadPackagesAndAddressesWithoutInstallingOrLeavingFiles) {
  fakes::FakeHttpServer plain_server;
  // This server would deliver the correct package over plain http, so only the address can be the
  // reason for a refusal.
  plain_server.route("GET", kPackagePath, fakes::FakeAnswer::bytes(package, "application/x-deb"));

  std::string flipped = package;
  // Flipping a bit keeps the length, so the download itself looks complete and only the signature
  // check can notice.
  flipped[flipped.size() / 2] ^= 0x01;
  // The trusted comment of a valid signature edited afterwards.
  std::string signature_text = fixtures::bytes("signalyard_1.0.10.ED.minisig");
  // 18 is the length of the searched text, newline included, so x lands at the start of the
  // comment. The leading newline keeps the search from matching inside "untrusted comment: " on
  // the first line.
  const auto comment = signature_text.find("\ntrusted comment: ") + 18;
  signature_text.insert(comment, "x");
  const std::string edited = common::base64_encode(signature_text);

  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string body;
    std::string result;
    // Tells when a refusal happens: 0 means before the package is requested, 1 means after the
    // download.
    std::size_t package_requests;
  };
  const std::string prefix = "error: 下载更新包失败：";
  const std::string old_package = fixtures::bytes("signalyard_1.0.9.deb");
  // The order of checks shows in the last column. Version, address and a missing signature are
  // settled before any download, while an empty or malformed signature is found only afterwards.
  // In the old-release case the signature belongs to the served 1.0.9 package, so the version
  // inside the package is what gives it away.
  const Case cases[] = {
      {"one flipped byte", [](nlohmann::json&) {}, flipped,
       prefix + "the update signature does not match the package", 1},
      {"signed by another key",
       [](nlohmann::json& m) {
         m["signature"] = fixtures::base64_of("signalyard_1.0.10.other.minisig");
       },
       package, prefix + "the update signature was made with another key", 1},
      {"edited trusted comment", [&](nlohmann::json& m) { m["signature"] = edited; }, package,
       prefix + "the trusted comment of the update signature does not verify", 1},
      {"old release announced as new",
       [](nlohmann::json& m) {
         m["signature"] = fixtures::base64_of("signalyard_1.0.9.ED.minisig");
       },
       old_package, prefix + "the package's own version 1.0.9 is not the announced version 1.0.10",
       1},
      {"plain http package URL",
       [&](nlohmann::json& m) { m["downloadUrl"] = plain_server.url(kPackagePath); }, package,
       prefix + "the update package URL is not https: " + plain_server.url(kPackagePath), 0},
      {"malformed signature", [](nlohmann::json& m) { m["signature"] = "bm90IGEgc2lnbmF0dXJl"; },
       package, prefix + "malformed update signature", 1},
      {"empty signature", [](nlohmann::json& m) { m["signature"] = ""; }, package,
       prefix + "update signature is empty", 1},
      {"not newer", [](nlohmann::json& m) { m["version"] = "1.0.9"; }, package,
       "error: 官方更新器未识别到可安装的新版本", 0},
      {"no download URL", [](nlohmann::json& m) { m["downloadUrl"] = nullptr; }, package,
       "error: 更新包下载地址缺失", 0},
      {"no signature", [](nlohmann::json& m) { m.erase("signature"); }, package,
       "error: 更新包签名缺失", 0},
  };
  for (const auto& c : cases) {
    packages.serve(kPackagePath, in_pieces(c.body));
    const auto before = packages.requested_paths().size();
    // Each case starts from a fresh valid announcement and spoils one member, so changes do not
    // pile up.
    auto args = metadata();
    c.change(args);
    EXPECT_EQ(install(args), c.result) << c.name;
    EXPECT_EQ(packages.requested_paths().size() - before, c.package_requests) << c.name;
    // The harness is shared by all cases, which works because none may leave an installer call or
    // file behind.
    EXPECT_TRUE(h.installer->calls().empty()) << c.name;
    EXPECT_TRUE(h.leftovers().empty()) << c.name;
  }
  EXPECT_EQ(plain_server.request_count(), 0u);
  EXPECT_TRUE(h.app.exits().empty());
  EXPECT_EQ(h.restart->requested_program(), std::nullopt);
}

TEST_F(InstallTest, InstallerFailureIsReportedWithItsLastErrorLine) {
  packages.serve(kPackagePath, in_pieces(package));
  // The installer's text must reach the user unchanged behind the download-failure prefix, and the
  // failed call still counts as a call.
  h.installer->fail_with("installer exited with status 100: E: Sub-process /usr/bin/dpkg failed");
  EXPECT_EQ(install(metadata()),
            "error: 下载更新包失败：installer exited with status 100: E: Sub-process /usr/bin/dpkg "
            "failed");
  EXPECT_EQ(h.installer->calls().size(), 1u);
  EXPECT_TRUE(h.leftovers().empty());
  // A failed install must not restart the program, as the old version is still the one in use.
  EXPECT_EQ(h.restart->requested_program(), std::nullopt);
}

TEST_F(InstallTest, WithoutContentLengthStartedCarriesNull) {
  // Chunked transfer announces no total, so the page has to cope with a null length.
  packages.serve(kPackagePath, in_pieces(package, false));
  EXPECT_EQ(install(metadata()), "null");
  const auto messages = channel->messages();
  // Started, at least one piece, Finished.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front().dump(), R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(messages.back().dump(), R"({"event":"Finished"})");
}

TEST_F(InstallTest, AnEmptyPackageFinishesAloneAndFailsItsSignature) {
  // No bytes arrive, so neither Started nor Progress is sent. Finished still is, and the signature
  // fails after it: Finished means the download ended, not that the update was accepted.
  packages.serve(kPackagePath, in_pieces(""));
  EXPECT_EQ(install(metadata()),
            "error: 下载更新包失败：the update signature does not match the package");
  EXPECT_EQ(events(), std::vector<std::string>{"Finished"});
  EXPECT_TRUE(h.installer->calls().empty());
}

TEST_F(InstallTest, ServerErrorsAndRedirectsToHttpAreDownloadFailures) {
  struct Case {
    FakePackage package;
    std::string result;
  };
  // The error text "gone" must not be treated as package bytes, and the redirect is refused for
  // its scheme, without a connection to the port it names.
  const Case cases[] = {
      {FakePackage::with_status(404, "gone"),
       "error: 下载更新包失败：the package server answered HTTP status 404"},
      {FakePackage::redirect("http://127.0.0.1:1/p.deb"),
       "error: 下载更新包失败：refused a redirect to a URL that is not https"},
  };
  for (const auto& c : cases) {
    packages.serve(kPackagePath, c.package);
    EXPECT_EQ(install(metadata()), c.result);
  }
  // Both cases share one channel, so this single check covers them: a refused answer does not even
  // send Started.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(h.leftovers().empty());
}

TEST_F(InstallTest, TheLoopbackManifestIsFetchedWithoutProxies) {
  // A proxy that refuses every connection: only a request that bypasses it succeeds.
  const char* old = std::getenv("http_proxy");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  // By convention http_proxy applies to http addresses only, so it affects the manifest request
  // and not the https package download.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  packages.serve(kPackagePath, in_pieces(package));
  const std::string result = install(metadata());
  // The variable is restored before the result is checked, and an unset variable is unset again,
  // which is not the same as empty.
  if (old) {
    setenv("http_proxy", saved.c_str(), 1);
  } else {
    unsetenv("http_proxy");
  }
  EXPECT_EQ(result, "null");
}

TEST_F(InstallTest, MetadataWithoutItsRequiredMembersIsAnArgumentError) {
  auto args = metadata();
  // Leaving a member out is different from null: metadata() passes pubDate as null and is
  // accepted.
  args.erase("notes");
  EXPECT_EQ(install(args),
            "error: invalid args `metadata` for command `install_app_update`: missing field "
            "`notes`");
  EXPECT_EQ(h.invoke("install_app_update", {{"metadata", metadata()}}),
            "error: invalid args `onEvent` for command `install_app_update`: command "
            "install_app_update missing required key onEvent");
  // Both calls fail while their arguments are read, before any download begins.
  EXPECT_TRUE(packages.requested_paths().empty());
}

// Sockets this process holds open.
std::size_t open_sockets() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The error_code form keeps a descriptor that closes between listing and reading from
    // throwing; it is simply not counted.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++count;
  }
  return count;
}

TEST_F(InstallTest, AFailureAfterTheManifestServerStartedLeavesNoSocketOpen) {
  h.state->updater.signing_public_key.clear();
  // The fixture's servers already hold sockets, so the test compares with this count instead of
  // expecting zero.
  const std::size_t before = open_sockets();
  EXPECT_EQ(install(metadata()), "error: 创建官方更新器失败：no update-signing public key set");
  EXPECT_EQ(open_sockets(), before);
  EXPECT_TRUE(packages.requested_paths().empty());
}

}  // namespace
}  // namespace signalyard::app_updates
