// The real program under an X server: windows, the command bridge through WebKitWebDriver,
// the exit dialog and the start-up failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "shell/assets.h"
#include "shell/gui_fixture.h"
#include "shell/gui_harness.h"
#include "shell/x11_probe.h"
#include "signalyard/settings.h"
#include "storage/database.h"
#include "support/machine_service.h"
#include "support/workspace_fixture.h"

namespace signalyard::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTimingJson =
    R"({"alphaSyncDetailIntervalMs":500,"alphaSyncPageIntervalMs":2000,"alphaSubmitPollIntervalMs":5000})";

class GuiTest : public ProgramWindowTest {
 protected:
  std::string read_log() const {
    std::ifstream in(home.log_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// What the X server showed, sampled while the program starts.
struct Sample {
  double wall_ms;
  bool splash;
  bool main;
};

TEST_F(GuiTest, SplashHandsOverToMainAndTheBridgeAnswersWebDriver) {
  home.write_database_key();
  home.install_link_recorder();
  fakes::FakeBrainServer brain;
  point_at_fakes(home, brain);
  WebDriver driver(home);
  ASSERT_TRUE(driver.ready()) << "WebKitWebDriver did not start";

  // Watch the windows from before the program starts until main is up and the splash gone.
  std::mutex mutex;
  std::vector<Sample> samples;
  std::atomic<bool> stop{false};
  std::optional<XWindowInfo> splash_info;
  const auto splash_png = artifact_dir() / "startup-splash.png";
  std::filesystem::remove(splash_png);
  std::thread watcher([&] {
    XProbe own;
    std::optional<double> last_shot;
    bool drawn = false;
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (!stop && std::chrono::steady_clock::now() < end) {
      auto splash_window = own.viewable("splashscreen");
      Sample s{wall_ms(), splash_window.has_value(), own.viewable("main").has_value()};
      if (splash_window && !splash_info) splash_info = splash_window;
      // Keep a picture of the splash once it has drawn its document.
      if (s.splash && !drawn && (!last_shot || s.wall_ms - *last_shot > 250)) {
        last_shot = s.wall_ms;
        drawn = own.screenshot_window("splashscreen", splash_png.string()) &&
                count_gold_pixels(splash_png) > 200;
      }
      {
        std::lock_guard lock(mutex);
        samples.push_back(s);
      }
      if (s.main && !s.splash) break;
      std::this_thread::sleep_for(20ms);
    }
  });

  const bool session = driver.start_session(program_path());
  const bool handed_over = wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return !samples.empty() && samples.back().main && !samples.back().splash;
      },
      60s);
  stop = true;
  watcher.join();
  ASSERT_TRUE(session) << driver.last_error();
  ASSERT_TRUE(handed_over) << "main never replaced the splash window";

  // The splash came first, alone; main appeared no earlier than two seconds after the page
  // asked for the hand-over.
  auto called = driver.execute("return window.__syCloseCalledAt || 0;");
  ASSERT_TRUE(called);
  const double called_at = called->get<double>();
  ASSERT_GT(called_at, 0);
  bool splash_before_main = false;
  for (const auto& s : samples) {
    if (s.splash && !s.main) splash_before_main = true;
    if (s.main) {
      EXPECT_GE(s.wall_ms, called_at + 2000) << "main shown before the two-second wait ended";
      break;
    }
  }
  EXPECT_TRUE(splash_before_main);
  EXPECT_FALSE(probe.find("splashscreen").has_value()) << "the splash window still exists";

  // The windows as declared: splash 460x272 without a frame, fixed size, on top; main
  // 1600x1040 with a minimum of 1280x820 and no maximum.
  ASSERT_TRUE(splash_info);
  EXPECT_EQ(std::tie(splash_info->width, splash_info->height), std::make_tuple(460, 272));
  EXPECT_FALSE(splash_info->decorated_hint);
  EXPECT_TRUE(splash_info->keep_above);
  EXPECT_EQ(std::tie(splash_info->min_width, splash_info->max_width), std::make_tuple(460, 460));
  EXPECT_EQ(splash_info->title, "VelmoraAlpha辅助工具");
  auto main_window = probe.viewable("main");
  ASSERT_TRUE(main_window);
  EXPECT_EQ(std::tie(main_window->width, main_window->height), std::make_tuple(1600, 1040));
  EXPECT_EQ(std::tie(main_window->min_width, main_window->min_height), std::make_tuple(1280, 820));
  EXPECT_EQ(main_window->max_width, 0);
  EXPECT_TRUE(main_window->decorated_hint);
  EXPECT_FALSE(main_window->keep_above);
  EXPECT_EQ(main_window->title, "VelmoraAlpha辅助工具");

  // Both stages drew their documents (the gold of the logo, loader and button).
  EXPECT_GT(count_gold_pixels(splash_png), 200) << splash_png;
  const auto main_png = artifact_dir() / "startup-main.png";
  EXPECT_TRUE(wait_until(
      [&] {
        return probe.screenshot_window("main", main_png.string()) &&
               count_gold_pixels(main_png) > 200;
      },
      30s, 250ms))
      << main_png;

  // A fresh home has no BRAIN account: the page chose the login screen, marked when it was in
  // the document, and a click on the empty form goes through the bridge to the login command
  // (which the fake platform refuses).
  EXPECT_TRUE(driver.wait_for_value("return location.hash;", "#/brain-login", 20s));
  auto first_screen = driver.execute("return window.__syFirstScreenAt || 0;");
  ASSERT_TRUE(first_screen);
  EXPECT_GT(first_screen->get<double>(), 0);
  auto button = driver.find_element("[data-test=login-submit]");
  ASSERT_TRUE(button) << driver.last_error();
  ASSERT_TRUE(driver.click(*button)) << driver.last_error();
  EXPECT_TRUE(wait_until(
      [&] {
        auto toast = driver.execute(
            "const e = document.querySelector('.el-message__content');"
            "return e ? e.textContent.trim() : '';");
        return toast && toast->is_string() && !toast->get<std::string>().empty();
      },
      20s))
      << "no answer to the login shown";
  EXPECT_EQ(brain.count("POST", "/authentication"), 1u);

  auto invoke = [&](const std::string& call) {
    return driver.execute_async(
        "const done = arguments[arguments.length - 1];"
        "const api = window.__SIGNALYARD__;"
        "Promise.resolve().then(() => " +
        call +
        ")"
        ".then(r => done({ok: r === undefined ? null : r}), e => done({err: e}));");
  };

  auto timing = invoke("api.invoke('get_runtime_timing_config', {}).then(JSON.stringify)");
  ASSERT_TRUE(timing) << driver.last_error();
  EXPECT_EQ((*timing)["ok"], kTimingJson);

  // Names are exact; an unknown one is rejected by the shell.
  auto wrong_case = invoke("api.invoke('Get_Runtime_Timing_Config', {})");
  ASSERT_TRUE(wrong_case);
  EXPECT_EQ((*wrong_case)["err"],
            nlohmann::json(
                {{"kind", "other"}, {"message", "command Get_Runtime_Timing_Config not found"}}));

  // Two task commands at once: both answered (whatever the answer is before a login).
  auto both = invoke(
      "Promise.allSettled([api.invoke('brain_list_step1_runs', {}), "
      "api.invoke('brain_list_step1_runs', {})]).then(r => r.map(x => x.status))");
  ASSERT_TRUE(both);
  ASSERT_TRUE((*both)["ok"].is_array());
  EXPECT_EQ((*both)["ok"].size(), 2u);

  // Page code can't observe the bridge key: not through a setter or toJSON on
  // Object.prototype, nor a replaced JSON.stringify; and a message with a guessed key is refused.
  auto observed = invoke(
      "(async () => {"
      "  const seen = [];"
      "  const stringify = JSON.stringify;"
      "  Object.defineProperty(Object.prototype, 'key', {"
      "    set(v) { seen.push('setter:' + v); }, get() { return undefined; }, configurable: true});"
      "  Object.prototype.toJSON = function () {"
      "    seen.push(Object.keys(this).join(',')); return this; };"
      "  JSON.stringify = function (v) { seen.push('stringify'); return stringify(v); };"
      "  try {"
      "    const r = await api.invoke('get_runtime_timing_config', {a: {b: 1}});"
      "    await api.opener.openUrl('mailto:someone@example.com').catch(() => null);"
      "    return {seen, answered: r.alphaSyncDetailIntervalMs};"
      "  } finally {"
      "    delete Object.prototype.key; delete Object.prototype.toJSON; JSON.stringify = stringify;"
      "  }"
      "})()");
  ASSERT_TRUE(observed) << driver.last_error();
  EXPECT_EQ((*observed)["ok"]["answered"], 500) << *observed;
  // Only the page's own argument objects went through its hooks.
  EXPECT_EQ((*observed)["ok"]["seen"], nlohmann::json::parse(R"(["a", "b"])"));
  auto guessed = invoke(
      "window.webkit.messageHandlers.signalyard.postMessage(JSON.stringify({"
      "  key: '0123456789abcdef0123456789abcdef', kind: 'invoke',"
      "  cmd: 'get_runtime_timing_config', args: '{}'}))"
      ".catch(e => Promise.reject(e && e.message !== undefined ? e.message : String(e)))");
  ASSERT_TRUE(guessed);
  EXPECT_EQ((*guessed)["err"], "command bridge refused the call") << *guessed;

  // Text with a lone surrogate is refused naming the argument, not read lossily.
  auto surrogate =
      invoke("api.invoke('brain_login', {input: {username: 'a\\ud800', password: 'x'}})");
  ASSERT_TRUE(surrogate);
  EXPECT_EQ(
      (*surrogate)["err"],
      nlohmann::json({{"kind", "invalid_input"},
                      {"message",
                       "invalid args `input` for command `brain_login`: the text holds a lone "
                       "surrogate and is not valid Unicode"}}));

  auto version = invoke("api.app.getVersion()");
  ASSERT_TRUE(version);
  EXPECT_EQ((*version)["ok"], settings::kAppVersion);

  // Events and channels reach the page's handlers; unlisten stops them.
  auto delivered = invoke(
      "new Promise(resolve => {"
      "  const got = [];"
      "  const un = api.listen('step1:runs-updated', e => got.push(e));"
      "  const ch = new api.Channel(m => got.push({channel: m}));"
      "  window.__SIGNALYARD_DELIVER__.event('step1:runs-updated', null);"
      "  window.__SIGNALYARD_DELIVER__.channel(ch.id, {event: 'Progress'});"
      "  un();"
      "  window.__SIGNALYARD_DELIVER__.event('step1:runs-updated', 1);"
      "  resolve({got, json: JSON.stringify({onEvent: ch})});"
      "})");
  ASSERT_TRUE(delivered);
  EXPECT_EQ((*delivered)["ok"]["got"],
            nlohmann::json::parse(R"([{"event":"step1:runs-updated","payload":null},
                                      {"channel":{"event":"Progress"}}])"));
  EXPECT_EQ((*delivered)["ok"]["json"], R"({"onEvent":{"__syChannel":1}})");

  // Every response of the scheme carries the content-security policy, and the page obeys it.
  auto csp =
      invoke("fetch('/splashscreen.html').then(r => r.headers.get('content-security-policy'))");
  ASSERT_TRUE(csp);
  EXPECT_EQ((*csp)["ok"], std::string(shell::kContentSecurityPolicy));
  auto inline_script = invoke(
      "new Promise(resolve => {"
      "  const s = document.createElement('script');"
      "  s.textContent = 'window.__inlineRan = true';"
      "  document.body.append(s);"
      "  setTimeout(() => resolve(window.__inlineRan === true), 200);"
      "})");
  ASSERT_TRUE(inline_script);
  EXPECT_EQ((*inline_script)["ok"], false);

  // Leaving the page for the web is refused; the link goes to the system's handler.
  ASSERT_TRUE(driver.execute("location.href = 'https://example.com/docs?q=1'; return null;"));
  EXPECT_TRUE(wait_until([&] { return home.opened_links().size() == 1; }, 30s));
  EXPECT_EQ(home.opened_links(), std::vector<std::string>{"https://example.com/docs?q=1"});
  auto page = driver.execute("return location.href;");
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, "signalyard://localhost/index.html#/brain-login");

