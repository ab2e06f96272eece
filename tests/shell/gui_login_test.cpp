// The real program against a fake BRAIN platform: the login screen of a fresh home, a login
// typed into the page, and a second start that signs in by itself.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_brain_alphas.h"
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
          challenge: text('[data-test=pill-challenge]')};
)";

const nlohmann::json kWorkArea = {
    {"hash", "#/step1"},
    {"tabs", {"一阶段", "二阶段", "三阶段", "Alphas", "统计"}},
    {"version", "v1.0.9"},
    {"challenge", "顾问"},
};

class GuiLoginTest : public ProgramWindowTest {
 protected:
  void SetUp() override {
    ProgramWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    brain.add_account({.username = "ana@example.com", .password = "pw-1", .user_id = "AB123"});
    // One online alpha, for the initial sync the first login goes through once the program
    // has the alpha library.
    const std::string alpha = R"({"id":"alpha-1","type":"REGULAR","status":"UNSUBMITTED"})";
    fakes::install_fake_brain_catalogue(brain)->set_alphas({alpha});
    fakes::install_fake_brain_alphas(brain)->put_alpha("alpha-1", alpha);
    home.write_database_key();
    point_at_fakes(home, brain);
  }

  // Waits for the work area, keeps a picture of it and closes the program.
  void expect_work_area(WebDriver& driver, const std::string& picture) {
    EXPECT_TRUE(driver.wait_for_value(kWorkAreaScript, kWorkArea, 90s))
        << driver.execute(kWorkAreaScript).value_or(nullptr).dump();
    ASSERT_TRUE(wait_until([&] { return probe.viewable("main").has_value(); }, 30s));
    std::this_thread::sleep_for(500ms);  // let the last screen draw before the picture
    EXPECT_TRUE(probe.screenshot_window("main", (artifact_dir() / picture).string()));
    driver.end_session();
    EXPECT_TRUE(wait_until([&] { return !probe.find("main").has_value(); }, 60s));
  }

  fakes::FakeBrainServer brain;
};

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
    expect_work_area(driver, "login-work-area.png");
  }
  EXPECT_EQ(brain.count("POST", "/authentication"), 1u);

  WebDriver driver(home);
  ASSERT_TRUE(driver.ready()) << "WebKitWebDriver did not start";
  ASSERT_TRUE(driver.start_session(program_path())) << driver.last_error();
  expect_work_area(driver, "second-start-work-area.png");
  EXPECT_EQ(brain.count("POST", "/authentication"), 2u) << "the second start logs in by itself";
}

}  // namespace
}  // namespace signalyard::testing
