// Commands of the application core that the dispatcher answers itself: the page's timing
// configuration and the hand-over from the splash window to the main window.
#pragma once

#include <chrono>
#include <vector>

#include "commands/command.h"

namespace signalyard::commands {

// {"alphaSyncDetailIntervalMs":500,"alphaSyncPageIntervalMs":2000,"alphaSubmitPollIntervalMs":5000}
Value runtime_timing_config();

// get_runtime_timing_config (sync): ignores its arguments.
Output get_runtime_timing_config(CommandCall& call);

// How long close_startup_splashscreen waits before it swaps the windows.
inline constexpr std::chrono::milliseconds kSplashHandOverDelay{2000};

// close_startup_splashscreen (task): waits two seconds, closes `splashscreen`, shows and
// focuses `main`; failing window requests are ignored. Replies null. When the program exits
// during the wait, the windows are left alone.
Output close_startup_splashscreen(CommandCall& call);

// This file's entries: get_runtime_timing_config, close_startup_splashscreen.
std::vector<Command> app_commands();

}  // namespace signalyard::commands
