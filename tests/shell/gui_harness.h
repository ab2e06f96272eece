// Running the real desktop program in tests: a private home (data, state, config folders and a
// D-Bus session without services), child processes, and a WebKitWebDriver client over plain
// W3C HTTP.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/database.h"

namespace signalyard::testing {

inline constexpr const char* kGuiDbKey =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Polls `done` every `step` until it holds or `limit` passes; returns its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(30));

// Milliseconds since the epoch (the clock the page's Date.now() reads).
double wall_ms();

// A home for one run of the program. Nothing touches the real user folders.
class ProgramHome {
 public:
  ProgramHome();

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data_home() const { return dir_.path() / "data"; }
  std::filesystem::path app_data_dir() const;  // data_home()/com.norvath.signalyard
  std::filesystem::path log_file() const;
  std::filesystem::path opened_links_file() const { return dir_.path() / "opened-links.txt"; }

  // Writes the fallback database key file (the credential store is not reachable here).
  void write_database_key(const std::string& key = kGuiDbKey) const;
  // Makes a recording program the system handler of http and https links.
  void install_link_recorder() const;
  std::vector<std::string> opened_links() const;

  // The environment of the program: the inherited one with the folders, display and
  // sanitizer settings of this home; `overrides` wins (an empty value removes a variable).
  std::vector<std::string> environment(
      const std::map<std::string, std::string>& overrides = {}) const;
  // Command prefix that runs a program in a private D-Bus session without services (or, after
  // use_locked_keyring(), with that keyring's daemon and a prompter nobody answers).
  std::vector<std::string> bus_prefix() const;

  // From now on the private D-Bus session offers a Secret Service whose login keyring exists
  // but stays locked: an unlock prompt appears on the display and is never answered. False
  // when the keyring could not be made (gnome-keyring missing).
  bool use_locked_keyring();
  // Adds a variable to environment() of this home.
  void set_env(const std::string& name, const std::string& value) { env_[name] = value; }

 private:
  TempDir dir_;
  bool locked_keyring_ = false;
  std::map<std::string, std::string> env_;
};

class ChildProcess {
 public:
  // Starts argv[0] (searched in PATH) with `env`; output goes to `log`.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::filesystem::path& log);
  ~ChildProcess();  // ends a still running child (SIGTERM, then SIGKILL)
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  bool running();
  // The exit status, once the child ended within `limit` (-1: killed by a signal).
  std::optional<int> wait(std::chrono::milliseconds limit);
  void terminate();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The program's path, as built.
std::string program_path();
// Where tests leave screenshots (inside the build tree).
std::filesystem::path artifact_dir();

// Loads a PNG and counts the pixels close to the page's gold (#fcc664).
long count_gold_pixels(const std::filesystem::path& png);

class WebDriver {
 public:
  // Starts WebKitWebDriver on a free port of 127.0.0.1 inside the home's private bus.
  explicit WebDriver(const ProgramHome& home);
  ~WebDriver();

  bool ready() const { return ready_; }
  // Starts a session that launches the program; empty on failure (see last_error()).
  bool start_session(const std::string& binary, const std::vector<std::string>& args = {});
  void end_session();
  const std::string& last_error() const { return last_error_; }

  // W3C commands; the JSON "value" of the answer, or nullopt (last_error() says why).
  std::optional<nlohmann::json> get(const std::string& path);
  std::optional<nlohmann::json> post(const std::string& path, const nlohmann::json& body);
  std::optional<nlohmann::json> execute(const std::string& script,
                                        const nlohmann::json& args = nlohmann::json::array());
  std::optional<nlohmann::json> execute_async(const std::string& script,
                                              const nlohmann::json& args = nlohmann::json::array());
  std::optional<std::string> find_element(const std::string& css);
  bool click(const std::string& element);
  // Types `text` into the element, key by key.
  bool send_keys(const std::string& element, const std::string& text);
  // Polls a script until it returns `expected` (compared as JSON) or `limit` passes.
  bool wait_for_value(const std::string& script, const nlohmann::json& expected,
                      std::chrono::milliseconds limit);

 private:
  std::optional<nlohmann::json> request(const std::string& method, const std::string& path,
                                        const std::string& body);

  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  std::string session_;
  std::string last_error_;
  bool ready_ = false;
};

}  // namespace signalyard::testing
