/*
 * Fills one shell configuration from fixed values, the embedded page files and the two
 * caller-chosen switches. The main window starts hidden while the splash is visible at once, and
 * only the main window's page gets the bridge. Nothing is opened here; the result is plain data
 * for the shell.
 */
#include "lib/app_config.h"

#include "signalyard/settings.h"

namespace signalyard::lib {

shell::ShellConfig make_shell_config(const ConfigOptions& options) {
  shell::ShellConfig config;
  config.product_name = std::string(kProductName);
  config.version = settings::kAppVersion;
  config.files = embedded_files();
  config.icon_path = "/app-logo.png";
  config.developer_tools = options.developer_tools;
  config.automation = options.automation;

  shell::WindowConfig main;
  main.label = std::string(shell::kMainWindow);
  main.path = "/index.html";
  // Both titles are copied from product_name, so it has to be set before the windows are filled
  // in.
  main.title = config.product_name;
  main.width = 1600;
  main.height = 1040;
  main.min_width = 1280;
  main.min_height = 820;
  main.resizable = true;
  main.decorated = true;
  main.visible = false;
  main.always_on_top = false;
  main.centered = true;
  main.bridge = true;

  shell::WindowConfig splash;
  splash.label = std::string(shell::kSplashWindow);
  splash.path = "/splashscreen.html";
  splash.title = config.product_name;
  splash.width = 460;
  splash.height = 272;
  splash.resizable = false;
  splash.decorated = false;
  splash.visible = true;
  splash.always_on_top = true;
  splash.centered = true;
  splash.bridge = false;

  config.windows = {main, splash};
  return config;
}

}  // namespace signalyard::lib
