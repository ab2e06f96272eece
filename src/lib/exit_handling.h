// The window-event handling of the program: the exit confirmation on the main window's close
// request, and the exit handling that stops every live stage run before the process ends.
#pragma once

#include <string_view>

#include "common/error.h"
#include "shell/app_handle.h"

namespace signalyard::lib {

inline constexpr std::string_view kExitDialogTitle = "退出确认";
inline constexpr std::string_view kExitDialogMessage = "确认退出软件吗？";
inline constexpr std::string_view kExitDialogConfirm = "退出";
inline constexpr std::string_view kExitDialogCancel = "取消";

// Stops every queued, running or stopping run of the active workspace, tells the page
// (step1/2/3:runs-updated, task-concurrency-updated, each with a null payload) and asks the
// application to exit with code 0. A failure is logged ("[app-exit] failed to stop active runs
// before exit: ...") and no event is sent; the application still exits with 0.
void stop_active_runs_on_exit(shell::AppHandle& app);

// The window-event handler: the close request of `main` is always held back and a dialog asks
// whether to exit ("退出" runs the exit handling); the destruction of `main` runs the exit
// handling. Every other event, and every event of another window, is left to the shell.
void on_window_event(shell::WindowEvent& event, shell::AppHandle& app);

}  // namespace signalyard::lib
