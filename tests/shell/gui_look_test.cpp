// The real program's look, as a researcher sees it under the X server: every page at the
// window's opening size and at its smallest, each kept as a picture and checked with axe-core
// (no finding of impact serious or critical), and every alpha table column brought into view
// by scrolling and, where the table sorts, sorted by a click on its header.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/fake_brain_alpha_library.h"
#include "fakes/fake_brain_catalogue.h"
#include "fakes/fake_brain_server.h"
#include "shell/gui_fixture.h"

// The three Xlib calls of resize(), declared here: <X11/Xlib.h> defines macros (None, Bool,
// Status) that break the test headers.
extern "C" {
struct _XDisplay;
_XDisplay* XOpenDisplay(const char* name);
int XResizeWindow(_XDisplay* display, unsigned long window, unsigned width, unsigned height);
int XCloseDisplay(_XDisplay* display);
}

namespace signalyard::testing {
namespace {

using namespace std::chrono_literals;

// The window as it opens, and its smallest size (the window refuses anything lower, so the
// 800-pixel height of the browser tests is 820 here).
const std::pair<int, int> kSizes[] = {{1600, 1040}, {1280, 820}};

std::string read_page_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs axe on the page (loading it first when needed) and answers the findings of impact
// serious or critical as "rule: target" texts. The watermark layers are set aside meanwhile:
// they cover the window, so every contrast check would otherwise end "incomplete". Transitions
// that end (a toast fading in) are taken to their end first, since a half-faded text reads as
// poor contrast; findings are kept only when a second pass a second later finds them again, so
// that only what stays on screen counts.
constexpr const char* kAxeRun = R"(
  const done = arguments[arguments.length - 1];
  const layers = ['__app_watermark_dark__', '__app_watermark_light__']
    .map((id) => document.getElementById(id)).filter(Boolean);
  const settle = () => {
    for (const a of document.getAnimations()) {
      if (a.effect && a.effect.getComputedTiming().iterations !== Infinity) a.finish();
    }
  };
  const pass = async () => {
    settle();
    for (const l of layers) l.style.visibility = 'hidden';
    try {
      const r = await window.axe.run(document, { resultTypes: ['violations'] });
      return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .flatMap((v) => v.nodes.map((n) => v.id + ': ' + n.target.join(' ') + ' ' + n.html.slice(0, 100)));
    } finally {
      for (const l of layers) l.style.visibility = '';
    }
  };
  (async () => {
    const first = await pass();
    if (first.length === 0) return first;
    await new Promise((r) => setTimeout(r, 1000));
    const again = await pass();
    return first.filter((f) => again.includes(f));
  })().then(done, (e) => done(['axe failed: ' + e]));
)";

// Scrolls the table body from its left edge rightwards, bringing each column in turn into
// view (past the fixed right column where there is one), and answers for each header whether
// it then lies inside the table and clear of the fixed columns.
constexpr const char* kColumnPlaces = R"(
  const done = arguments[arguments.length - 1];
  (async () => {
    const table = document.querySelector('[data-test=alpha-table]');
    const box = table.getBoundingClientRect();
    const edge = (selector, side, fallback) => [...table.querySelectorAll(selector)]
      .reduce((v, th) => side === 'right' ? Math.max(v, th.getBoundingClientRect().right)
                                          : Math.min(v, th.getBoundingClientRect().left), fallback);
    const leftEdge = edge('.el-table__header th.el-table-fixed-column--left', 'right', box.left);
    const rightEdge = edge('.el-table__header th.el-table-fixed-column--right', 'left', box.right);
    const wrap = table.querySelector('.el-table__body-wrapper .el-scrollbar__wrap');
    wrap.scrollLeft = 0;
    const cells = table.querySelector('.el-table__body tbody tr').querySelectorAll('td');
    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const places = [];
    for (const [i, th] of [...table.querySelectorAll('.el-table__header th')].entries()) {
      const fixed = th.classList.contains('el-table-fixed-column--left') ||
                    th.classList.contains('el-table-fixed-column--right');
      cells[i].scrollIntoView({ block: 'nearest', inline: 'nearest' });
      await frames();
      const under = cells[i].getBoundingClientRect().right - rightEdge;
      if (!fixed && under > 0) { wrap.scrollLeft += Math.ceil(under); await frames(); }
      const r = th.getBoundingClientRect();
      const inView = r.left >= box.left - 1 && r.right <= box.right + 1 && r.bottom <= window.innerHeight;
      const clear = fixed || (r.left >= leftEdge - 1 && r.right <= rightEdge + 1);
      places.push({ label: th.innerText.trim(), ok: inView && clear });
    }
    const bar = table.querySelector('.el-table__body-wrapper .el-scrollbar__bar.is-horizontal .el-scrollbar__thumb');
    done({ places, scrollbar: Boolean(bar) && bar.getBoundingClientRect().width > 0 &&
                              getComputedStyle(bar.parentElement).display !== 'none' });
  })();
)";

