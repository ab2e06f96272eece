#include "commands/alpha_submission_commands.h"

#include <algorithm>
#include <utility>

#include "app_service/library/alpha_row_store.h"
#include "app_state/brain_workspace.h"
#include "common/ascii.h"
#include "common/http_status.h"
#include "common/json/writer.h"
#include "common/log.h"
#include "common/task_runtime.h"
#include "common/unicode.h"
#include "wqb/client/alpha.h"
#include "wqb/session/client.h"
#include "wqb/session/pinned_call.h"
#include "wqb/session/retry_after.h"

namespace signalyard::commands {

namespace client = wqb::client;
namespace session = wqb::session;
using client::AlphaSubmitError;

namespace {

constexpr std::string_view kEmptyIdText = "Alpha ID 不能为空";
constexpr std::string_view kInSubmissionText = "该 Alpha 正在提交或等待平台结果，请勿重复提交";
constexpr std::uint64_t kTimeoutSeconds = 900;

const std::shared_ptr<spdlog::logger>& submission_log() {
  static const auto logger = common::logger("signalyard_lib::wqb::client::alpha");
  return logger;
}

AlphaSubmitError submit_error(std::string endpoint, const std::string& alpha_id,
                              std::string message,
                              common::ErrorKind kind = common::ErrorKind::kOther,
                              std::optional<std::uint16_t> status = std::nullopt) {
  AlphaSubmitError error;
  error.endpoint = std::move(endpoint);
  error.alpha_id = alpha_id;
  error.status_code = status;
  error.message = std::move(message);
  error.kind = kind;
  return error;
}

// A request that got no answer (as opposed to a refused session or re-login).
bool is_unanswered(const common::Error& error) {
  return error.is(common::ErrorKind::kTransport) || error.is(common::ErrorKind::kTimeout);
}

std::string call_failure_text(const std::string& path, const common::Error& error) {
  return "failed to call " + path + ": " + error.message();
}

// The stage's checks and its converted table.
void copy_stage(const client::AlphaSubmitStageDto& stage,
                std::vector<client::AlphaCheckDto>& checks,
                std::optional<client::SelfCorrelationTable>& table) {
  checks = stage.checks;
  if (stage.self_correlated) {
    table = client::self_correlation_rows_from_recordset(*stage.self_correlated);
  }
}

bool is_blank(std::string_view body) { return common::trim_white_space(body).empty(); }

// What passed the first checks: the client context and the workspace's user its calls are
// pinned to.
struct SubmitCall {
  session::BrainClientContext context;
  session::PinnedUser user;
};

// The first checks before any request: the id, then the workspace guard.
tl::expected<SubmitCall, AlphaSubmitError> open_submit_call(app_state::AppState& state,
                                                            const std::string& alpha_id,
                                                            const std::string& path) {
  if (alpha_id.empty())
    return tl::unexpected(submit_error(path, alpha_id, std::string(kEmptyIdText)));
  auto context = app_state::require_brain_workspace(state);
  if (!context) {
    return tl::unexpected(
        submit_error("brain_ready", alpha_id, context.error().message(), context.error().kind()));
  }
  auto user = app_state::pinned_workspace_user(state);
  if (!user) {
    return tl::unexpected(
        submit_error("brain_ready", alpha_id, std::string(app_state::kWorkspaceNotReadyText)));
  }
  // The guard's session is fresh; asking again reports a session lost meanwhile on the path.
  if (auto held = session::authorized_brain_session(*context); !held) {
    return tl::unexpected(
        submit_error(path, alpha_id, held.error().message(), held.error().kind()));
  }
  return SubmitCall{std::move(*context), std::move(*user)};
}

// The page receives the error object itself, keys sorted: its failed-check summary reads
// `checks`.
Output reject_with(const AlphaSubmitError& error) {
  return tl::unexpected(
      shell::Rejection(error.message, client::alpha_submit_error_value(error), error.kind));
}

}  // namespace

AlphaSubmitOutcome run_brain_submit_alpha(app_state::AppState& state, const std::string& alpha_id,
                                          std::stop_token stop) {
  const std::string path = client::alpha_submit_path(alpha_id);
  auto context = open_submit_call(state, alpha_id, path);
  if (!context) return tl::unexpected(std::move(context.error()));
  app_service::alphas::AlphaSubmissions& submissions = *state.alpha_submissions;
  if (!submissions.try_begin(alpha_id)) {
    return tl::unexpected(submit_error(path, alpha_id, std::string(kInSubmissionText)));
  }
  bool accepted = false;
  struct EndPost {
    app_service::alphas::AlphaSubmissions& submissions;
    const std::string& id;
    const bool& accepted;
    ~EndPost() { submissions.end_post(id, accepted); }
  } end_post{submissions, alpha_id, accepted};

  auto response = client::send_alpha_submit_request(context->context, common::HttpMethod::kPost,
                                                    alpha_id, stop);
  if (!response) {
    return tl::unexpected(submit_error(path, alpha_id, call_failure_text(path, response.error()),
                                       response.error().kind()));
  }
  const std::uint16_t status = response->status;
  if (status == 201) {
    submission_log()->info("[submit] alpha 提交已被平台接受 (201)");
    accepted = true;
    return client::AlphaSubmitAcceptance{alpha_id, 201, true};
  }
  if (session::is_outage_status(status)) {
    return tl::unexpected(submit_error(
        path, alpha_id, fmt::format("Brain 服务暂时不可用（HTTP {}），请稍后重试", status),
        common::error_kind_of_http_status(status), status));
  }
  auto body = client::read_alpha_submit_response(response->body);
  if (!body) {
    return tl::unexpected(submit_error(
        path, alpha_id,
        is_blank(response->body) ? std::string("alpha submit returned unexpected status")
                                 : "alpha submit returned unexpected response: " + response->body,
        common::ErrorKind::kOther, status));
  }
  AlphaSubmitError refused =
      submit_error(path, alpha_id, "alpha submit rejected", common::ErrorKind::kRejected, status);
  refused.checks.emplace();
  copy_stage(body->is, *refused.checks, refused.self_correlated);
  return tl::unexpected(std::move(refused));
}

AlphaSubmitResultOutcome run_brain_get_alpha_submit_result(app_state::AppState& state,
                                                           const std::string& alpha_id,
                                                           const AlphaSubmitPolling& polling,
                                                           std::stop_token stop) {
  const std::string path = client::alpha_submit_path(alpha_id);
  const auto now = [&polling] {
    return polling.clock ? polling.clock() : std::chrono::steady_clock::now();
  };
  const auto wait = [&](std::chrono::milliseconds duration) {
    return polling.wait ? polling.wait(duration) : common::sleep_for(stop, duration);
  };
  const auto started = now();
  const auto elapsed = [&] { return now() - started; };

  auto context = open_submit_call(state, alpha_id, path);
  if (!context) return tl::unexpected(std::move(context.error()));
  // Whatever the verdict, the accepted submission is over once this poll ends.
  struct EndPoll {
    app_service::alphas::AlphaSubmissions& submissions;
    const std::string& id;
    ~EndPoll() { submissions.end_poll(id); }
  } end_poll{*state.alpha_submissions, alpha_id};

  // One poll: a pinned call without retries of its own (this loop paces the polls), the stop
  // token on the request alone, so that an answer already received is still judged.
  const session::RetryPolicy one_attempt;
  const auto poll_once = [&]() -> common::Result<session::BrainResponse> {
    auto request = client::alpha_submit_request(context->context.config.api_base_url,
                                                common::HttpMethod::kGet, alpha_id, stop);
    if (!request) return tl::unexpected(std::move(request.error()));
    return session::call_pinned_brain(context->context, context->user, one_attempt, path,
                                      std::move(*request));
  };

  int unanswered = 0;  // answers without a verdict in a row
  for (;;) {
    auto response = poll_once();
    std::chrono::milliseconds pause = polling.interval;
    if (!response) {
      // Sessions and re-logins that fail end the wait at once; a lost request is retried.
      const AlphaSubmitError failed = submit_error(
          path, alpha_id, call_failure_text(path, response.error()), response.error().kind());
      if (!is_unanswered(response.error()) || ++unanswered >= polling.infrastructure_attempts) {
        return tl::unexpected(failed);
      }
      if (elapsed() + pause > polling.limit) return tl::unexpected(failed);
    } else if (session::is_outage_status(response->status)) {
      const AlphaSubmitError failed = submit_error(
          path, alpha_id,
          fmt::format("Brain 服务暂时不可用（HTTP {}），提交结果尚未确认，请稍后刷新该 Alpha 查看",
                      response->status),
          common::error_kind_of_http_status(response->status), response->status);
      if (++unanswered >= polling.infrastructure_attempts) return tl::unexpected(failed);
      pause =
          session::retry_after_pause(response->headers, polling.interval, polling.longest_pause);
      if (elapsed() + pause > polling.limit) return tl::unexpected(failed);
    } else if (response->status == 200 &&
               (response->headers.contains("retry-after") || is_blank(response->body))) {
      unanswered = 0;
      const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed());
      if (whole_seconds >= polling.limit) {
        submission_log()->error("[submit:poll] alpha 提交结果轮询超时 ({}s)", kTimeoutSeconds);
        AlphaSubmitError timed_out = submit_error(path, alpha_id, "alpha submit polling timed out",
                                                  common::ErrorKind::kTimeout, 200);
        timed_out.timeout_seconds = kTimeoutSeconds;
        return tl::unexpected(std::move(timed_out));
      }
      const auto asked =
          session::retry_after_wait(session::parse_retry_after_seconds(response->headers));
      if (asked) pause = std::max(pause, *asked);
      pause = std::min(pause, polling.longest_pause);
    } else {
      const std::uint16_t status = response->status;
      auto body = client::read_alpha_submit_response(response->body);
      if (!body) {
        return tl::unexpected(submit_error(
            path, alpha_id,
            is_blank(response->body)
                ? std::string("alpha submit polling returned unexpected empty response")
                : "failed to parse " + path + " response: " + response->body,
            common::ErrorKind::kOther, status));
      }
      if (status == 403) {
        AlphaSubmitError failed =
            submit_error(path, alpha_id, "alpha submit failed", common::ErrorKind::kRejected, 403);
        failed.checks.emplace();
        copy_stage(body->is, *failed.checks, failed.self_correlated);
        return tl::unexpected(std::move(failed));
      }
      client::AlphaSubmitResult result;
      copy_stage(body->is, result.checks, result.self_correlated);
      result.submitted = status == 200;
      return result;
    }
    if (!wait(pause)) {
      return tl::unexpected(submit_error(path, alpha_id,
                                         "failed to call " + path + ": request aborted",
                                         common::ErrorKind::kAborted));
    }
  }
}

