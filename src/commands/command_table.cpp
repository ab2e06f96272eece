#include "commands/command_table.h"

#include <iterator>

#include "commands/alpha_submission_commands.h"
#include "commands/app_commands.h"
#include "commands/brain_auth_commands.h"
#include "commands/brain_catalogue_commands.h"

namespace signalyard::commands {

std::vector<Command> built_commands() {
  std::vector<Command> all;
  for (auto entries : {app_commands(), brain_auth_commands(), brain_catalogue_commands(),
                       alpha_submission_commands()}) {
    all.insert(all.end(), std::make_move_iterator(entries.begin()),
               std::make_move_iterator(entries.end()));
  }
  return all;
}

const std::vector<PendingCommand>& pending_commands() {
  static const std::vector<PendingCommand> pending = {
      {"brain_prepare_step1_run", Mode::Task},
      {"brain_prepare_step2_run", Mode::Task},
      {"brain_prepare_step3_run", Mode::Task},
      {"brain_start_step1_run", Mode::Task},
      {"brain_start_step2_run", Mode::Task},
      {"brain_start_step3_run", Mode::Task},
      {"brain_list_step1_runs", Mode::Task},
      {"brain_list_step2_runs", Mode::Task},
      {"brain_list_step3_runs", Mode::Task},
      {"brain_stop_step1_run", Mode::Task},
      {"brain_stop_step2_run", Mode::Task},
      {"brain_stop_step3_run", Mode::Task},
      {"brain_delete_step1_run", Mode::Task},
      {"brain_delete_step2_run", Mode::Task},
      {"brain_delete_step3_run", Mode::Task},
      {"brain_restart_step1_run", Mode::Task},
      {"brain_restart_step2_run", Mode::Task},
      {"brain_restart_step3_run", Mode::Task},
      {"brain_get_task_concurrency_status", Mode::Task},
      {"brain_get_simulation_rate_limit_status", Mode::Task},
      {"brain_sync_all_alphas", Mode::Task},
      {"brain_get_alpha_sync_status", Mode::Task},
      {"brain_sync_alpha_detail", Mode::Task},
      {"brain_get_alpha_bootstrap_state", Mode::Task},
      {"brain_list_local_alphas", Mode::Task},
      {"brain_get_stats_dashboard", Mode::Task},
      {"brain_get_parameter_performance_stats", Mode::Task},
      {"brain_start_qualified_alpha_check", Mode::Task},
      {"brain_get_qualified_alpha_check_status", Mode::Task},
      {"get_feishu_notification_config", Mode::Sync},
      {"save_feishu_notification_config", Mode::Sync},
      {"send_feishu_test_notification", Mode::Task},
      {"fetch_app_update", Mode::Task},
      {"install_app_update", Mode::Task},
  };
  return pending;
}

}  // namespace signalyard::commands