class GuiLookTest : public ProgramWindowTest {
 protected:
  void SetUp() override {
    ProgramWindowTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    brain.add_account({.username = "ana@example.com", .password = "pw-1", .user_id = "AB123"});
    fakes::install_fake_brain_catalogue(brain);
    auto library = fakes::install_fake_brain_alpha_library(brain);
    for (int i = 0; i < 12; ++i) {
      library->add("LOOK" + std::to_string(i),
                   "2026-05-08T09:" + std::to_string(10 + i) + ":00+08:00");
    }
    home.write_database_key();
    point_at_fakes(home, brain);
  }

  // Sizes the main window as a window manager would (there is none on the test display) and
  // waits until the page has the new size.
  void resize(WebDriver& driver, int width, int height) {
    auto window = probe.viewable("main");
    ASSERT_TRUE(window);
    _XDisplay* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XResizeWindow(display, window->id, width, height);
    XCloseDisplay(display);
    EXPECT_TRUE(driver.wait_for_value("return [innerWidth, innerHeight];", {width, height}, 10s))
        << driver.execute("return [innerWidth, innerHeight];").value_or(nullptr).dump();
    std::this_thread::sleep_for(500ms);  // layout, transitions and charts settle
  }

  // Keeps a picture of the window at both sizes and collects axe's serious findings.
  void look_at(WebDriver& driver, const std::string& page) {
    for (const auto& [width, height] : kSizes) {
      resize(driver, width, height);
      const auto name =
          "look-" + page + "-" + std::to_string(width) + "x" + std::to_string(height) + ".png";
      EXPECT_TRUE(probe.screenshot_window("main", (artifact_dir() / name).string())) << name;
      auto loaded = driver.execute("return Boolean(window.axe);");
      if (!loaded || !loaded->get<bool>()) {
        ASSERT_TRUE(driver.execute(axe_source + "\nreturn Boolean(window.axe);"))
            << driver.last_error();
      }
      auto found = driver.execute_async(kAxeRun);
      ASSERT_TRUE(found && found->is_array()) << driver.last_error();
      EXPECT_TRUE(found->empty()) << page << " at " << width << "x" << height << ":\n"
                                  << found->dump(2);
    }
  }

  void open_tab(WebDriver& driver, const std::string& tab, const std::string& ready_css) {
    auto button = driver.find_element("[data-tab=" + tab + "]");
    ASSERT_TRUE(button) << driver.last_error();
    ASSERT_TRUE(driver.click(*button)) << driver.last_error();
    EXPECT_TRUE(driver.wait_for_value(
        "return Boolean(document.querySelector('" + ready_css + "'));", true, 30s))
        << tab;
  }

  fakes::FakeBrainServer brain;
  std::string axe_source = read_page_text(SY_AXE_SCRIPT);
};

