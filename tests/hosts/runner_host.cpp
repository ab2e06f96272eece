// A headless host of the program's command surface for whole-program tests: the setup hook and
// the command dispatcher without a display. Commands arrive as JSON lines on stdin, replies and
// events leave as JSON lines on stdout:
//
//   in:  {"id": 1, "cmd": "brain_login", "args": {"input": {...}}}
//   out: {"id": 1, "ok": <result>}   or   {"id": 1, "error": "<text>"}
//   out: {"event": "step1:runs-updated", "payload": null}
//
// Host commands (names starting with "@") stand in for what other parts of the program do:
//   @seed_run {"scope", "expressions": [...]}  pool rows, create_step_run and its loop
//   @summary {}   run statuses and totals, their recounts, stored alphas, open expressions
//   @sql {"sql", "rows": [[...], ...]}   one workspace statement run once per row of bound
//                 values (texts, numbers, null), in one transaction
//   @query {"sql"}  the rows of a workspace query as arrays (texts, numbers, null)
//
// SIGNALYARD_TEST_RUNNER_FAST=1 shortens the runner's and the qualified-alpha check's pauses
// (tests only). End of input
// stops the loops (they are left as they are in the database) and ends the process.
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "app_service/stage_runner/concurrency.h"
#include "app_service/stage_runner/run_creator.h"
#include "app_service/stage_runner/run_store.h"
#include "app_state/app_state.h"
#include "app_state/brain_workspace.h"
#include "commands/stage_runner_commands.h"
#include "common/json/writer.h"
#include "common/log.h"
#include "common/task_runtime.h"
#include "lib/dispatcher.h"
#include "lib/startup.h"
#include "platform/known_folders.h"
#include "storage/database.h"
#include "support/step_run_fixture.h"
#include "wqb/session/client.h"

