/*
 * Runs a program in a private home directory and on a private D-Bus session, and drives its page
 * over the WebDriver protocol. ProgramHome lays out the directories and builds the environment and
 * the bus command; WebDriver puts that command in front of WebKitWebDriver, starts it as a
 * ChildProcess and talks to it over HTTP on loopback. Anything set on the home, such as variables
 * or the locked keyring, must be in place before the WebDriver is constructed, because the
 * constructor reads it once. Waits go through wait_until(), and failures come back as empty
 * optionals or false, with the reason of a failed request in last_error_.
 */
#include "shell/gui_harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace signalyard::testing {
namespace {

// No service directory is named here, so this bus starts no service on demand.
// use_locked_keyring() looks for the opening auth element to insert one, so that element must stay
// in the text.
constexpr const char* kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// JavaScriptCore is built without RTTI: UBSan's vptr check misreads its shared_ptr control
// blocks, which resolve to our instrumented copy of the libstdc++ template.
constexpr const char* kUbsanSuppressions = "vptr_check:_Sp_counted_base\n";

// Shell text that waits until the Secret Service owns its bus name and puts the owner's process
// id into $pid (empty when it never appeared).
constexpr const char* kFindKeyringDaemon =
    "pid=; for i in $(seq 100); do "
    "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
    "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null "
    "| grep -q true && break; sleep 0.1; done; "
    "pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
    "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets "
    "2>/dev/null | sed -n 's/.*uint32 \\([0-9]*\\).*/\\1/p'); ";

// Binding to port 0 lets the kernel pick an unused loopback port, which getsockname() then reads
// back. The socket is closed before the return so that the driver can bind the number itself.
// Returns 0 when either call fails.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// libcurl may deliver one body in several pieces, hence the append; returning anything but size *
// n would make it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Creates missing parent directories and replaces an existing file, so callers can name nested
// paths directly.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

// The condition is tested before the clock, so even a zero limit gets a check, and once more after
// the deadline. The limit does not interrupt `done`: a slow condition can make the wait longer
// than `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  // The steady clock keeps the limit right when the system time is changed during a test.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(step);
  }
}

// Uses the system clock and not the steady one, so that the value can be compared with Date.now()
// in a page: both count milliseconds from the Unix epoch.
double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string program_path() { return SY_SIGNALYARD_BINARY; }

std::filesystem::path artifact_dir() {
  std::filesystem::path dir = SY_TEST_ARTIFACT_DIR;
  std::filesystem::create_directories(dir);
  return dir;
}

// Returns -1 when the image cannot be loaded, which keeps that case apart from an image with no
// gold (0).
long count_gold_pixels(const std::filesystem::path& png) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!pixbuf) return -1;
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  long gold = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Rows may be padded, so the row offset uses the stride and not w * channels. With 4
      // channels the alpha byte is skipped over and not looked at.
      const guchar* p = pixels + y * stride + x * channels;
      // For example (212, 175, 55) counts, while white (255, 255, 255) fails on green and pure red
      // (255, 0, 0) fails on its missing green.
      if (p[0] > 200 && p[1] > 150 && p[1] < 230 && p[2] < 150) ++gold;
    }
  }
  g_object_unref(pixbuf);
  return gold;
}

// --- ProgramHome ------------------------------------------------------------------------------

ProgramHome::ProgramHome() {
  // These are the directories that environment() hands out as the XDG variables; the two lists
  // must agree.
  for (const char* sub : {"data", "state", "config", "cache", "runtime"}) {
    std::filesystem::create_directories(dir_.path() / sub);
  }
  // The XDG rules want the runtime directory to be accessible to its owner alone.
  std::filesystem::permissions(dir_.path() / "runtime", std::filesystem::perms::owner_all);
  write_file(dir_.path() / "bus.conf", kBusConfig);
  write_file(dir_.path() / "ubsan.supp", kUbsanSuppressions);
}

std::filesystem::path ProgramHome::app_data_dir() const {
  return data_home() / "com.norvath.signalyard";
}

std::filesystem::path ProgramHome::log_file() const {
  return dir_.path() / "state" / "com.norvath.signalyard" / "logs" / "VelmoraAlpha辅助工具.log";
}

