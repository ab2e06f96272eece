// What follows a successful update: the program ends as a confirmed exit does and, once its
// event loop has ended, the installed program starts. The process entry provides this as
// managed state; tests provide their own.
#pragma once

#include <filesystem>

namespace signalyard::app_updates {

class ProgramRestart {
 public:
  virtual ~ProgramRestart() = default;
  // Returns at once: the exit follows a moment later, so that the page can still show the
  // installed phase.
  virtual void exit_and_restart(const std::filesystem::path& program) = 0;
};

}  // namespace signalyard::app_updates