  // A link that asks for a new window is opened outside as well.
  ASSERT_TRUE(
      driver.execute("const a = document.createElement('a'); a.id = 'help'; a.textContent = '帮助';"
                     "a.href = 'https://example.com/help'; a.target = '_blank';"
                     "document.getElementById('app').append(a); return null;"));
  auto link = driver.find_element("#help");
  ASSERT_TRUE(link);
  ASSERT_TRUE(driver.click(*link));
  EXPECT_TRUE(wait_until([&] { return home.opened_links().size() == 2; }, 30s));
  EXPECT_EQ(home.opened_links().back(), "https://example.com/help");
  page = driver.execute("return location.href;");
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, "signalyard://localhost/index.html#/brain-login");

  // Ending the session closes the program.
  driver.end_session();
  EXPECT_TRUE(wait_until([&] { return !probe.find("main").has_value(); }, 60s));
}

TEST_F(GuiTest, ClosingMainAsksCancelKeepsItAndExitStopsTheRunningRun) {
  home.write_database_key();
  {
    auto db = create_workspace(home.app_data_dir() / storage::workspace_file_name("u1"), kGuiDbKey);
    insert_fresh_run(db, "run-live", "step1", "running", "2026-01-02T00:00:00Z");
    insert_fresh_expression(db, "e1", "run-live", 1, "running");
    insert_fresh_expression(db, "e2", "run-live", 2, "completed");
    insert_fresh_run(db, "run-done", "step2", "completed", "2026-01-01T00:00:00Z");
  }
  auto status_of = [&](const std::string& id) {
    auto db = must(storage::open_encrypted_database(
        kGuiDbKey, home.app_data_dir() / storage::workspace_file_name("u1")));
    return column_texts(db,
                        "SELECT status || '|' || COALESCE(current_stage, '') || '|' || "
                        "(finished_at IS NOT NULL) FROM step_runs WHERE id = '" +
                            id + "'");
  };

  auto argv = home.bus_prefix();
  argv.push_back(program_path());
  ChildProcess program(argv, home.environment({{"SIGNALYARD_TEST_ACTIVE_WORKSPACE", "u1"}}),
                       home.root() / "program.log");
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(wait_until([&] { return probe.viewable("main").has_value(); }, 90s))
      << "main window never shown";

  // Close request: the dialog asks; "取消" (left button) keeps everything.
  ASSERT_TRUE(probe.request_close("main"));
  ASSERT_TRUE(wait_until([&] { return probe.viewable("message-dialog").has_value(); }, 30s));
  std::this_thread::sleep_for(1s);  // let the dialog draw before the picture is kept
  EXPECT_TRUE(probe.screenshot(artifact_dir() / "exit-dialog.png"));
  ASSERT_TRUE(probe.click("message-dialog", 0.25, 0.85));
  ASSERT_TRUE(wait_until([&] { return !probe.viewable("message-dialog").has_value(); }, 30s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(program.running());
  EXPECT_TRUE(probe.viewable("main").has_value());
  EXPECT_EQ(status_of("run-live"), std::vector<std::string>{"running|running stage|0"});

  // Again, and "退出" (right button): the live run is stopped and the program ends with 0.
  ASSERT_TRUE(probe.request_close("main"));
  ASSERT_TRUE(wait_until([&] { return probe.viewable("message-dialog").has_value(); }, 30s));
  ASSERT_TRUE(probe.click("message-dialog", 0.75, 0.85));
  auto status = program.wait(60s);
  ASSERT_TRUE(status) << "the program did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(status_of("run-live"),
            std::vector<std::string>{
                "stopped|任务已停止。想接着跑时，点击任务卡片上的“继续运行”即可。|1"});
  EXPECT_EQ(status_of("run-done"), std::vector<std::string>{"completed|running stage|0"});
}

// Every file below `dir` with its bytes, by path relative to it.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), dir).string()] = read_bytes(entry.path());
    }
  }
  return files;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Milliseconds from `start` until `done` holds (or nullopt after `limit`).