// Writes the key exactly as given, with no newline added, and leaves the directory and the file
// open to the owner alone. Call it before the program starts if the program is to find the key
// there.
void ProgramHome::write_database_key(const std::string& key) const {
  std::filesystem::create_directories(app_data_dir());
  std::filesystem::permissions(app_data_dir(), std::filesystem::perms::owner_all);
  write_file(app_data_dir() / ".db-key", key);
  std::filesystem::permissions(app_data_dir() / ".db-key", std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);
}

// Makes a small script the default handler for http and https links inside this home. It works
// through XDG_DATA_HOME and XDG_CONFIG_HOME, so it affects programs started with environment() and
// not the user's own desktop. The script appends each link as one line, which opened_links() reads
// back.
void ProgramHome::install_link_recorder() const {
  const auto script = dir_.path() / "record-link.sh";
  write_file(script,
             "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_links_file().string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  write_file(dir_.path() / "data" / "applications" / "sy-test-links.desktop",
             "[Desktop Entry]\nType=Application\nName=Link recorder\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  write_file(dir_.path() / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=sy-test-links.desktop\n"
             "x-scheme-handler/https=sy-test-links.desktop\n");
}

// A file that does not exist yet reads as no lines, so the result is empty until a link has been
// opened.
std::vector<std::string> ProgramHome::opened_links() const {
  std::vector<std::string> out;
  std::ifstream in(opened_links_file());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Later steps win: the inherited variables, then this home's settings, then env_, then
// `overrides`. An empty override removes the variable, whereas an empty value in env_ stays set as
// empty. An override replaces the whole value, so one for ASAN_OPTIONS must repeat detect_leaks=0
// to keep it.
std::vector<std::string> ProgramHome::environment(
    const std::map<std::string, std::string>& overrides) const {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    // Splits at the first equals sign, since values such as option lists may contain more of them.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env["XDG_DATA_HOME"] = (dir_.path() / "data").string();
  env["XDG_STATE_HOME"] = (dir_.path() / "state").string();
  env["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
  env["XDG_CACHE_HOME"] = (dir_.path() / "cache").string();
  env["XDG_RUNTIME_DIR"] = (dir_.path() / "runtime").string();
  env["NO_AT_BRIDGE"] = "1";
  env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  env["UBSAN_OPTIONS"] = "print_stacktrace=1:suppressions=" + (dir_.path() / "ubsan.supp").string();
  // Without the inherited address a program cannot end up on the user's own session bus;
  // dbus-run-session sets the new one.
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  // Test switches from the calling shell must not leak in; WebDriver turns automation back on
  // through an override.
  env.erase("SIGNALYARD_TEST_AUTOMATION");
  env.erase("SIGNALYARD_TEST_ACTIVE_WORKSPACE");
  env.erase("SIGNALYARD_TEST_CREDENTIAL_STORE_WAIT_MS");
  for (const auto& [k, v] : env_) env[k] = v;
  for (const auto& [k, v] : overrides) {
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Returns the front part of a command line; the caller appends the program and its arguments. In
// the locked form the last "sh" becomes $0 of the script, so the appended words arrive as "$@". On
// SIGTERM the script exits with 143 (128 + 15), which also runs the EXIT trap that ends the
// daemon.
std::vector<std::string> ProgramHome::bus_prefix() const {
  if (!locked_keyring_) {
    return {"dbus-run-session", "--config-file=" + (dir_.path() / "bus.conf").string(), "--"};
  }
  // The keyring daemon starts without a password, so its login keyring stays locked. The
  // command runs once the daemon owns its bus name; the daemon, which outlives its bus, is
  // ended (by its id) when the command ends.
  return {"dbus-run-session",
          "--config-file=" + (dir_.path() / "bus-locked.conf").string(),
          "--",
          "sh",
          "-c",
          std::string("gnome-keyring-daemon --start --components=secrets >/dev/null || exit 1; ") +
              kFindKeyringDaemon +
              "trap '[ -n \"$pid\" ] && kill $pid' EXIT; trap 'exit 143' TERM; \"$@\"",
          "sh"};
}

// Returns false when the daemon is not installed or the keyring could not be made; bus_prefix()
// then keeps giving the plain bus.
bool ProgramHome::use_locked_keyring() {
  if (::system("command -v gnome-keyring-daemon >/dev/null 2>&1") != 0) return false;
  // A prompter the bus can start: it shows the unlock dialog on the display.
  const auto services = dir_.path() / "dbus-services";
  for (const char* name :
       {"org.gnome.keyring.SystemPrompter", "org.gnome.keyring.PrivatePrompter"}) {
    write_file(services / (std::string(name) + ".service"),
               std::string("[D-BUS Service]\nName=") + name + "\nExec=/usr/libexec/gcr-prompter\n");
  }
  std::string config = kBusConfig;
  // A replace of length 0 is an insertion: the service directory goes in just before the auth
  // element.
  config.replace(config.find("<auth>"), 0,
                 "<servicedir>" + services.string() + "</servicedir>\n  ");
  write_file(dir_.path() / "bus-locked.conf", config);

  // The login keyring is made once with a password, in a session of its own; the daemon ends
  // with that session.
  const auto keyring = dir_.path() / "data" / "keyrings" / "login.keyring";
  // Runs with environment(), so the daemon writes its keyring below this home's data directory,
  // where the later, locked session finds it.
  ChildProcess maker(
      {"dbus-run-session", "--config-file=" + (dir_.path() / "bus.conf").string(), "--", "sh", "-c",
       "printf locked-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; "
       "for i in $(seq 100); do [ -e '" +
           keyring.string() + "' ] && break; sleep 0.1; done; " + kFindKeyringDaemon +
           "[ -n \"$pid\" ] && kill $pid"},
      environment(), dir_.path() / "keyring-maker.log");
  const auto status = maker.wait(std::chrono::seconds(30));
  // The file is checked as well as the exit status, because the shell loop also ends when the
  // keyring never appears.
  if (!status || *status != 0 || !std::filesystem::exists(keyring)) return false;
  locked_keyring_ = true;
  return true;
}

// --- ChildProcess -----------------------------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::filesystem::path& log) {
  // The arrays borrow the characters of `argv` and `env`, which outlive the spawn call; both need
  // a null pointer at the end.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened for appending, so several runs with the same log file add to it. Standard error is then
  // made a copy of descriptor 1, so this action must come first.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that ending it ends its helpers too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group with the child's own process id, which is why terminate() can signal
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  // pid_ is assigned on success alone, so a failed spawn leaves no process to wait for or signal.
  if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

ChildProcess::~ChildProcess() { terminate(); }

// Polls without blocking and reaps the child when it has ended. The stored status then stops
// further waitpid() calls, since the system may give the id to another process.
bool ChildProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // An exit code is kept as it is; an end by a signal is stored as -1.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return r == 0;
}

// Empty when the child is still running at the limit, which terminate() uses to decide on SIGKILL.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  wait_until([this] { return !running(); }, limit, std::chrono::milliseconds(20));
  return status_;
}

void ChildProcess::terminate() {
  if (!running()) return;
  ::kill(-pid_, SIGTERM);
  // The grace period lets the shell from bus_prefix() run its trap and end the keyring daemon,
  // which SIGKILL would prevent.
  if (wait(std::chrono::seconds(10))) return;
  ::kill(-pid_, SIGKILL);
  wait(std::chrono::seconds(10));
}

// --- WebDriver --------------------------------------------------------------------------------

WebDriver::WebDriver(const ProgramHome& home) {
  port_ = free_port();
  auto argv = home.bus_prefix();
  argv.push_back("WebKitWebDriver");
  argv.push_back("--host=127.0.0.1");
  argv.push_back("--port=" + std::to_string(port_));
  process_ = std::make_unique<ChildProcess>(
      argv, home.environment({{"SIGNALYARD_TEST_AUTOMATION", "1"}}), home.root() / "webdriver.log");
  // Until the driver listens, each request fails and counts as not ready. These failures also fill
  // last_error_, which a later success does not clear.
  ready_ = process_->started() && wait_until(
                                      [this] {
                                        auto status = get("/status");
                                        return status && status->value("ready", false);
                                      },
                                      std::chrono::seconds(30), std::chrono::milliseconds(100));
}

WebDriver::~WebDriver() {
  // The session is closed while the driver can still answer; stopping the process comes after.
  end_session();
  if (process_) process_->terminate();
}

// Returns the "value" member of the answer. A JSON null there is a present result holding null,
// not an empty optional, so callers can tell a script that returned nothing from a failed request.
// The HTTP status is not looked at: errors are recognised from the body.
std::optional<nlohmann::json> WebDriver::request(const std::string& method, const std::string& path,
                                                 const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  std::string response;
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  // Keeps proxy variables inherited from the environment from diverting loopback requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // libcurl does not copy the body, so it must live until the transfer ends. CURLOPT_CUSTOMREQUEST
  // keeps the method name, so DELETE stays DELETE although a body is set.
  if (method != "GET") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    last_error_ = curl_easy_strerror(rc);
    return std::nullopt;
  }
  // Parsing without exceptions gives a discarded value for text that is not JSON, such as an empty
  // answer.
  auto json = nlohmann::json::parse(response, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("value")) {
    last_error_ = "unexpected answer: " + response;
    return std::nullopt;
  }
  const auto& value = json["value"];
  // WebDriver reports errors as an object with an "error" key, so a script run through execute()
  // must not return an object with that key at its top level.
  if (value.is_object() && value.contains("error")) {
    last_error_ = value.dump();
    return std::nullopt;
  }
  return value;
}

std::optional<nlohmann::json> WebDriver::get(const std::string& path) {
  return request("GET", path, "");
}

std::optional<nlohmann::json> WebDriver::post(const std::string& path, const nlohmann::json& body) {
  return request("POST", path, body.dump());
}

bool WebDriver::start_session(const std::string& binary, const std::vector<std::string>& args) {
  nlohmann::json caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  auto value = post("/session", caps);
  // session_ stays empty on failure. The commands below build their paths from it, so they need a
  // successful start first.
  if (!value || !value->contains("sessionId")) return false;
  session_ = (*value)["sessionId"].get<std::string>();
  return true;
}

void WebDriver::end_session() {
  // Makes a second call harmless: a test may end the session itself and the destructor calls this
  // again.
  if (session_.empty()) return;
  request("DELETE", "/session/" + session_, "");
  session_.clear();
}

// The script is the body of a function: it needs a `return` to give a result and finds `args` in
// `arguments`.
std::optional<nlohmann::json> WebDriver::execute(const std::string& script,
                                                 const nlohmann::json& args) {
  return post("/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
}

// Here the script answers by calling the callback that WebDriver adds as the last of its
// `arguments`, not by returning.
std::optional<nlohmann::json> WebDriver::execute_async(const std::string& script,
                                                       const nlohmann::json& args) {
  return post("/session/" + session_ + "/execute/async", {{"script", script}, {"args", args}});
}

std::optional<std::string> WebDriver::find_element(const std::string& css) {
  auto value =
      post("/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}});
  if (!value || !value->is_object() || value->empty()) return std::nullopt;
  // An element reference is an object with a single member under a fixed key from the standard;
  // its value is the id that click() and send_keys() take.
  return value->begin().value().get<std::string>();
}

bool WebDriver::click(const std::string& element) {
  // The command has no parameters, but WebDriver expects a JSON object as the body of a POST.
  // Success answers null, which still counts as a value.
  return post("/session/" + session_ + "/element/" + element + "/click", nlohmann::json::object())
      .has_value();
}

bool WebDriver::send_keys(const std::string& element, const std::string& text) {
  return post("/session/" + session_ + "/element/" + element + "/value", {{"text", text}})
      .has_value();
}

// A failed script counts as "not yet", so the wait carries on while a page loads. The comparison
// is by JSON value: the number 1 does not match the string "1".
bool WebDriver::wait_for_value(const std::string& script, const nlohmann::json& expected,
                               std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        auto value = execute(script);
        return value && *value == expected;
      },
      limit, std::chrono::milliseconds(100));
}

}  // namespace signalyard::testing
