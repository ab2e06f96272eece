/*
 * Runs the submission commands: read the argument, check that the workspace is ready, then do the
 * work. Submitting and waiting for the verdict share one opening step, which yields the client
 * context and the pinned user, and both continue in the submission service on
 * `state.alpha_submissions`. The consultant command makes its own checks, then fetches the alpha,
 * patches its description and stores the answer as a library row. The first two bodies fail with
 * an AlphaSubmitError, which their dispatcher entries turn into a Rejection; the consultant body
 * returns an Output directly.
 */
#include "commands/alpha_submission_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "app_service/library/alpha_row_store.h"
#include "app_state/brain_workspace.h"
#include "common/ascii.h"
#include "common/json/writer.h"
#include "common/unicode.h"
#include "wqb/client/alpha.h"
#include "wqb/session/client.h"

namespace signalyard::commands {

namespace client = wqb::client;
namespace session = wqb::session;
using client::AlphaSubmitError;

namespace {

namespace alphas = app_service::alphas;
using alphas::submit_error;

// The first checks before any request: the id, then the workspace guard.
tl::expected<alphas::SubmitCall, AlphaSubmitError> open_submit_call(app_state::AppState& state,
                                                                    const std::string& alpha_id,
                                                                    const std::string& path) {
  // Tested ahead of the guard, so an empty id is refused even when no workspace is ready. The id
  // is taken as sent, without trimming.
  if (alpha_id.empty())
    return tl::unexpected(submit_error(path, alpha_id, std::string(alphas::kEmptyAlphaIdText)));
  auto context = app_state::require_brain_workspace(state);
  if (!context) {
    // Failures of the workspace carry "brain_ready" in the place of the request path, which sets
    // them apart from failures of the submission itself. The guard's own error kind is passed on.
    return tl::unexpected(
        submit_error("brain_ready", alpha_id, context.error().message(), context.error().kind()));
  }
  auto user = app_state::pinned_workspace_user(state);
  // A passed guard does not replace this test: the user is looked up separately and can be absent.
  // There is no underlying error in that case, so the fixed text goes out without a kind.
  if (!user) {
    return tl::unexpected(
        submit_error("brain_ready", alpha_id, std::string(app_state::kWorkspaceNotReadyText)));
  }
  // The guard's session is fresh; asking again reports a session lost meanwhile on the path.
  if (auto held = session::authorized_brain_session(*context); !held) {
    return tl::unexpected(
        submit_error(path, alpha_id, held.error().message(), held.error().kind()));
  }
  // Both values are moved out, so nothing may read `context` or `user` after this point.
  return alphas::SubmitCall{std::move(*context), std::move(*user)};
}

// The page receives the error object itself, keys sorted: its failed-check summary reads
// `checks`.
Output reject_with(const AlphaSubmitError& error) {
  return tl::unexpected(
      shell::Rejection(error.message, client::alpha_submit_error_value(error), error.kind));
}

}  // namespace

// The path is built even for an empty id, because the refusal quotes it. The stop token is handed
// on to the service; the opening checks do not look at it.
AlphaSubmitOutcome run_brain_submit_alpha(app_state::AppState& state, const std::string& alpha_id,
                                          std::stop_token stop) {
  auto call = open_submit_call(state, alpha_id, client::alpha_submit_path(alpha_id));
  if (!call) return tl::unexpected(std::move(call.error()));
  return alphas::submit_alpha(*state.alpha_submissions, *call, alpha_id, std::move(stop));
}

AlphaSubmitResultOutcome run_brain_get_alpha_submit_result(app_state::AppState& state,
                                                           const std::string& alpha_id,
                                                           const AlphaSubmitPolling& polling,
                                                           std::stop_token stop) {
  // The wait's limit counts the session check (and a re-login in it) as well as the polls.
  const auto started = polling.now();
  // Names the same path as the submit command, so errors of the opening step look alike in both.
  // It has to come after `started` is taken, otherwise a slow session check would not count
  // against the limit.
  auto call = open_submit_call(state, alpha_id, client::alpha_submit_path(alpha_id));
  if (!call) return tl::unexpected(std::move(call.error()));
  // `started` comes from `polling.now`, so elapsed time has to be measured with that same clock;
  // mixing in another one would make the limit meaningless.
  return alphas::poll_alpha_submit_result(*state.alpha_submissions, *call, alpha_id, started,
                                          polling, std::move(stop));
}

std::string consultant_description(std::string_view idea, std::string_view data_rationale,
                                   std::string_view operators_rationale) {
  // With "A", "B" and "C" the result is three lines: "Idea:A ", "Rationale for data used:B " and
  // "Rationale for operators used:C ", each ending in a space, the last one without a line break.
  // The parts are format arguments, not part of the pattern, so braces in the user's text come
  // through unchanged.
  return fmt::format("Idea:{} \nRationale for data used:{} \nRationale for operators used:{} ",
                     idea, data_rationale, operators_rationale);
}

// Checks run from account to form: workspace, session, permission, then the four texts. An account
// without the permission is therefore told so even when the form is empty too, and nothing is
// fetched or patched until all checks have passed.
Output run_brain_prepare_consultant_alpha_submission(app_state::AppState& state,
                                                     const ConsultantAlphaDescriptionInput& input) {
  auto context = app_state::require_brain_workspace(state);
  if (!context) return error_text(context.error());
  auto held = session::authorized_brain_session(*context);
  if (!held) return error_text(held.error());
  // A reference into the session reached through `held`, which must stay in scope while the
  // permissions are read.
  const auto& permissions = (*held)->permissions;
  // The whole name has to match, without regard to ASCII case: "CONSULTANT" passes, "consultants"
  // does not. An empty permission list matches nothing and is refused.
  const bool consultant = std::any_of(permissions.begin(), permissions.end(), [](const auto& p) {
    return common::ascii_iequals(p, "consultant");
  });
  if (!consultant)
    return tl::unexpected(shell::Rejection("当前账号不是顾问权限，不能使用顾问提交流程"));

  // These are views into `input`, not copies, so `input` must stay unchanged until the description
  // is built. Trimming comes before the tests for empty, so a field of blanks counts as missing.
  const std::string_view alpha_id = common::trim_white_space(input.alpha_id);
  const std::string_view idea = common::trim_white_space(input.idea);
  const std::string_view data = common::trim_white_space(input.data_rationale);
  const std::string_view operators = common::trim_white_space(input.operators_rationale);
  // The first missing field in this order decides the message; the others are not reported along
  // with it.
  if (alpha_id.empty()) return tl::unexpected(std::string(alphas::kEmptyAlphaIdText));
  if (idea.empty()) return tl::unexpected(shell::Rejection("思路不能为空"));
  if (data.empty()) return tl::unexpected(shell::Rejection("为什么使用这份数据不能为空"));
  if (operators.empty()) return tl::unexpected(shell::Rejection("为什么使用这些算子不能为空"));

  // Fetched first because the update record also carries category, name, colour and tags. Their
  // present values are copied into it, so that only the description differs from what the platform
  // answered.
  auto alpha = client::fetch_alpha(*context, alpha_id);
  if (!alpha) return error_text(alpha.error());
  client::AlphaMetadataUpdate update;
  update.category = alpha->category;
  update.name = alpha->name;
  update.color = alpha->color;
  update.tags = alpha->tags;
  update.description = consultant_description(idea, data, operators);
  auto patched = client::call_alpha_endpoint(*context, alpha_id, update);
  if (!patched) return error_text(patched.error());
  // The row is stored from the PATCH answer, not from the alpha fetched before, so the library
  // gets the new description. If storing fails, the command reports an error although the platform
  // has already accepted the change; running it again repeats the fetch and the PATCH.
  if (auto stored = app_service::alphas::upsert_alpha_row(state.storage, *patched); !stored) {
    return error_text(stored.error());
  }
  return Value(nullptr);
}

// A malformed argument answers with the argument's own error; the AlphaSubmitError object appears
// only for failures of the body.
Output brain_submit_alpha(CommandCall& call) {
  auto alpha_id = call.arg<std::string>("alphaId");
  if (!alpha_id) return tl::unexpected(alpha_id.error());
  auto outcome = run_brain_submit_alpha(call.state(), *alpha_id, call.stop_token());
  if (!outcome) return reject_with(outcome.error());
  return common::json::to_value(*outcome);
}

// The pace of the polls is taken from the application state, not from the defaults that the body
// declares.
Output brain_get_alpha_submit_result(CommandCall& call) {
  auto alpha_id = call.arg<std::string>("alphaId");
  if (!alpha_id) return tl::unexpected(alpha_id.error());
  auto outcome = run_brain_get_alpha_submit_result(
      call.state(), *alpha_id, call.state().alpha_submit_polling, call.stop_token());
  if (!outcome) return reject_with(outcome.error());
  return common::json::to_value(*outcome);
}

// The whole form arrives as one record under `input`, so a record that cannot be read is refused
// before the session is touched.
Output brain_prepare_consultant_alpha_submission(CommandCall& call) {
  auto input = call.arg<ConsultantAlphaDescriptionInput>("input", [](const nlohmann::json& value) {
    return common::json::read_value<ConsultantAlphaDescriptionInput>(value);
  });
  if (!input) return tl::unexpected(input.error());
  return run_brain_prepare_consultant_alpha_submission(call.state(), *input);
}

std::vector<Command> alpha_submission_commands() {
  return {{"brain_submit_alpha", Mode::Task, brain_submit_alpha},
          {"brain_get_alpha_submit_result", Mode::Task, brain_get_alpha_submit_result},
          {"brain_prepare_consultant_alpha_submission", Mode::Task,
           brain_prepare_consultant_alpha_submission}};
}

}  // namespace signalyard::commands
