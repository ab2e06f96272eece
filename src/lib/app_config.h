// The program's generated application configuration: identity, the two windows, and the page
// files compiled into the program.
#pragma once

#include <string_view>
#include <vector>

#include "shell/assets.h"
#include "shell/shell.h"

namespace signalyard::lib {

// Product name: the windows' and documents' title and the log file's name.
inline constexpr std::string_view kProductName = "VelmoraAlpha辅助工具";

// The embedded page files (generated at build time from the page folder).
std::vector<shell::EmbeddedFile> embedded_files();

struct ConfigOptions {
  bool developer_tools = false;
  bool automation = false;
};

// Windows in creation order: `main` (1600x1040, minimum 1280x820, hidden, centred, the page
// with the command bridge) and `splashscreen` (460x272, no frame, not resizable, on top,
// visible, centred).
shell::ShellConfig make_shell_config(const ConfigOptions& options);

}  // namespace signalyard::lib
