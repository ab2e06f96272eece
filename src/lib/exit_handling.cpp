/*
 * Decides what closing the main window does. A close request is turned into a question, and a yes
 * leads to the same exit path that the window's destruction takes directly: stop the active runs,
 * then ask the application to exit.
 */
#include "lib/exit_handling.h"

#include <string>

#include "app_state/app_state.h"
#include "app_state/exit_runs.h"
#include "common/log.h"

namespace signalyard::lib {

void stop_active_runs_on_exit(shell::AppHandle& app) {
  if (auto state = app.state<app_state::AppState>()) {
    app_state::stop_active_runs_before_exit(state->storage, app);
  } else {
    common::logger(common::log_targets::kRoot)
        ->error(
            "[app-exit] failed to stop active runs before exit: application state is not "
            "available");
  }
  // Reached from both branches, so missing application state does not keep the program open.
  app.exit(0);
}

void on_window_event(shell::WindowEvent& event, shell::AppHandle& app) {
  if (event.label() != shell::kMainWindow) return;
  switch (event.kind()) {
    case shell::WindowEvent::Kind::Destroyed:
      stop_active_runs_on_exit(app);
      break;
    case shell::WindowEvent::Kind::CloseRequested: {
      // Called before the question, so the window stays open on a refusal and on the early return
      // below.
      event.prevent_close();
      // A second close request while the question is open is held back without a new dialog.
      static bool asking = false;
      if (asking) return;
      asking = true;
      const bool confirmed =
          app.ask({std::string(kExitDialogTitle), std::string(kExitDialogMessage),
                   std::string(kExitDialogConfirm), std::string(kExitDialogCancel)});
      asking = false;
      if (confirmed) stop_active_runs_on_exit(app);
      break;
    }
  }
}

}  // namespace signalyard::lib