namespace {

using namespace signalyard;
using Json = nlohmann::ordered_json;

// Replies and events share standard output and can come from different threads; holding this for a
// whole line keeps them from mixing.
std::mutex out_mutex;

// Without indentation the JSON stays on one line, as line breaks inside texts are escaped. Invalid
// UTF-8 is replaced instead of throwing, and the flush is needed because a reader on a pipe would
// otherwise wait for a full buffer.
void write_line(const Json& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n" << std::flush;
}

// Stands in for the desktop shell: window calls report success without doing anything, questions
// are answered with no, and exit() is ignored, so a command can't end the process through it.
// Events are passed on as output lines.
class HostApp final : public shell::AppHandle {
 public:
  common::Status show_window(std::string_view) override { return {}; }
  common::Status focus_window(std::string_view) override { return {}; }
  common::Status close_window(std::string_view) override { return {}; }
  bool has_window(std::string_view) const override { return false; }
  bool ask(const shell::MessageDialog&) override { return false; }
  void exit(int) override {}
  void emit(std::string_view event, const common::EventPayload& payload) override {
    write_line(Json{{"event", std::string(event)}, {"payload", payload}});
  }
};

// Puts the expressions into the pool, creates a run over them and starts its loop. The first error
// ends the sequence and becomes the reply, so later steps can rely on the earlier ones.
tl::expected<Json, std::string> seed_run(app_state::AppState& state, shell::AppHandle& app,
                                         const nlohmann::json& args) {
  namespace runner = app_service::stage_runner;
  const std::string scope = args.at("scope").get<std::string>();
  const auto expressions = args.at("expressions").get<std::vector<std::string>>();
  {
    auto db = storage::open_workspace_database(state.storage);
    if (!db) return tl::unexpected(db.error().message());
    if (auto st = testing::insert_pool_expressions(*db, scope, expressions); !st) {
      return tl::unexpected(st.error().message());
    }
  }
  auto context = app_state::require_brain_workspace(state);
  if (!context) return tl::unexpected(context.error().message());
  auto limit = runner::resolve_max_concurrent_tasks(*context);
  if (!limit) return tl::unexpected(limit.error().message());
  const auto run = testing::standard_step_run(scope, static_cast<std::int64_t>(expressions.size()));
  // The run comes before its loop, because the loop is started with the id of the created task.
  auto created = runner::create_step_run(state.storage, run, *limit);
  if (!created) return tl::unexpected(created.error().message());
  if (auto st = commands::start_step_run_loop(state, app, created->task.id, *context,
                                              "step1:runs-updated");
      !st) {
    return tl::unexpected(st.error().message());
  }
  runner::emit_task_concurrency_updated(app);
  return Json(runner::write_run_start_result(*created));
}

// Reports each run with a check of its kept totals against a fresh count, then three counts over
// the whole workspace. Any failed step replaces the entire summary with an error.
tl::expected<Json, std::string> summary(app_state::AppState& state) {
  namespace runner = app_service::stage_runner;
  auto runs = runner::list_all_step_runs(state.storage);
  if (!runs) return tl::unexpected(runs.error().message());
  Json out = Json::object();
  Json list = Json::array();
  for (const auto& run : *runs) {
    Json item = Json::object();
    item["runId"] = run.id;
    item["status"] = run.status;
    item["stage"] = run.current_stage ? Json(*run.current_stage) : Json(nullptr);
    // Taken before the recount, while the run is loaded again after it, so the comparison sets the
    // totals as they were kept against the totals as counted. Swapping these steps would compare
    // the recount with itself.
    const auto stored = runner::write_step_run_json(run);
    if (auto st = runner::recount_step_run_totals(state.storage, run.id); !st) {
      return tl::unexpected(st.error().message());
    }
    auto again = runner::load_step_run(state.storage, run.id);
    // A failed load and a run that no longer exists give the same error text.
    if (!again || !*again) return tl::unexpected(std::string("run vanished"));
    bool totals_match = true;
    const auto recounted = runner::write_step_run_json(**again);
    for (const char* key : {"totalScheduled", "totalRunning", "totalCompleted", "totalInvalid",
                            "totalSubmitRetry", "cursor"}) {
      totals_match = totals_match && stored[key] == recounted[key];
    }
    item["totalsMatchRecount"] = totals_match;
    // Both versions are added only on a mismatch, so a failing test can show which of the six
    // values differ.
    if (!totals_match) {
      item["stored"] = stored;
      item["recounted"] = recounted;
    }
    // Both this sum and totalCompleted come from the run as first loaded, so a test can compare
    // them with each other.
    item["qualifiedPlusUnqualified"] = run.total_qualified + run.total_unqualified;
    item["totalCompleted"] = run.total_completed;
    list.push_back(item);
  }
  out["runs"] = list;
  auto db = storage::open_workspace_database(state.storage);
  if (!db) return tl::unexpected(db.error().message());
  // Only the first entry names the pair type; the others take it by deduction. Expressions still
  // being dispatched count as running.
  for (const auto& [key, sql] :
       {std::pair<const char*, const char*>{"alphas", "SELECT COUNT(*) FROM alphas"},
        {"runningExpressions",
         "SELECT COUNT(*) FROM step_run_expressions WHERE status IN ('running', 'dispatching')"},
        {"withSimulation",
         "SELECT COUNT(*) FROM step_run_expressions WHERE simulation_id IS NOT NULL"}}) {
    auto stmt = db->prepare(sql);
    if (!stmt) return tl::unexpected(stmt.error().message());
    auto row = stmt->step();
    if (!row || !*row) return tl::unexpected(std::string("count failed"));
    // A count that can't be read becomes -1, which can't be confused with a real count of 0.
    out[key] = stmt->int64(0).value_or(-1);
  }
  return out;
}

// Binds one row of values to the parameters in order, starting at 1 to match ?1. ["T03", 1.36,
// null] binds a text, a double and a null. The first failed binding ends the row and is returned.
common::Status bind_json(storage::Statement& stmt, const nlohmann::json& values) {
  int index = 1;
  for (const auto& v : values) {
    common::Status bound;
    if (v.is_null()) {
      bound = stmt.bind(index, nullptr);
    } else if (v.is_string()) {
      // is_number() is also true for integers, so the integer test must come first: 5 is bound as
      // an integer and 5.0 as a double.
      bound = stmt.bind(index, v.get<std::string>());
    } else if (v.is_number_integer()) {
      bound = stmt.bind_int64(index, v.get<std::int64_t>());
    } else if (v.is_number()) {
      bound = stmt.bind_double(index, v.get<double>());
    } else {
      // Other values, such as booleans and arrays, are bound as their JSON text, so true becomes
      // the text "true".
      bound = stmt.bind(index, v.dump());
    }
    if (!bound) return bound;
    ++index;
  }
  return {};
}

// Prepares the statement once and runs it for each row of values. An error returns before the
// commit, so a batch is not committed in part.
tl::expected<Json, std::string> run_sql(app_state::AppState& state, const nlohmann::json& args) {
  auto db = storage::open_workspace_database(state.storage);
  if (!db) return tl::unexpected(db.error().message());
  auto transaction = storage::Transaction::begin(*db);
  if (!transaction) return tl::unexpected(transaction.error().message());
  auto stmt = db->prepare(args.at("sql").get<std::string>());
  if (!stmt) return tl::unexpected(stmt.error().full_text());
  // Without "rows" the default is one empty row, so a statement with no parameters runs once. An
  // explicit empty array runs nothing.
  const auto rows = args.value("rows", nlohmann::json::array({nlohmann::json::array()}));
  for (const auto& row : rows) {
    // The reset makes the statement ready for the next row's values after the previous run.
    if (auto st = stmt->reset(); !st) return tl::unexpected(st.error().full_text());
    if (auto st = bind_json(*stmt, row); !st) return tl::unexpected(st.error().full_text());
    if (auto st = stmt->run(); !st) return tl::unexpected(st.error().full_text());
  }
  if (auto st = transaction->commit(); !st) return tl::unexpected(st.error().full_text());
  // The reply is the number of value rows processed, not of database rows changed.
  return Json(rows.size());
}

// Returns an array with one inner array per result row, in column order, so callers index by
// position; no match gives an empty array.
tl::expected<Json, std::string> run_query(app_state::AppState& state, const nlohmann::json& args) {
  auto db = storage::open_workspace_database(state.storage);
  if (!db) return tl::unexpected(db.error().message());
  auto stmt = db->prepare(args.at("sql").get<std::string>());
  if (!stmt) return tl::unexpected(stmt.error().full_text());
  Json out = Json::array();
  for (;;) {
    // A step has three outcomes: an error, false when the rows are used up, and true when a row
    // can be read.
    auto row = stmt->step();
    if (!row) return tl::unexpected(row.error().full_text());
    if (!*row) break;
    Json values = Json::array();
    for (int c = 0; c < stmt->column_count(); ++c) {
      // The order of these tests decides the JSON type. Null goes first, integers go before reals
      // so that whole numbers stay integers, and text is the last resort.
      if (stmt->is_null(c)) {
        values.push_back(nullptr);
      } else if (auto i = stmt->int64(c)) {
        values.push_back(*i);
      } else if (auto r = stmt->real(c)) {
        values.push_back(*r);
      } else {
        values.push_back(stmt->text(c).value_or(""));
      }
    }
    out.push_back(values);
  }
  return out;
}

}  // namespace

