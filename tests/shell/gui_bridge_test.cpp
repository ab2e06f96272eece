// The page bridge under load in a real window: a page that fires hundreds of slow calls,
// answered out of order over many seconds (some rejecting with an error object), while
// channels stream, events arrive and the page makes garbage, then calls answered after the
// bridge was idle long enough for WebKit to drop its message context (bridge_stress_host.cpp).
// Every call must get its own answer exactly once, and the program must live through it. The
// real program runs two submissions whose polls answer late, the way the platform does.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_brain_alpha_library.h"
#include "fakes/fake_brain_catalogue.h"
#include "fakes/fake_brain_submissions.h"
#include "shell/gui_fixture.h"

namespace signalyard::testing {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What a log says about a crash: the sanitizer's report (its lines shortened), or the log's end.
std::string crash_report(const std::filesystem::path& path) {
  const std::string text = read_text(path);
  auto start = text.find("runtime error");
  if (start == std::string::npos) start = text.find("Sanitizer");
  if (start == std::string::npos) return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
  std::istringstream lines(text.substr(text.rfind('\n', start) + 1));
  std::string report;
  std::string line;
  for (int n = 0; n < 40 && std::getline(lines, line); ++n) report += line.substr(0, 160) + "\n";
  return report;
}

class GuiBridgeTest : public ProgramWindowTest {
 protected:
  // Runs the stress page with `query`; returns the program's output.
  // With `late_ms`, the dispatcher is set only that long after the windows opened.
  std::string run_stress(const std::string& query, std::optional<int>* status,
                         const std::map<std::string, std::string>& env = {},
                         std::optional<int> late_ms = std::nullopt) {
    const auto log = home.root() / "stress.log";
    std::vector<std::string> argv = {SY_BRIDGE_STRESS_HOST, "/index.html?" + query};
    if (late_ms) argv.push_back(std::to_string(*late_ms));
    ChildProcess host(argv, home.environment(env), log);
    *status = host.wait(240s);
    return read_text(log);
  }
};

// WebKit's libraries carry no sanitizer checks: a use of freed memory inside them shows only as
// a fault on memory already given back to the system, which the sanitizer's allocator does at
// once for a large block when it keeps nothing in quarantine. An answer made in a JavaScript
// context that WebKit has dropped is freed while WebKit still knows it (the first answer after
// a quiet spell is 1 MiB, a block of its own), and the next context torn down reads it.
TEST_F(GuiBridgeTest, HundredsOfSlowCallsEachGetTheirOwnAnswer) {
  std::optional<int> status;
  const std::string output = run_stress("calls=240&seed=7&maxMs=15000", &status,
                                        {{"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=0"}});
  ASSERT_TRUE(status.has_value()) << "the program never ended\n" << output;
  EXPECT_EQ(*status, 0) << crash_report(home.root() / "stress.log");
  EXPECT_NE(output.find("bridge stress: 240 of 240 calls answered, 2 of 2 after a quiet spell"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find(", 0 faults"), std::string::npos) << output;
  EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
}

// Calls still running when the page reloads are answered to nobody; the reloaded document's
// calls (with the same numbers) get their own answers.
TEST_F(GuiBridgeTest, AReloadedPageGetsOnlyItsOwnAnswers) {
  std::optional<int> status;
  const std::string output = run_stress("mode=reload&calls=40", &status);
  ASSERT_TRUE(status.has_value()) << "the program never ended\n" << output;
  EXPECT_EQ(*status, 0) << crash_report(home.root() / "stress.log");
  EXPECT_NE(output.find("bridge stress: 40 of 40 calls answered after a reload, 0 faults"),
            std::string::npos)
      << output;
}

// The page loads while start-up still prepares the dispatcher: the calls it makes meanwhile
// wait and then each get their own answer, none refused as unknown.
TEST_F(GuiBridgeTest, CallsMadeBeforeTheDispatcherIsSetWaitForIt) {
  std::optional<int> status;
  const std::string output =
      run_stress("mode=quiet&calls=6&ms=0&gap=0&seed=3", &status, {}, /*late_ms=*/5000);
  ASSERT_TRUE(status.has_value()) << "the program never ended\n" << output;
  EXPECT_EQ(*status, 0) << crash_report(home.root() / "stress.log");
  EXPECT_NE(output.find("bridge stress: 6 of 6 calls answered, 0 faults"), std::string::npos)
      << output;
  EXPECT_NE(output.find("bridge stress: 6 calls sent before the dispatcher was set"),
            std::string::npos)
      << output;
}

// Two submissions whose verdicts come after two pending polls each (about 10 s a poll, as the
// platform answers): both verdicts reach the page, the refusal with its error object.
TEST_F(GuiBridgeTest, TwoSubmissionsWithLongPollsBothReachThePage) {
  fakes::FakeBrainServer brain;
  brain.add_account({.username = "ana@example.com", .password = "pw-1", .user_id = "AB123"});
  fakes::install_fake_brain_catalogue(brain);
  fakes::install_fake_brain_alpha_library(brain)->add("alpha-1", "2026-05-08T09:30:00+08:00");
  auto submissions = fakes::install_fake_brain_submissions(brain);
  submissions->add_alpha("A1", fakes::FakeVerdict::kRefuse, /*pending=*/2);
  submissions->add_alpha("A2", fakes::FakeVerdict::kPass, /*pending=*/2);
  home.write_database_key();
  point_at_fakes(home, brain);

  WebDriver driver(home);
  ASSERT_TRUE(driver.ready()) << "WebKitWebDriver did not start";
  ASSERT_TRUE(driver.start_session(program_path())) << driver.last_error();
  ASSERT_TRUE(driver.wait_for_value("return location.hash;", "#/brain-login", 60s));
  ASSERT_TRUE(driver.execute(R"(
    const api = window.__SIGNALYARD__;
    const settle = (p) => p.then((r) => ({ ok: r }), (e) => ({ err: e }));
    window.__syVerdicts = null;
    (async () => {
      await api.invoke('brain_login', { input: { username: 'ana@example.com', password: 'pw-1' } });
      const verdicts = [];
      for (const alphaId of ['A1', 'A2']) {
        await settle(api.invoke('brain_submit_alpha', { alphaId }));
        verdicts.push(await settle(api.invoke('brain_get_alpha_submit_result', { alphaId })));
      }
      window.__syVerdicts = verdicts;
    })().catch((e) => { window.__syVerdicts = [{ failed: String(e) }]; });
    return true;)"))
      << driver.last_error();
  std::optional<nlohmann::json> verdicts;
  ASSERT_TRUE(wait_until(
      [&] {
        verdicts = driver.execute("return window.__syVerdicts;");
        return (verdicts && verdicts->is_array()) || !verdicts;  // no answer: the program is gone
      },
      150s, 500ms));
  ASSERT_TRUE(verdicts && verdicts->is_array()) << driver.last_error() << "\n"
                                                << crash_report(home.root() / "webdriver.log");
  ASSERT_EQ(verdicts->size(), 2u) << verdicts->dump();
  const auto& refused = (*verdicts)[0];
  EXPECT_TRUE(refused.contains("err") && refused["err"].contains("checks")) << refused.dump();
  // The platform's refusal reaches the page with its kind beside the record's keys.
  EXPECT_EQ(refused["err"].value("kind", ""), "rejected") << refused.dump();
  EXPECT_TRUE((*verdicts)[1].contains("ok")) << (*verdicts)[1].dump();
  EXPECT_EQ(brain.count("GET", "/alphas/{id}/submit"), 6u);
  driver.end_session();
}

}  // namespace
}  // namespace signalyard::testing