std::optional<long> ms_until(std::chrono::steady_clock::time_point start,
                             const std::function<bool()>& done, std::chrono::milliseconds limit) {
  if (!wait_until(done, limit, 20ms)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

TEST_F(GuiTest, StartsWithoutACredentialStoreAndNeverReplacesALostKey) {
  const std::map<std::string, std::string> no_bus = {
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-bus").string()}};
  const auto data = home.app_data_dir();
  const auto bootstrap = data / "app-bootstrap-encrypted.db";
  auto start = [&](const std::string& name) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{program_path()},
                                          home.environment(no_bus), home.root() / name);
  };
  auto main_shown = [&] { return probe.viewable("main").has_value(); };

  // First start on an empty data folder: a new key, in the file alone.
  auto t0 = std::chrono::steady_clock::now();
  auto first = start("first.log");
  auto shown = ms_until(t0, main_shown, 90s);
  ASSERT_TRUE(shown) << "main window never shown";
  std::printf("[measure] main window after %ld ms with no D-Bus session\n", *shown);
  const std::string key = read_bytes(data / ".db-key");
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
  EXPECT_EQ(mode_of(data / ".db-key"), 0600u);
  EXPECT_EQ(mode_of(bootstrap), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_NE(read_log().find("new database key kept in the fallback file only"), std::string::npos);
  int status = 0;
  const std::string tables = run_sqlcipher_shell(
      bootstrap,
      "PRAGMA key = '" + key +
          "';\nSELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
          "WHERE type = 'table' ORDER BY name);\n",
      &status);
  EXPECT_EQ(status, 0) << tables;
  EXPECT_EQ(tables, "ok\nbootstrap_meta,brain_users\n");
  first.reset();
  ASSERT_TRUE(wait_until([&] { return !probe.find("main").has_value(); }, 30s));

  // A second start uses the same key.
  auto second = start("second.log");
  ASSERT_TRUE(wait_until(main_shown, 90s)) << "main window never shown";
  EXPECT_EQ(read_bytes(data / ".db-key"), key);
  second.reset();
  ASSERT_TRUE(wait_until([&] { return !probe.find("main").has_value(); }, 30s));

  // The key file lost while the databases stay: the start is refused and nothing changes.
  std::filesystem::remove(data / ".db-key");
  const auto before = snapshot(data);
  auto third = start("third.log");
  auto ended = third->wait(120s);
  ASSERT_TRUE(ended) << "the program kept running";
  EXPECT_EQ(*ended, 101);
  EXPECT_EQ(snapshot(data), before);
  EXPECT_FALSE(std::filesystem::exists(data / ".db-key"));
  std::ifstream in(home.root() / "third.log");
  const std::string output((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(output.find("refusing to create a new key"), std::string::npos) << output;
}

// A keyring that is locked, with an unlock prompt nobody would answer, holds the start for one
// shortened wait at most; the key then lives in the file and the page's first command answers.
TEST_F(GuiTest, ALockedKeyringHoldsTheStartForOneWaitAtMost) {
  if (!home.use_locked_keyring()) SY_SKIP_WITHOUT("no gnome-keyring to make a locked keyring");
  constexpr auto kWait = 3000ms;
  home.set_env("SIGNALYARD_TEST_CREDENTIAL_STORE_WAIT_MS", std::to_string(kWait.count()));
  WebDriver driver(home);
  ASSERT_TRUE(driver.ready()) << "WebKitWebDriver did not start";

  // The splash is up while the store call waits: watched from before the program starts.
  std::atomic<bool> stop{false};
  std::atomic<long> splash_ms{-1};
  const auto t0 = std::chrono::steady_clock::now();
  std::thread watcher([&] {
    XProbe own;
    auto seen = ms_until(
        t0, [&] { return stop || own.viewable("splashscreen").has_value(); }, 60s);
    if (seen && !stop) splash_ms = *seen;
  });
  const bool session = driver.start_session(program_path());
  auto shown = ms_until(
      t0, [&] { return probe.viewable("main").has_value(); }, 90s);
  stop = true;
  watcher.join();
  ASSERT_TRUE(session) << driver.last_error();
  ASSERT_TRUE(shown) << "main window never shown";
  std::printf(
      "[measure] splash after %ld ms, main window after %ld ms with a locked keyring "
      "(wait %ld ms)\n",
      splash_ms.load(), *shown, static_cast<long>(kWait.count()));
  EXPECT_GE(splash_ms.load(), 0) << "the splash never showed";
  EXPECT_LT(splash_ms.load(), kWait.count()) << "the splash came only after the wait";
  // The normal start, the splash's hand-over included, takes about 3.5 s here.
  EXPECT_LT(*shown, kWait.count() + 20000);

  const auto data = home.app_data_dir();
  EXPECT_TRUE(std::regex_match(read_bytes(data / ".db-key"), std::regex("[0-9a-f]{64}")));
  const std::string log = read_log();
  // The locked keyring hides its entries: it counts as out of reach, not as "no entry", so
  // nothing is written into it (which would ask for the unlock nobody gives).
  EXPECT_NE(log.find("the default keyring is locked"), std::string::npos) << log;
  EXPECT_NE(log.find("new database key kept in the fallback file only"), std::string::npos) << log;

  auto answer = driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__SIGNALYARD__.invoke('brain_bootstrap_auth_state', {})"
      ".then(r => done({ok: r}), e => done({err: e}));");
  ASSERT_TRUE(answer) << driver.last_error();
  EXPECT_TRUE(answer->contains("ok") || answer->contains("err")) << *answer;
  driver.end_session();
  ASSERT_TRUE(wait_until([&] { return !probe.find("main").has_value(); }, 60s));

  // The next start, still locked, takes the file's key and leaves the keyring alone.
  const std::string key = read_bytes(data / ".db-key");
  auto argv = home.bus_prefix();
  argv.push_back(program_path());
  ChildProcess again(argv, home.environment(), home.root() / "again.log");
  ASSERT_TRUE(wait_until([&] { return probe.viewable("main").has_value(); }, 90s));
  EXPECT_EQ(read_bytes(data / ".db-key"), key);
  EXPECT_NE(read_log().find("the credential store is left as it is"), std::string::npos);
}

struct FailureCase {
  std::string name;
  std::function<std::map<std::string, std::string>(ProgramHome&)> prepare;
  std::string message;  // expected in the program's output
};

TEST_F(GuiTest, StartUpFailuresEndWithExitCode101) {
  const std::string plain_sqlite = "/usr/lib/x86_64-linux-gnu/libsqlite3.so.0";
  std::vector<FailureCase> cases = {
      {"no display",
       [](ProgramHome&) {
         return std::map<std::string, std::string>{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
       },
       "failed to open a display"},
      {"data folder unusable",
       [](ProgramHome& h) {
         std::ofstream(h.root() / "not-a-folder") << "x";
         return std::map<std::string, std::string>{
             {"XDG_DATA_HOME", (h.root() / "not-a-folder").string()}};
       },
       "error while running application"},
      {"bootstrap database under another key",
       [](ProgramHome& h) {
         h.write_database_key();
         auto db = must(storage::open_encrypted_database(
             "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
             h.app_data_dir() / "app-bootstrap-encrypted.db"));
         exec(db, "CREATE TABLE t (x)");
         return std::map<std::string, std::string>{};
       },
       "error while running application"},
  };
  if (std::filesystem::exists(plain_sqlite)) {
    cases.push_back({"plain SQLite instead of SQLCipher",
                     [plain_sqlite](ProgramHome& h) {
                       h.write_database_key();
                       return std::map<std::string, std::string>{
                           {"LD_PRELOAD", plain_sqlite},
                           {"ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0"}};
                     },
                     "error while running application"});
  }

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramHome h;
    auto env = c.prepare(h);
    auto argv = h.bus_prefix();
    argv.push_back(program_path());
    const auto log = h.root() / "program.log";
    ChildProcess program(argv, h.environment(env), log);
    ASSERT_TRUE(program.started());
    auto status = program.wait(120s);
    ASSERT_TRUE(status) << "the program kept running";
    EXPECT_EQ(*status, 101);
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
    EXPECT_FALSE(probe.find("splashscreen").has_value());
    if (c.name == "plain SQLite instead of SQLCipher") {
      // The guard runs before anything is written.
      EXPECT_FALSE(std::filesystem::exists(h.app_data_dir() / "app-bootstrap-encrypted.db"));
    }
  }
}

}  // namespace
}  // namespace signalyard::testing