// Sets up the program state, reports that it is ready, then handles one request per line until the
// input closes.
int main() {
  // Standard output carries the protocol; the log goes to the log folder only.
  if (auto dir = platform::app_log_dir(); dir) {
    common::LogOptions options;
    options.to_stdout = false;
    (void)common::init_logging(*dir, options);
  }
  HostApp app;
  auto data_dir = platform::app_data_dir();
  // Setup errors go to standard error, because a reader of standard output expects only JSON lines
  // there.
  if (!data_dir) {
    std::cerr << "setup failed: " << data_dir.error().full_text() << "\n";
    return lib::kStartupFailureExitCode;
  }
  auto setup = lib::setup_app_state(app, std::chrono::seconds(5), *data_dir);
  if (!setup) {
    std::cerr << "setup failed: " << setup.error().full_text() << "\n";
    return lib::kStartupFailureExitCode;
  }
  std::shared_ptr<app_state::AppState> state = *setup;
  state->brain_api_config = lib::brain_api_config_from_environment();
  // Only the exact value "1" shortens the pauses; the null test must come first, as getenv returns
  // null for an unset variable. The values are changed before the dispatcher exists, so commands
  // sent to it find them in place.
  if (const char* fast = std::getenv("SIGNALYARD_TEST_RUNNER_FAST");
      fast && std::string(fast) == "1") {
    auto& t = state->runner_settings.timing;
    t.pass_pause = std::chrono::milliseconds(10);
    t.poll_interval = std::chrono::milliseconds(20);
    t.outage_first_wait = std::chrono::milliseconds(20);
    t.outage_max_wait = std::chrono::milliseconds(200);
    t.alpha_fetch_pause = std::chrono::milliseconds(20);
    t.alpha_patch_pause = std::chrono::milliseconds(20);
    auto& check = state->qualified_check_settings;
    check.pacing.page_pause = std::chrono::milliseconds(10);
    check.pacing.detail_pause = std::chrono::milliseconds(10);
    check.pnl_timing.request_spacing = std::chrono::milliseconds(50);
    check.pnl_timing.failure_wait = std::chrono::milliseconds(20);
    check.pnl_timing.empty_wait = std::chrono::milliseconds(20);
  }
  // Declared before the dispatcher that is given it, so it is destroyed after the dispatcher.
  common::TaskRuntime runtime;
  lib::Dispatcher dispatcher(app, runtime, state);
  lib::register_commands(dispatcher);
  // Written once the commands are registered; the test's Host waits for this line before its
  // constructor returns.
  write_line(Json{{"ready", true}});

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto request = nlohmann::json::parse(line, nullptr, false);
    // A line that isn't a JSON object is dropped without a reply, so its sender would wait until
    // its own timeout.
    if (!request.is_object()) continue;
    // The id is echoed as it came, whatever its JSON type, and a missing one comes back as null.
    // Callers match replies by id, not by order.
    const auto id = request.value("id", nlohmann::json());
    const std::string cmd = request.value("cmd", std::string());
    const auto args = request.value("args", nlohmann::json::object());
    // The id is captured by value, so a copy kept by the dispatcher still works after this loop
    // has moved on to another line.
    auto reply = [id](tl::expected<Json, std::string> out) {
      if (out) {
        write_line(Json{{"id", id}, {"ok", *out}});
      } else {
        write_line(Json{{"id", id}, {"error", out.error()}});
      }
    };
    // The four host commands run on this thread, so the next line is not read until they have
    // replied.
    if (cmd == "@seed_run") {
      reply(seed_run(*state, app, args));
    } else if (cmd == "@summary") {
      reply(summary(*state));
    } else if (cmd == "@sql") {
      reply(run_sql(*state, args));
    } else if (cmd == "@query") {
      reply(run_query(*state, args));
    } else {
      shell::Invocation invocation;
      invocation.name = cmd;
      invocation.args = args;
      invocation.reply = reply;
      // False means that no such command is registered. The invocation holds its own copy of
      // reply, so this one can still be used after the move.
      if (!dispatcher.invoke(std::move(invocation))) {
        reply(tl::unexpected("unknown command " + cmd));
      }
    }
  }
  // Reached when the input closes: the run loops are told to stop before the runtime is, each with
  // a limit of 5 seconds. A host killed with SIGKILL skips this, which is the case the crash test
  // needs.
  state->run_registry->shutdown(std::chrono::seconds(5));
  runtime.shutdown(std::chrono::seconds(5));
  return 0;
}
