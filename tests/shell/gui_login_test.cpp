// The real program against a fake BRAIN platform: the login screen of a fresh home, a login
// typed into the page, the work pages it opens, and a second start that signs in by itself.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "fakes/fake_brain_alpha_library.h"
#include "fakes/fake_brain_catalogue.h"
#include "fakes/fake_brain_server.h"
#include "shell/gui_fixture.h"

namespace signalyard::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWorkAreaScript = R"(
  const tabs = [...document.querySelectorAll('.top-bar__tab')].map(e => e.innerText.trim());
  const text = (s) => { const e = document.querySelector(s); return e ? e.innerText.trim() : null; };
  return {hash: location.hash, tabs, version: text('[data-test=pill-version]'),
          challenge: text('[data-test=pill-challenge]'), title: text('[data-test=stage-title]')};
)";

// clang-format off
const nlohmann::json kWorkArea = {
    {"hash", "#/step1"},
    {"tabs", {"一阶段", "二阶段", "三阶段", "Alphas", "统计"}},
    {"version", "v1.0.9"},
    {"challenge", "顾问"},
    {"title", "任务配置"},  // the stage-1 form itself, not a screen over it
};
// clang-format on

class GuiLoginTest : public ProgramWindowTest {
 protected:
  void SetUp() override {
    ProgramWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    brain.add_account({.username = "ana@example.com", .password = "pw-1", .user_id = "AB123"});
    // The data sets and options of the stage pages, and one full online alpha for the initial
    // sync of the first login (its list and detail routes replace the catalogue's).
    fakes::install_fake_brain_catalogue(brain);
    fakes::install_fake_brain_alpha_library(brain)->add("alpha-1", "2026-05-08T09:30:00+08:00");
    home.write_database_key();
    point_at_fakes(home, brain);
  }

  // Waits for the work area and keeps a picture of it.
  void expect_work_area(WebDriver& driver, const std::string& picture) {
    EXPECT_TRUE(driver.wait_for_value(kWorkAreaScript, kWorkArea, 90s))
        << driver.execute(kWorkAreaScript).value_or(nullptr).dump();
    ASSERT_TRUE(wait_until([&] { return probe.viewable("main").has_value(); }, 30s));
    keep_picture(picture);
  }

  void keep_picture(const std::string& picture) {
    std::this_thread::sleep_for(500ms);  // let the last screen draw before the picture
    EXPECT_TRUE(probe.screenshot_window("main", (artifact_dir() / picture).string()));
  }

  // Opens a page from the top bar and waits until `script` returns `expected`.
  void open_tab(WebDriver& driver, const std::string& tab, const std::string& script,
                const nlohmann::json& expected) {
    auto button = driver.find_element("[data-tab=" + tab + "]");
    ASSERT_TRUE(button) << driver.last_error();
    ASSERT_TRUE(driver.click(*button)) << driver.last_error();
    EXPECT_TRUE(driver.wait_for_value(script, expected, 30s))
        << tab << ": " << driver.execute(script).value_or(nullptr).dump();
  }

  // The alpha library with its category tabs and the statistics page, each kept as a picture.
  void visit_work_pages(WebDriver& driver) {
    open_tab(driver, "alphas", R"(
      return [...document.querySelectorAll('.el-tabs__item')].map(e => e.innerText.trim());)",
             {"全部", "不达标", "达标", "可提交", "已提交"});
    keep_picture("alphas-page.png");
    open_tab(driver, "stats", text_of("[data-test=stats-title]"), "数据统计面板");
    keep_picture("stats-page.png");
  }

  static std::string text_of(const std::string& css) {
    return "const e = document.querySelector('" + css + "'); return e ? e.innerText.trim() : null;";
  }

  void close_program(WebDriver& driver) {
    driver.end_session();
    EXPECT_TRUE(wait_until([&] { return !probe.find("main").has_value(); }, 60s));
  }

  fakes::FakeBrainServer brain;
};

// What the program and its web processes left below the home's data, state, cache and config
// folders that others could read: every path whose mode is not 0600 (files) or 0700 (folders).
std::vector<std::string> readable_by_others(const ProgramHome& home) {
  std::vector<std::string> found;
  for (const char* root : {"data", "state", "cache", "config"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root() / root)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      const unsigned mode = st.st_mode & 07777;
      if (mode != (S_ISDIR(st.st_mode) ? 0700u : 0600u)) {
        found.push_back(
            fmt::format("{:o} {}", mode, entry.path().lexically_relative(home.root()).string()));
      }
    }
  }
  return found;
}

TEST_F(GuiLoginTest, TypedLoginOpensTheWorkAreaAndTheNextStartSignsInByItself) {
  {
    WebDriver driver(home);
    ASSERT_TRUE(driver.ready()) << "WebKitWebDriver did not start";
    ASSERT_TRUE(driver.start_session(program_path())) << driver.last_error();
    ASSERT_TRUE(driver.wait_for_value("return location.hash;", "#/brain-login", 60s));
    // The page takes input once its window is shown (2 s after it asked for the hand-over).
    ASSERT_TRUE(wait_until([&] { return probe.viewable("main").has_value(); }, 30s));
    auto user = driver.find_element("input[data-test=login-username]");
    auto password = driver.find_element("input[data-test=login-password]");
    auto button = driver.find_element("[data-test=login-submit]");
    ASSERT_TRUE(user && password && button) << driver.last_error();
    ASSERT_TRUE(driver.send_keys(*user, "ana@example.com")) << driver.last_error();
    ASSERT_TRUE(driver.send_keys(*password, "pw-1")) << driver.last_error();
    ASSERT_TRUE(driver.click(*button)) << driver.last_error();
    // The first login syncs the online alphas before the work area stays: the stage-1 page
    // shows for a moment before the sync screen.
    ASSERT_TRUE(wait_until([&] { return brain.count("GET", "/alphas/{id}") > 0; }, 90s));
    expect_work_area(driver, "login-work-area.png");
    visit_work_pages(driver);
    close_program(driver);
  }
  EXPECT_EQ(brain.count("POST", "/authentication"), 1u);
  // The databases, logs, and WebKit's local storage, HSTS store and caches are the user's alone.
  EXPECT_EQ(readable_by_others(home), std::vector<std::string>{});

  WebDriver driver(home);
  ASSERT_TRUE(driver.ready()) << "WebKitWebDriver did not start";
  ASSERT_TRUE(driver.start_session(program_path())) << driver.last_error();
  expect_work_area(driver, "second-start-work-area.png");
  close_program(driver);
  EXPECT_EQ(brain.count("POST", "/authentication"), 2u) << "the second start logs in by itself";
}

}  // namespace
}  // namespace signalyard::testing
