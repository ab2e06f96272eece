/*
 * Creates a run from a pool of expressions: it drops those already taken or already present as
 * alphas, orders the rest by a clock-seeded hash, shortens the list by the run's maximum and
 * stores it with the run. create_step_run checks the concurrency limit and makes the choice twice,
 * first without the write lock and then under it, and stores the second result. The second pass
 * must stay in the transaction that inserts, because other creations change what it reads. After
 * the commit the run is read back, and one that cannot be loaded is stopped.
 */
#include "app_service/stage_runner/run_creator.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "app_service/pools/expression_pool.h"
#include "app_service/stage_runner/alpha_library_calls.h"
#include "app_service/stage_runner/concurrency.h"
#include "app_service/stage_runner/run_control.h"
#include "app_service/stage_runner/run_store.h"
#include "common/expression_hash.h"
#include "storage/database.h"

namespace signalyard::app_service::stage_runner {
using common::fail;
using common::Result;

namespace {

// The pool's rows as run candidates. A decay outside the 32-bit range fails the read instead
// of being cut to 32 bits.
Result<std::vector<PoolExpression>> load_pool(storage::Connection& db, std::string_view scope) {
  auto rows = load_expression_pool(db, scope);
  if (!rows) return tl::unexpected(std::move(rows.error()));
  std::vector<PoolExpression> pool;
  pool.reserve(rows->size());
  for (ExpressionPoolRow& row : *rows) {
    // A stored sequence_no comes back as at least 0 and at most the 64-bit signed maximum.
    pool.push_back(PoolExpression{std::move(row.expression), std::move(row.expression_hash),
                                  static_cast<std::int64_t>(row.sequence_no), row.decay});
  }
  return pool;
}

// The statement must already be bound and must give the wanted text as its first column. No rows
// gives an empty set, not an error.
Result<std::set<std::string>> collect_texts(storage::Statement& stmt) {
  std::set<std::string> out;
  auto read = storage::for_each_row(stmt, [&](const storage::Statement& row) -> common::Status {
    auto text = row.text(0);
    if (!text) return tl::unexpected(text.error());
    out.insert(std::move(*text));
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  return out;
}

// The two reasons to leave a pool expression out: `consumed` holds hashes taken by runs of the
// same consumption scope, `existing` those of stored alphas with the same settings. Both can grow
// while a run is being created, so they are loaded again under the lock.
struct Sets {
  std::set<std::string> consumed;
  std::set<std::string> existing;
};

Result<Sets> load_sets(storage::Connection& db, const NewStepRun& run) {
  auto consumed = load_consumed_expression_hashes(db, run.consumption_scope_hash);
  if (!consumed) return tl::unexpected(consumed.error());
  auto existing = load_existing_alpha_hashes(db, run.instrument_type, run.region, run.universe,
                                             run.delay, run.neutralization, run.dataset_id);
  if (!existing) return tl::unexpected(existing.error());
  return Sets{std::move(*consumed), std::move(*existing)};
}

std::string limit_text(std::uint64_t max_concurrent) {
  return fmt::format("现在同时运行的任务已经有 {} 个了，请等其中一个跑完后再添加", max_concurrent);
}

}  // namespace

nlohmann::ordered_json write_run_start_result(const RunStartResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mode"] = result.mode;
  out["reusedExpressionPool"] = result.reused_expression_pool;
  out["task"] = write_step_run_json(result.task);
  return out;
}

// Used when either choice in create_step_run comes out empty. Any step name other than the two
// tested gets the general text.
std::string no_new_expressions_message(std::string_view step_name) {
  if (step_name == "step2") {
    return "二阶段暂时没有新的表达式可跑。请先回到一阶段，用相同的数据集、地区、股票池和中性化配置"
           "多跑出"
           "Alpha，再来跑二阶段。";
  }
  if (step_name == "step3") {
    return "三阶段暂时没有新的表达式可跑。请先回到二阶段，用相同的数据集、地区、股票池和中性化配置"
           "多跑出"
           "Alpha，再来跑三阶段。";
  }
  return "这组参数下已经没有新的表达式可跑了。可以继续跑出更多基础结果，或再尝试换数据集、地区、股"
         "票池和"
         "中性化配置。";
}

// The scope is stored on the run and the hash on its expressions, hence the join. An expression
// whose status is not in kTakenExpressionStatuses does not count as consumed, so a later run may
// pick it again.
Result<std::set<std::string>> load_consumed_expression_hashes(
    storage::Connection& db, std::string_view consumption_scope_hash) {
  static const std::string sql = fmt::format(
      "SELECT DISTINCT sre.expression_hash FROM step_run_expressions sre "
      "JOIN step_runs sr ON sr.id = sre.run_id WHERE sr.consumption_scope_hash = ?1 "
      "AND sre.status IN ({})",
      sql_word_list(kTakenExpressionStatuses));
  auto stmt = db.prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto st = stmt->bind_all(consumption_scope_hash); !st) return tl::unexpected(st.error());
  return collect_texts(*stmt);
}

// A null tag is compared as empty text. The doubled backslash reaches the database as a single
// one, and it must be the character with which dataset_tag_like_pattern escapes the data set id.
Result<std::set<std::string>> load_existing_alpha_hashes(
    storage::Connection& db, std::string_view instrument_type, std::string_view region,
    std::string_view universe, std::int64_t delay, std::string_view neutralization,
    std::string_view dataset_id) {
  // Plain equalities, so that the settings index serves the lookup; the tag prefix is matched
  // with the data set id escaped and followed by the separator, so "pv1" does not take in
  // "pv13_...".
  auto stmt = db.prepare(
      "SELECT DISTINCT a.expression_hash FROM alphas a WHERE a.instrument_type = ?1 "
      "AND a.region = ?2 AND a.universe = ?3 AND a.delay = ?4 AND a.neutralization = ?5 "
      "AND COALESCE(a.tag, '') LIKE ?6 ESCAPE '\\'");
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto st = stmt->bind_all(instrument_type, region, universe, delay, neutralization,
                               dataset_tag_like_pattern(dataset_id));
      !st) {
    return tl::unexpected(st.error());
  }
  return collect_texts(*stmt);
}

// Hashes 16 seed bytes, the expression hash, one 0xFF byte and 8 sequence bytes; a 64-character
// hash gives 16 + 64 + 1 + 8 = 89 bytes. The numbers are written lowest byte first by shifting, so
// the key does not depend on the machine's byte order: seed 258 becomes 02 01 and fourteen zeros.
// 0xFF cannot occur in UTF-8 text, so it marks where the hash ends. Changing this layout changes
// the order that a given seed produces.
std::uint64_t run_candidate_sort_key(unsigned __int128 seed, const PoolExpression& candidate) {
  std::string bytes;
  bytes.reserve(16 + candidate.expression_hash.size() + 1 + 8);
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<char>((seed >> (8 * i)) & 0xFF));
  bytes += candidate.expression_hash;
  bytes.push_back(static_cast<char>(0xFF));
  const auto seq = static_cast<std::uint64_t>(candidate.sequence_no);
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((seq >> (8 * i)) & 0xFF));
  return common::sip_hash_13(bytes);
}

