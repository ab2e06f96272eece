/*
 * Times expression hashing, lossy UTF-8 conversion, and JSON reading and writing with Google
 * Benchmark. The JSON cases both start from entries_text, whose keys json_record maps onto Entry;
 * the write case first parses that text to get its records. Inputs are built ahead of the timed
 * loops, so only the call under test is measured.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/expression_hash.h"
#include "common/json/reader.h"
#include "common/json/record.h"
#include "common/json/writer.h"
#include "common/unicode.h"

namespace {

namespace json = signalyard::common::json;

struct Entry {
  std::string id;
  std::optional<std::string> name;
  std::int64_t count = 0;
  double sharpe = 0;
  std::vector<std::string> tags;
};
inline auto json_record(json::Tag<Entry>) {
  return json::record<Entry>("Entry", json::field("id", &Entry::id),
                             json::field("name", &Entry::name), json::field("count", &Entry::count),
                             json::field("sharpe", &Entry::sharpe),
                             json::field("tags", &Entry::tags));
}

std::string entries_text(int n) {
  std::string text = "[";
  for (int i = 0; i < n; ++i) {
    // No comma before the first element, so n = 0 yields "[]", still valid JSON.
    if (i) text += ',';
    // "extra" has no field in json_record, so the reader also has to deal with a nested value that
    // Entry does not hold.
    text += R"({"id":"A)" + std::to_string(i) + R"(","name":"anl4_totassets_mean_USA","count":)" +
            std::to_string(i * 7) +
            R"(,"sharpe":1.2345,"extra":{"ignored":[1,2,3]},"tags":["analyst4_USA_step1"]})";
  }
  return text + "]";
}

void BM_ExpressionHash(benchmark::State& state) {
  const std::string expression =
      "trade_when(ts_rank(ts_delta(close, 5), 20) > 0.5, group_rank(ts_mean(volume, 20), "
      "industry), abs(returns) > 0.1)";
  for (auto _ : state)
    benchmark::DoNotOptimize(signalyard::common::compute_expression_hash(expression));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(expression.size()));
}
BENCHMARK(BM_ExpressionHash);

void BM_LossyUtf8(benchmark::State& state) {
  std::string body;
  // Every 97th piece (43 of 4096) is the first two bytes of a three-byte sequence, cut short by
  // the "a" that follows, so the input mixes malformed UTF-8 with valid ASCII and Chinese text.
  for (int i = 0; i < 4096; ++i) body += i % 97 == 0 ? "\xE4\xB8" : "alpha 数据 ";
  for (auto _ : state) benchmark::DoNotOptimize(signalyard::common::to_lossy_utf8(body));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_LossyUtf8);

void BM_ReadRecordsFromText(benchmark::State& state) {
  const std::string text = entries_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::read_text<std::vector<Entry>>(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadRecordsFromText)->Arg(100)->Arg(1000);

void BM_WriteRecords(benchmark::State& state) {
  auto entries = json::read_text<std::vector<Entry>>(entries_text(1000));
  // Must return before the loop, which dereferences entries.
  if (!entries) {
    state.SkipWithError(entries.error().message().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(json::write(*entries));
}
BENCHMARK(BM_WriteRecords);

}  // namespace

BENCHMARK_MAIN();