std::string consultant_description(std::string_view idea, std::string_view data_rationale,
                                   std::string_view operators_rationale) {
  return fmt::format("Idea:{} \nRationale for data used:{} \nRationale for operators used:{} ",
                     idea, data_rationale, operators_rationale);
}

Output run_brain_prepare_consultant_alpha_submission(app_state::AppState& state,
                                                     const ConsultantAlphaDescriptionInput& input) {
  auto context = app_state::require_brain_workspace(state);
  if (!context) return error_text(context.error());
  auto held = session::authorized_brain_session(*context);
  if (!held) return error_text(held.error());
  const auto& permissions = (*held)->permissions;
  const bool consultant = std::any_of(permissions.begin(), permissions.end(), [](const auto& p) {
    return common::ascii_iequals(p, "consultant");
  });
  if (!consultant)
    return tl::unexpected(shell::Rejection("当前账号不是顾问权限，不能使用顾问提交流程"));

  const std::string_view alpha_id = common::trim_white_space(input.alpha_id);
  const std::string_view idea = common::trim_white_space(input.idea);
  const std::string_view data = common::trim_white_space(input.data_rationale);
  const std::string_view operators = common::trim_white_space(input.operators_rationale);
  if (alpha_id.empty()) return tl::unexpected(std::string(kEmptyIdText));
  if (idea.empty()) return tl::unexpected(shell::Rejection("思路不能为空"));
  if (data.empty()) return tl::unexpected(shell::Rejection("为什么使用这份数据不能为空"));
  if (operators.empty()) return tl::unexpected(shell::Rejection("为什么使用这些算子不能为空"));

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
  if (auto stored = app_service::alphas::upsert_alpha_row(state.storage, *patched); !stored) {
    return error_text(stored.error());
  }
  return Value(nullptr);
}

Output brain_submit_alpha(CommandCall& call) {
  auto alpha_id = call.arg<std::string>("alphaId");
  if (!alpha_id) return tl::unexpected(alpha_id.error());
  auto outcome = run_brain_submit_alpha(call.state(), *alpha_id, call.stop_token());
  if (!outcome) return reject_with(outcome.error());
  return common::json::to_value(*outcome);
}

Output brain_get_alpha_submit_result(CommandCall& call) {
  auto alpha_id = call.arg<std::string>("alphaId");
  if (!alpha_id) return tl::unexpected(alpha_id.error());
  auto outcome = run_brain_get_alpha_submit_result(
      call.state(), *alpha_id, call.state().alpha_submit_polling, call.stop_token());
  if (!outcome) return reject_with(outcome.error());
  return common::json::to_value(*outcome);
}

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
