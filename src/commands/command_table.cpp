/*
 * Builds the flat list of page commands by calling each area's entries function and joining the
 * results in the order written in the loop. Names are not compared here, so two entries with the
 * same name would both come through.
 */
#include "commands/command_table.h"

#include <iterator>

#include "commands/alpha_commands.h"
#include "commands/alpha_submission_commands.h"
#include "commands/app_commands.h"
#include "commands/app_update_commands.h"
#include "commands/brain_auth_commands.h"
#include "commands/brain_catalogue_commands.h"
#include "commands/feishu_commands.h"
#include "commands/qualified_check_commands.h"
#include "commands/stage_runner_commands.h"
#include "commands/stats_commands.h"
#include "commands/step_flow_commands.h"

namespace signalyard::commands {

std::vector<Command> built_commands() {
  std::vector<Command> all;
  for (auto entries :
       {app_commands(), brain_auth_commands(), brain_catalogue_commands(), step_flow_commands(),
        stage_runner_commands(), app_update_commands(), alpha_commands(), stats_commands(),
        feishu_commands(), alpha_submission_commands(), qualified_check_commands()}) {
    // The elements of a braced list are const, so entries is a copy; moving out of it spares a
    // second copy of names and handlers.
    all.insert(all.end(), std::make_move_iterator(entries.begin()),
               std::make_move_iterator(entries.end()));
  }
  return all;
}

}  // namespace signalyard::commands