TEST_F(GuiLookTest, EveryPageReadsWellAtBothSizesAndEveryAlphaColumnIsReachable) {
  ASSERT_FALSE(axe_source.empty()) << "axe-core is not installed in ui/node_modules";
  WebDriver driver(home);
  ASSERT_TRUE(driver.ready()) << "WebKitWebDriver did not start";
  ASSERT_TRUE(driver.start_session(program_path())) << driver.last_error();
  ASSERT_TRUE(driver.wait_for_value("return location.hash;", "#/brain-login", 60s));
  ASSERT_TRUE(wait_until([&] { return probe.viewable("main").has_value(); }, 30s));
  look_at(driver, "login");

  auto user = driver.find_element("input[data-test=login-username]");
  auto password = driver.find_element("input[data-test=login-password]");
  auto button = driver.find_element("[data-test=login-submit]");
  ASSERT_TRUE(user && password && button) << driver.last_error();
  ASSERT_TRUE(driver.send_keys(*user, "ana@example.com"));
  ASSERT_TRUE(driver.send_keys(*password, "pw-1"));
  ASSERT_TRUE(driver.click(*button));
  // The first login syncs the online alphas: a picture of the sync screen on the way.
  if (driver.wait_for_value("return location.hash;", "#/alpha-bootstrap", 30s)) {
    look_at(driver, "initial-sync");
  }
  ASSERT_TRUE(driver.wait_for_value(
      "return location.hash === '#/step1' && Boolean(document.querySelector('.top-bar'));", true,
      120s));
  look_at(driver, "step1");
  open_tab(driver, "step2", "[data-stage=step2]");
  look_at(driver, "step2");
  open_tab(driver, "step3", "[data-stage=step3]");
  look_at(driver, "step3");
  open_tab(driver, "stats", "[data-test=stats-overview]");
  look_at(driver, "stats");
  open_tab(driver, "alphas", "[data-test=alpha-table] tbody tr");
  look_at(driver, "alphas");

  const std::vector<std::string> columns = {
      "序号",    "Alpha ID", "表达式",    "名称", "Tag",     "地区",
      "股票池",  "中性化",   "Grade",     "颜色", "Sharpe",  "Fitness",
      "Returns", "Turnover", "Self Corr", "状态", "创建时间"};
  for (const auto& [width, height] : kSizes) {
    resize(driver, width, height);
    auto found = driver.execute_async(kColumnPlaces);
    ASSERT_TRUE(found && found->is_object()) << driver.last_error();
    std::vector<std::string> labels, out_of_reach;
    for (const auto& place : (*found)["places"]) {
      labels.push_back(place["label"].get<std::string>());
      if (!place["ok"].get<bool>()) out_of_reach.push_back(labels.back());
    }
    EXPECT_EQ(labels, columns);
    EXPECT_TRUE(out_of_reach.empty())
        << width << "x" << height << ": " << ::testing::PrintToString(out_of_reach);
    EXPECT_TRUE((*found)["scrollbar"].get<bool>()) << "no horizontal scrollbar at " << width;
  }

  // A click on each sortable header (scrolled into view by the body, as a user does) sorts
  // the table ascending by that column.
  const std::vector<std::string> sortable = {"Sharpe",   "Fitness",   "Returns",
                                             "Turnover", "Self Corr", "创建时间"};
  for (const auto& label : sortable) {
    const std::string find_th =
        "[...document.querySelectorAll('[data-test=alpha-table] .el-table__header th')]"
        ".find((th) => th.innerText.trim() === '" +
        label + "')";
    ASSERT_TRUE(driver.execute(
        "const th = " + find_th +
        ";"
        "const i = [...th.parentElement.children].indexOf(th);"
        "document.querySelector('[data-test=alpha-table] .el-table__body tbody tr')"
        ".querySelectorAll('td')[i].scrollIntoView({block: 'nearest', inline: 'nearest'});"
        "return true;"));
    // the reload after the previous sort masks the table for a moment
    EXPECT_TRUE(driver.wait_for_value(
        "return !document.querySelector('[data-test=alpha-table] .el-loading-mask');", true, 10s));
    std::this_thread::sleep_for(200ms);
    auto header = driver.execute("return (" + find_th + ").querySelector('.cell');");
    ASSERT_TRUE(header && header->is_object()) << label;
    const std::string element = header->begin().value().get<std::string>();
    ASSERT_TRUE(driver.click(element)) << label << ": " << driver.last_error();
    EXPECT_TRUE(driver.wait_for_value("return (" + find_th + ").classList.contains('ascending');",
                                      true, 10s))
        << label << " did not sort";
  }
  EXPECT_TRUE(
      probe.screenshot_window("main", (artifact_dir() / "look-alphas-sorted.png").string()));
  driver.end_session();
}

}  // namespace
}  // namespace signalyard::testing
