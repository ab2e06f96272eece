#include "app_service/step1/expression_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "app_service/step1/default_generator.h"
#include "common/log.h"
#include "storage/database.h"
#include "storage/row_table.h"

namespace signalyard::app_service::step1 {
namespace {

namespace client = wqb::client;
using storage::StoragePaths;

const std::shared_ptr<spdlog::logger>& pool_log() {
  static const auto log = common::logger("signalyard_lib::app_service::step1::expression_pool");
  return log;
}

constexpr const char* kEmptyPoolText =
    "表达式池存在性检查命中，但读取结果为空，请检查本地 expressions 表";
constexpr const char* kNoFieldText = "当前查询条件下未获取到任何数据字段，无法生成 step1 表达式";
constexpr const char* kFetchPhase = "正在请求数据字段";

// The stored marker, or none when the row is missing.
common::Result<std::optional<std::string>> read_marker(storage::Connection& db) {
  auto stmt = db.prepare("SELECT value FROM app_meta WHERE key = ?1");
  if (!stmt) return tl::unexpected(stmt.error());
  if (auto st = stmt->bind_all(kGeneratorVersionKey); !st) return tl::unexpected(st.error());
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  auto value = stmt->text(0);
  if (!value) return tl::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

struct Chunk {
  std::int64_t count = 0;
  std::optional<std::int64_t> last;
};
const storage::RowTable<Chunk> kChunkColumns{{"COUNT(1)", &Chunk::count},
                                             {"MAX(rowid)", &Chunk::last}};
// The next `limit` stage-1 rows after rowid `after`, in rowid order: how many and the last one
// (none when there are none).
const std::string kNextChunkSql = "SELECT " + kChunkColumns.select_list() +
                                  " FROM (SELECT rowid FROM expressions WHERE strategy_id = ?1 "
                                  "AND rowid > ?2 ORDER BY rowid LIMIT ?3)";
constexpr const char* kDeleteChunkSql =
    "DELETE FROM expressions WHERE strategy_id = ?1 AND rowid > ?2 AND rowid <= ?3";
constexpr const char* kDeleteRestSql = "DELETE FROM expressions WHERE strategy_id = ?1";

// The pause after each chunk: a writer waiting for the lock retries every few milliseconds
// (storage's busy handler), and without a pause the next chunk took the lock again first every
// time, so that the waiter waited for the whole deletion after all.
constexpr auto kChunkPause = std::chrono::milliseconds(10);

// Deletes the stage-1 pools and writes the marker, in transactions of at most `chunk_rows`
// deleted rows each, so that other writers never wait long for the lock. The marker is written
// only in the last one, with the rest of the rows: until then every build finds the old marker
// and deletes on too (no build reuses or writes a stage-1 pool meanwhile), and a crash in
// between leaves the old marker, so that the next build deletes the rest.
common::Result<std::uint64_t> renew_generator_version(storage::Connection& db,
                                                      std::uint64_t chunk_rows) {
  if (auto st = use_pool_write_cache(db); !st) return tl::unexpected(st.error());
  std::uint64_t deleted = 0;
  std::int64_t after = 0;
  bool renewed = false;
  while (true) {
    auto transaction = storage::Transaction::begin(db, storage::TransactionKind::kImmediate);
    if (!transaction) return tl::unexpected(transaction.error());
    // Another build may have renewed the marker while this one waited for the write lock.
    auto marker = read_marker(db);
    if (!marker) return tl::unexpected(marker.error());
    if (*marker == kGeneratorVersion) break;

    std::int64_t count = 0;
    std::int64_t last = after;
    {
      auto next = db.prepare(kNextChunkSql);
      if (!next) return tl::unexpected(next.error());
      if (auto st = next->bind_all(kStep1DefaultStrategyId, after, chunk_rows); !st) {
        return tl::unexpected(st.error());
      }
      if (auto row = next->step(); !row) return tl::unexpected(row.error());
      auto chunk = kChunkColumns.read(*next);
      if (!chunk) return tl::unexpected(chunk.error());
      count = chunk->count;
      last = chunk->last.value_or(after);
    }
    if (count > 0 && static_cast<std::uint64_t>(count) == chunk_rows) {
      auto remove = db.prepare(kDeleteChunkSql);
      if (!remove) return tl::unexpected(remove.error());
      if (auto st = remove->bind_all(kStep1DefaultStrategyId, after, last); !st) {
        return tl::unexpected(st.error());
      }
      if (auto st = remove->run(); !st) return tl::unexpected(st.error());
      if (auto st = transaction->commit(); !st) return tl::unexpected(st.error());
      deleted += static_cast<std::uint64_t>(db.changes());
      after = last;
      std::this_thread::sleep_for(kChunkPause);
      continue;
    }

    // The last chunk, by the whole statement: it also takes any row numbered below `after`.
    auto remove = db.prepare(kDeleteRestSql);
    if (!remove) return tl::unexpected(remove.error());
    if (auto st = remove->bind_all(kStep1DefaultStrategyId); !st) {
      return tl::unexpected(st.error());
    }
    if (auto st = remove->run(); !st) return tl::unexpected(st.error());
    const auto rest = static_cast<std::uint64_t>(db.changes());
    auto upsert = db.prepare(
        "INSERT INTO app_meta(key, value) VALUES(?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!upsert) return tl::unexpected(upsert.error());
    if (auto st = upsert->bind_all(kGeneratorVersionKey, kGeneratorVersion); !st) {
      return tl::unexpected(st.error());
    }
    if (auto st = upsert->run(); !st) return tl::unexpected(st.error());
    if (auto st = transaction->commit(); !st) return tl::unexpected(st.error());
    deleted += rest;
    renewed = true;
    break;
  }
  if (renewed || deleted > 0) {
    pool_log()->info("[step1] 检测到表达式生成插件版本变化，已清理当前数据集旧池 {} 条", deleted);
  }
  return deleted;
}

client::DataFieldSelection selection_of(const Step1FlowRequest& request) {
  return client::DataFieldSelection{request.instrument_type, request.region,     request.delay,
                                    request.universe,        request.dataset_id, request.search};
}

Step1SimulationTemplate simulation_template_of(const Step1FlowRequest& request) {
  return Step1SimulationTemplate{request.instrument_type, request.region,         request.universe,
                                 request.delay,           request.neutralization, request.decay};
}

PoolProgressPayload fetch_progress(std::string detail, std::uint64_t current,
                                   std::optional<std::uint64_t> total) {
  PoolProgressPayload p;
  p.phase = kFetchPhase;
  p.detail = std::move(detail);
  p.current = current;
  p.total = total;
  p.reused_expression_pool = false;
  return p;
}

}  // namespace

Step1PoolContext new_step1_pool_context(wqb::session::BrainClientContext client,
                                        const StoragePaths& storage) {
  return Step1PoolContext{std::move(client), storage};
}

common::Result<std::uint64_t> ensure_step1_generator_version(const StoragePaths& storage,
                                                             std::uint64_t chunk_rows) {
  {
    auto db = storage::open_workspace_database(storage);
    if (!db) return tl::unexpected(db.error());
    auto marker = read_marker(*db);
    if (!marker) return tl::unexpected(marker.error());
    if (*marker == kGeneratorVersion) return std::uint64_t{0};
  }
  auto db = storage::open_workspace_database(storage);
  if (!db) return tl::unexpected(db.error());
  return renew_generator_version(*db, std::max<std::uint64_t>(chunk_rows, 1));
}

common::Result<PreparedStep1Pool> build_step1_expression_pool(
    const Step1PoolContext& context, const Step1FlowRequest& request,
    const std::optional<PoolProgressReporter>& progress, const Step1BuildOptions& options) {
  // An unknown strategy is refused before anything else, so that it is never served from a
  // stored pool and no clean-up runs on its behalf.
  auto generator = resolve_step1_generator(request.strategy_id);
  if (!generator) return tl::unexpected(std::move(generator.error()));

  if (auto st = ensure_step1_generator_version(context.storage); !st) {
    return tl::unexpected(std::move(st.error()));
  }

  PreparedStep1Pool result;
  const std::string pool_key = client::normalize_dataset_id(request.dataset_id);
  result.run_scope = RunScope{request.strategy_id,    pool_key,         request.region,
                              request.delay,          request.universe, request.instrument_type,
                              request.neutralization, pool_key};
  result.data_field_query = client::build_data_field_query(selection_of(request), 0);
  result.simulation_template = simulation_template_of(request);

  auto stored = count_pool_expressions(context.storage, pool_key);
  if (!stored) return tl::unexpected(std::move(stored.error()));

  if (*stored) {
    PoolProgressPayload reuse;
    reuse.phase = "已复用本地表达式池";
    reuse.detail = "当前数据集已有可复用表达式池，正在直接读取";
    reuse.reused_expression_pool = true;
    emit_pool_progress(progress, reuse);

    auto rows = load_expression_pool(context.storage, pool_key);
    if (!rows) return tl::unexpected(std::move(rows.error()));
    if (rows->empty()) return common::fail(kEmptyPoolText);
    result.runnable_expressions = runnable_from_pool(std::move(*rows));
    result.total_expression_count = result.runnable_expressions.size();
    result.reused_expression_pool = true;
    return result;
  }

  emit_pool_progress(progress, fetch_progress("正在从平台拉取当前数据集字段池", 0, std::nullopt));
  const client::DataFieldPageObserver on_page = [&](std::uint64_t collected, std::uint64_t total) {
    emit_pool_progress(progress,
                       fetch_progress(fmt::format("已获取 {} / {} 个数据字段", collected, total),
                                      collected, total));
  };
  auto fields = options.fetch_fields
                    ? options.fetch_fields(selection_of(request), on_page)
                    : client::fetch_data_fields(context.client, selection_of(request), on_page,
                                                {options.stop, options.sleep});
  if (!fields) return common::fail("获取 step1 字段池失败: " + fields.error().message());
  if (fields->empty()) return common::fail(kNoFieldText);

  Step1GeneratorInput input;
  input.fields.reserve(fields->size());
  for (const auto& field : *fields) input.fields.push_back({field.id, field.type});
  input.config = request.step1_config;
  const std::uint64_t field_count = input.fields.size();
  fields->clear();
  fields->shrink_to_fit();

  PoolProgressPayload generating;
  generating.phase = "正在生成表达式";
  generating.detail = fmt::format("字段准备完成，共 {} 个，正在套用 step1 模板", field_count);
  generating.current = field_count;
  generating.total = field_count;
  generating.reused_expression_pool = false;
  emit_pool_progress(progress, generating);

  auto output = (*generator)->generate(input);
  if (!output) return tl::unexpected(std::move(output.error()));

  // Every expression of the pool takes the request's decay.
  std::vector<ExpressionDecay> pairs;
  pairs.reserve(output->expressions.size());
  for (auto& expression : output->expressions) {
    pairs.push_back(ExpressionDecay{std::move(expression), request.decay});
  }
  NumberedPool numbered = number_pool(std::move(pairs));
  const std::vector<ExpressionPoolRow>& rows = numbered.rows;
  result.runnable_expressions = std::move(numbered.runnable);

  const std::uint64_t m = output->expression_count;
  PoolProgressPayload writing;
  writing.phase = "正在写入表达式池";
  writing.detail = fmt::format("已生成 {} 条表达式，正在写入本地表达式池", m);
  writing.current = m;
  writing.total = m;
  writing.total_expression_count = m;
  writing.selected_expression_count = std::min<std::uint64_t>(rows.size(), request.max_run);
  writing.reused_expression_pool = false;
  emit_pool_progress(progress, writing);

  if (auto st =
          replace_expression_pool(context.storage, pool_key, request.strategy_id, pool_key, rows);
      !st) {
    return tl::unexpected(std::move(st.error()));
  }

  result.total_field_count = field_count;
  result.matrix_field_count = output->matrix_field_count;
  result.vector_field_count = output->vector_field_count;
  result.total_expression_count = m;
  result.reused_expression_pool = false;
  return result;
}

}  // namespace signalyard::app_service::step1
