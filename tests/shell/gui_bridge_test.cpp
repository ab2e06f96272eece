// The page bridge under load in a real window: a page that fires hundreds of slow calls,
// answered out of order over many seconds (some rejecting with an error object), while
// channels stream, events arrive and the page makes garbage (bridge_stress_host.cpp). Every
// call must get its own answer exactly once, and the program must live through it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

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
  std::string run_stress(const std::string& query, std::optional<int>* status) {
    const auto log = home.root() / "stress.log";
    ChildProcess host({SY_BRIDGE_STRESS_HOST, "/index.html?" + query}, home.environment(), log);
    *status = host.wait(240s);
    return read_text(log);
  }
};

TEST_F(GuiBridgeTest, HundredsOfSlowCallsEachGetTheirOwnAnswer) {
  std::optional<int> status;
  const std::string output = run_stress("calls=240&seed=7&maxMs=15000", &status);
  ASSERT_TRUE(status.has_value()) << "the program never ended\n" << output;
  EXPECT_EQ(*status, 0) << crash_report(home.root() / "stress.log");
  EXPECT_NE(output.find("bridge stress: 240 of 240 calls answered"), std::string::npos) << output;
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

}  // namespace
}  // namespace signalyard::testing
