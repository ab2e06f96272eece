/*
 * Turns a stage's flow request into either a preview of the run or a started run. Both paths first
 * obtain a client context and a pinned workspace as one GuardedWorkspace, and all later work uses
 * that pair instead of looking up the active workspace again. A preview then goes through one
 * shared template, which checks the request, builds the pool with progress events and writes JSON;
 * the stages differ in the functions they plug into it. A start hands the pair and the request to
 * the stage runner and returns its start result. The dispatcher entries read the request and call
 * these bodies.
 */
#include "commands/step_flow_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "app_service/pools/expression_pool.h"
#include "app_service/stage_runner/run_store.h"
#include "app_service/step2/expression_pool.h"
#include "app_service/step3/expression_pool.h"
#include "app_service/tasks/workspace_pin.h"
#include "app_state/brain_workspace.h"
#include "commands/stage_runner_commands.h"
#include "common/json/writer.h"

namespace signalyard::commands {
namespace {

namespace session = wqb::session;
namespace runner = app_service::stage_runner;
namespace json = common::json;
using app_service::PoolProgressReporter;
using app_service::RunnableExpression;
using app_service::Stage;

using runner::GuardedWorkspace;

// Combines three reads of shared state into one consistent answer: the client context, the pinned
// workspace and the current user. The pin has to come before the user is read, because the
// comparison below is about the workspace that was pinned, not the one that was active when the
// guard ran.
tl::expected<GuardedWorkspace, shell::Rejection> pass_workspace_guard(
    const app_state::AppState& state) {
  auto context = app_state::require_brain_workspace(state);
  if (!context) return error_text(context.error());
  auto pinned = app_service::pin_active_workspace(state.storage);
  if (!pinned) return error_text(pinned.error());
  // The slot may have moved on to another account since the guard compared the users.
  const auto user = state.workspace_user_id->get();
  // An empty slot is refused like a different user, and it must be tested first because the
  // comparison dereferences the value. If the pin belongs to one user and the slot already names
  // another, the call ends here, before any pool work or run start.
  if (!user || !session::is_same_brain_user(pinned->brain_user_id, *user)) {
    // Built by hand instead of through error_text so that the rejection carries the kOtherUser
    // kind along with the text.
    return tl::unexpected(shell::Rejection(common::ErrorKind::kOtherUser,
                                           std::string(app_state::kWorkspaceMismatchText)));
  }
  // The pinned user id has served its purpose in the comparison; the storage paths and the client
  // context travel on.
  return GuardedWorkspace{std::move(*context), std::move(pinned->storage)};
}

// Takes the sink by address, so the sink must outlive the reporter. The event name is the stage's
// name plus a fixed suffix: a stage named "x" reports as "x:prepare-progress".
PoolProgressReporter reporter_for(common::EventSink& events, Stage stage) {
  return PoolProgressReporter{&events,
                              fmt::format("{}:prepare-progress", app_service::stage_name(stage))};
}

// The first `max_run` runnable expressions, in their order.
Value cut_runnable(const std::vector<RunnableExpression>& expressions, std::uint64_t max_run,
                   std::uint64_t& selected) {
  // With 30 expressions, a max_run of 50 selects 30 and a max_run of 20 selects the first 20; a
  // max_run of 0 gives an empty array. The count goes out through the reference, so it agrees with
  // the array's length.
  selected = std::min<std::uint64_t>(max_run, expressions.size());
  Value out = Value::array();
  for (std::uint64_t i = 0; i < selected; ++i) out.push_back(json::to_value(expressions[i]));
  return out;
}

Value data_field_query_json(const wqb::client::DataFieldQuery& query) {
  Value out = Value::object();
  out["instrumentType"] = query.instrument_type;
  out["region"] = query.region;
  out["delay"] = query.delay;
  out["universe"] = query.universe;
  out["datasetId"] = query.dataset_id;
  out["limit"] = query.limit;
  out["offset"] = query.offset;
  // A missing search is written as null, so the key is present either way. Both branches are
  // spelled as Value because the conditional needs one common type.
  out["search"] = query.search ? Value(*query.search) : Value(nullptr);
  return out;
}

Value write_prepared_step1_run(const app_service::step1::PreparedStep1Pool& pool,
                               std::uint64_t max_run) {
  std::uint64_t selected = 0;
  // Must run before the object is filled, since it also sets the selected count written below.
  Value runnable = cut_runnable(pool.runnable_expressions, max_run, selected);
  Value out = Value::object();
  out["runScope"] = json::to_value(pool.run_scope);
  out["dataFieldQuery"] = data_field_query_json(pool.data_field_query);
  out["totalFieldCount"] = pool.total_field_count;
  out["matrixFieldCount"] = pool.matrix_field_count;
  out["vectorFieldCount"] = pool.vector_field_count;
  out["totalExpressionCount"] = pool.total_expression_count;
  // The length of the cut list, while the total above comes from the pool and ignores max_run: 30
  // runnable expressions and a max_run of 20 give 20 here, whatever the total says.
  out["selectedExpressionCount"] = selected;
  out["simulationTemplate"] = json::to_value(pool.simulation_template);
  out["runnableExpressions"] = std::move(runnable);
  return out;
}

// Shared by stages 2 and 3, whose pools grow from seeds: it writes a seed count where stage 1
// writes its data-field query and field counts.
Value write_prepared_seed_run(const app_service::PreparedSeedPool& pool, std::uint64_t max_run) {
  std::uint64_t selected = 0;
  Value runnable = cut_runnable(pool.runnable_expressions, max_run, selected);
  Value out = Value::object();
  out["runScope"] = json::to_value(pool.run_scope);
  out["totalSeedCount"] = pool.total_seed_count;
  out["totalExpressionCount"] = pool.total_expression_count;
  out["selectedExpressionCount"] = selected;
  out["simulationTemplate"] = json::to_value(pool.simulation_template);
  out["runnableExpressions"] = std::move(runnable);
  return out;
}

// The prepare steps every stage runs; `build(guarded, reporter)` runs the stage's builder and
// `write` turns its result into the preview.
template <class Request, class Validate, class Build, class Write>
Output prepare_run(const app_state::AppState& state, common::EventSink& events, Stage stage,
                   const Request& request, Validate validate, Build build, Write write) {
  auto guarded = pass_workspace_guard(state);
  // The guard already yields a rejection, so it is passed on as it is; the pool error further down
  // still has to go through error_text.
  if (!guarded) return tl::unexpected(std::move(guarded.error()));
  const auto reporter = reporter_for(events, stage);
  // The validator's result has the opposite sense of the other steps: a value means the request is
  // refused, and an empty result lets it through.
  if (auto invalid = validate(request)) return tl::unexpected(std::move(*invalid));
  auto pool = build(*guarded, reporter);
  if (!pool) return error_text(pool.error());
  // max_run is applied by the writer to the finished pool, so it shortens the listed expressions
  // and leaves the pool's totals alone.
  return write(*pool, request.max_run);
}

// The returned callable keeps references to the request and the options, so both must outlive it.
// That holds here because prepare_run calls it before returning and does not store it.
auto build_step1(const app_service::Step1FlowRequest& request,
                 const app_service::step1::Step1BuildOptions& options) {
  return
      [&request, &options](const GuardedWorkspace& guarded, const PoolProgressReporter& reporter) {
        // Stage 1 needs the client as well as the storage for its pool context; the seed builders
        // below get the storage alone.
        return app_service::step1::build_step1_expression_pool(
            app_service::step1::new_step1_pool_context(guarded.client, guarded.storage), request,
            reporter, options);
      };
}

// Adapts a seed builder to the call shape prepare_run expects. The builder is copied into the
// callable, but the request is held by reference and must outlive it.
template <class Request, class Builder>
auto build_seeds(const Request& request, Builder builder) {
  return
      [&request, builder](const GuardedWorkspace& guarded, const PoolProgressReporter& reporter) {
        return builder(guarded.storage, request, reporter);
      };
}

}  // namespace

Output run_brain_prepare_step1_run(const app_state::AppState& state, common::EventSink& events,
                                   const app_service::Step1FlowRequest& request,
                                   const app_service::step1::Step1BuildOptions& options) {
  // Validator, builder and writer have to fit the same request and pool types or the template will
  // not compile. The stage value has no such check: it just picks the name of the progress event,
  // so a wrong one would go unnoticed.
  return prepare_run(state, events, Stage::kStep1, request, app_service::validate_step1_request,
                     build_step1(request, options), write_prepared_step1_run);
}

Output run_brain_prepare_step2_run(const app_state::AppState& state, common::EventSink& events,
                                   const app_service::Step2FlowRequest& request) {
  return prepare_run(state, events, Stage::kStep2, request, app_service::validate_step2_request,
                     build_seeds(request, app_service::step2::build_step2_expression_pool),
                     write_prepared_seed_run);
}

Output run_brain_prepare_step3_run(const app_state::AppState& state, common::EventSink& events,
                                   const app_service::Step3FlowRequest& request) {
  return prepare_run(state, events, Stage::kStep3, request, app_service::validate_step3_request,
                     build_seeds(request, app_service::step3::build_step3_expression_pool),
                     write_prepared_seed_run);
}

Output run_brain_start_step1_run(app_state::AppState& state, shell::AppHandle& app,
                                 const app_service::Step1FlowRequest& request,
                                 const app_service::step1::Step1BuildOptions& options) {
  auto guarded = pass_workspace_guard(state);
  if (!guarded) return tl::unexpected(std::move(guarded.error()));
  // Unlike the preview, this body neither checks the request nor builds the pool itself; the
  // runner's start does both. The guarded pair is moved into it and must not be used afterwards.
  auto started =
      runner::start_step1_run(run_host(state, app), std::move(*guarded), request, options);
  if (!started) return error_text(started.error());
  return runner::write_run_start_result(*started);
}

Output run_brain_start_step2_run(app_state::AppState& state, shell::AppHandle& app,
                                 const app_service::Step2FlowRequest& request) {
  auto guarded = pass_workspace_guard(state);
  if (!guarded) return tl::unexpected(std::move(guarded.error()));
  // No build options here: the stop token is passed down for stage 1 alone.
  auto started = runner::start_step2_run(run_host(state, app), std::move(*guarded), request);
  if (!started) return error_text(started.error());
  return runner::write_run_start_result(*started);
}

Output run_brain_start_step3_run(app_state::AppState& state, shell::AppHandle& app,
                                 const app_service::Step3FlowRequest& request) {
  auto guarded = pass_workspace_guard(state);
  if (!guarded) return tl::unexpected(std::move(guarded.error()));
  auto started = runner::start_step3_run(run_host(state, app), std::move(*guarded), request);
  if (!started) return error_text(started.error());
  return runner::write_run_start_result(*started);
}

Output brain_prepare_step1_run(CommandCall& call) {
  auto request =
      call.arg<app_service::Step1FlowRequest>("request", app_service::read_step1_flow_request);
  if (!request) return tl::unexpected(request.error());
  // The options are a temporary that lives until this call returns, long enough for the reference
  // build_step1 keeps. They carry the call's stop token to the data-field fetch.
  return run_brain_prepare_step1_run(call.state(), call.app(), *request,
                                     {.stop = call.stop_token(), .sleep = {}, .fetch_fields = {}});
}

Output brain_prepare_step2_run(CommandCall& call) {
  auto request =
      call.arg<app_service::Step2FlowRequest>("request", app_service::read_step2_flow_request);
  if (!request) return tl::unexpected(request.error());
  // The application handle serves as the event sink for the progress events.
  return run_brain_prepare_step2_run(call.state(), call.app(), *request);
}

Output brain_prepare_step3_run(CommandCall& call) {
  auto request =
      call.arg<app_service::Step3FlowRequest>("request", app_service::read_step3_flow_request);
  if (!request) return tl::unexpected(request.error());
  return run_brain_prepare_step3_run(call.state(), call.app(), *request);
}

Output brain_start_step1_run(CommandCall& call) {
  auto request =
      call.arg<app_service::Step1FlowRequest>("request", app_service::read_step1_flow_request);
  if (!request) return tl::unexpected(request.error());
  return run_brain_start_step1_run(call.state(), call.app(), *request,
                                   {.stop = call.stop_token(), .sleep = {}, .fetch_fields = {}});
}

Output brain_start_step2_run(CommandCall& call) {
  auto request =
      call.arg<app_service::Step2FlowRequest>("request", app_service::read_step2_flow_request);
  if (!request) return tl::unexpected(request.error());
  return run_brain_start_step2_run(call.state(), call.app(), *request);
}

Output brain_start_step3_run(CommandCall& call) {
  auto request =
      call.arg<app_service::Step3FlowRequest>("request", app_service::read_step3_flow_request);
  if (!request) return tl::unexpected(request.error());
  return run_brain_start_step3_run(call.state(), call.app(), *request);
}

// Nothing but these strings ties a name to its handler. All six handlers share one signature, so a
// swapped pair would still compile.
std::vector<Command> step_flow_commands() {
  return {{"brain_prepare_step1_run", Mode::Task, brain_prepare_step1_run},
          {"brain_prepare_step2_run", Mode::Task, brain_prepare_step2_run},
          {"brain_prepare_step3_run", Mode::Task, brain_prepare_step3_run},
          {"brain_start_step1_run", Mode::Task, brain_start_step1_run},
          {"brain_start_step2_run", Mode::Task, brain_start_step2_run},
          {"brain_start_step3_run", Mode::Task, brain_start_step3_run}};
}

}  // namespace signalyard::commands