std::vector<PoolExpression> select_run_candidates(const std::vector<PoolExpression>& pool,
                                                  const std::set<std::string>& consumed,
                                                  const std::set<std::string>& existing,
                                                  std::int64_t max_run, unsigned __int128 seed) {
  std::vector<PoolExpression> kept;
  for (const auto& e : pool) {
    if (consumed.count(e.expression_hash) == 0 && existing.count(e.expression_hash) == 0) {
      kept.push_back(e);
    }
  }
  // None or one is returned as it is, ahead of the ordering and the limit below.
  if (kept.size() < 2) return kept;
  // Pairs each key with its index in `kept`, so a key is computed once and the sort moves small
  // pairs instead of whole expressions.
  std::vector<std::pair<std::uint64_t, std::size_t>> keys;
  keys.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    keys.emplace_back(run_candidate_sort_key(seed, kept[i]), i);
  }
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // The sign is tested before the cast, because -1 as an unsigned size would be huge and let
  // everything through. With 5 kept, a max_run of 3 gives 3, 10 gives 5 and -1 gives 0.
  const std::size_t limit =
      max_run < 0 ? 0 : std::min<std::size_t>(kept.size(), static_cast<std::size_t>(max_run));
  std::vector<PoolExpression> out;
  out.reserve(limit);
  for (std::size_t i = 0; i < limit; ++i) out.push_back(std::move(kept[keys[i].second]));
  return out;
}

// Nanoseconds since the clock's epoch. A time before the epoch gives 0, since casting a negative
// count to the unsigned type would wrap to a huge seed.
unsigned __int128 clock_seed(const common::Clock& clock) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now_utc().time_since_epoch())
          .count();
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

