// Making a BRAIN user's workspace database the active one after a login.
#pragma once

#include <string_view>

#include "app_state/app_state.h"
#include "common/error.h"
#include "notifications/notification_sink.h"

namespace signalyard::app_state {

// current_stage of a run stopped because the program ended while it was live.
inline constexpr const char* kRecoveredRunStage = "应用已重启，上次任务已中断，可点击重跑继续";
// Reason of the TaskFailed notification sent for each such run.
inline constexpr const char* kRecoveredRunReason =
    "应用已重启或上次运行异常中断，任务已停止，可在VelmoraAlpha工具点击继续运行";

// Opens (or creates) the user's workspace database, applies the schema, makes it the active
// workspace, runs the migrations, stops the runs an earlier process left live (announcing each
// through `notifications`; a run whose loop lives in this process is left to it) and finally
// records the user as ready.
//
// Activating the user whose workspace is already active and fully activated only records the
// user as ready again. An activation that failed part-way is redone in full the next time.
// The error's message() is the text for the caller.
common::Status activate_brain_workspace(notifications::NotificationSink& notifications,
                                        AppState& state, std::string_view brain_user_id);

}  // namespace signalyard::app_state