Result<RunStartResult> create_step_run(const storage::StoragePaths& paths, NewStepRun run,
                                       std::uint64_t max_concurrent, const common::Clock& clock,
                                       const RunLoader& load) {
  auto active = count_active_step_runs(paths);
  // An early refusal that needs no write lock; the count under the lock is the one that decides. A
  // limit of 3 refuses at three active runs, and a limit of 0 refuses every run.
  if (!active) return tl::unexpected(active.error());
  if (max_concurrent <= *active) return fail(limit_text(max_concurrent));

  const auto now_ns = static_cast<std::uint64_t>(clock_seed(clock));
  const std::string run_id = fmt::format("{}-{}", run.id_prefix, now_ns);

  {
    auto db = storage::open_workspace_database(paths);
    if (!db) return tl::unexpected(db.error());
    auto pool = load_pool(*db, run.scope_hash);
    if (!pool) return tl::unexpected(pool.error());
    auto sets = load_sets(*db, run);
    if (!sets) return tl::unexpected(sets.error());
    // Reading the whole pool and sorting it happens before the write lock is taken, which keeps
    // the locked part short.
    const auto first = select_run_candidates(*pool, sets->consumed, sets->existing, run.max_run,
                                             clock_seed(clock));
    if (first.empty()) return fail(no_new_expressions_message(run.step_name));

    auto tx = storage::Transaction::begin(*db, storage::TransactionKind::kImmediate);
    if (!tx) return tl::unexpected(tx.error());
    const std::string created_at = common::now_rfc3339(clock);

    // Under the write lock: the limit and the choice again, so that two creations (or a
    // creation and a restart) cannot both take the last slot or the same expressions.
    auto active_now = count_active_step_runs_on(*db);
    if (!active_now) return tl::unexpected(active_now.error());
    if (max_concurrent <= *active_now) return fail(limit_text(max_concurrent));
    auto sets_now = load_sets(*db, run);
    if (!sets_now) return tl::unexpected(sets_now.error());
    // Chooses from `first`, not from the pool, so the list can only shrink: if 4 were chosen and
    // another creation has since taken one, 3 are stored and no replacement is drawn. The clock is
    // read again for the seed, so the order may differ from that of `first`.
    const auto second = select_run_candidates(first, sets_now->consumed, sets_now->existing,
                                              run.max_run, clock_seed(clock));
    if (second.empty()) return fail(no_new_expressions_message(run.step_name));

    auto insert_run = db->prepare(
        "INSERT INTO step_runs (id, step_name, strategy_id, dataset_id, region, delay, universe, "
        "instrument_type, neutralization, scope_hash, consumption_scope_hash, n_jobs, max_run, "
        "status, current_stage, total_generated, total_scheduled, total_running, "
        "total_completed, total_invalid, total_submit_retry, total_qualified, total_unqualified, "
        "cursor, current_expression, current_expression_status, current_expression_updated_at, "
        "created_at, updated_at, finished_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11, ?12, ?13, ?14, ?15, ?16, ?17, 0, 0, 0, 0, 0, 0, 0, NULL, NULL, NULL, ?18, ?18, "
        "NULL)");
    if (!insert_run) return tl::unexpected(insert_run.error());
    // The order must follow the parameter numbers: the 17th value, the size of the second choice,
    // becomes total_scheduled, and the 18th fills both created_at and updated_at.
    if (auto st = insert_run->bind_all(
            run_id, run.step_name, run.strategy_id, run.dataset_id, run.region, run.delay,
            run.universe, run.instrument_type, run.neutralization, run.scope_hash,
            run.consumption_scope_hash, run.n_jobs, run.max_run, run.status, run.current_stage,
            run.total_generated, static_cast<std::int64_t>(second.size()), created_at);
        !st) {
      return tl::unexpected(st.error());
    }
    if (auto st = insert_run->run(); !st) return tl::unexpected(st.error());

    auto insert_expr = db->prepare(
        "INSERT INTO step_run_expressions (id, run_id, scope_hash, expression, expression_hash, "
        "decay, sequence_no, status, failure_reason, simulation_id, alpha_id, worker_slot, "
        "retry_count, last_error, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
        "?9, NULL, NULL, NULL, NULL, 0, NULL, ?8, ?8)");
    if (!insert_expr) return tl::unexpected(insert_expr.error());
    for (const auto& e : second) {
      // One prepared statement serves all rows, so it is reset before new values are bound.
      if (auto st = insert_expr->reset(); !st) return tl::unexpected(st.error());
      // The id is the run id, a colon and the sequence number padded to six digits: 42 gives
      // 000042, while 1234567 keeps its seven. Ids stay distinct within a run only if the pool's
      // sequence numbers do. The status is bound last because it is parameter 9, after the time.
      if (auto st = insert_expr->bind_all(fmt::format("{}:{:06}", run_id, e.sequence_no), run_id,
                                          run.scope_hash, e.expression, e.expression_hash, e.decay,
                                          e.sequence_no, created_at, expression_status::kPending);
          !st) {
        return tl::unexpected(st.error());
      }
      if (auto st = insert_expr->run(); !st) return tl::unexpected(st.error());
    }
    if (auto st = tx->commit(); !st) return tl::unexpected(st.error());
  }

  // An empty `load` falls back to load_step_run. This must follow the commit, since the loader
  // gets only the paths and the id, not the connection that wrote the rows.
  auto loaded = load ? load(paths, run_id) : load_step_run(paths, run_id);
  if (!loaded || !*loaded) {
    // The run is stored and counts as active, but no loop will drive it: give the slot back.
    (void)stop_step_run_records(paths, run_id, kInterruptedRunStage, stop_reason::kInternalError);
    // The load error is what the caller gets; the result of the stop is dropped so that it cannot
    // take its place.
    if (!loaded) return tl::unexpected(loaded.error());
    return fail("step run created but failed to load");
  }
  RunStartResult result;
  // "resumed" here says only that the expression pool was reused; the run itself is newly inserted
  // in both cases.
  result.mode = run.reused_expression_pool ? "resumed" : "fresh";
  result.reused_expression_pool = run.reused_expression_pool;
  result.task = std::move(**loaded);
  return result;
}

}  // namespace signalyard::app_service::stage_runner
