// The stage runner's own cost: 8 runs of 1250 expressions (10,000 simulations) against the
// fake platform in a process of its own, with every pause at zero. Prints the client's CPU
// time per simulation (target: at most 4 ms), and over its floor from the same run, the CPU of
// one committed one-row store write on a connection of its own
// ("figure runner.cpu_per_simulation_over_stage_write") and the slowest run's time over the
// fastest's (target: at most 2), and the write-ahead log's size, largest seen and at the end (it
// must stay bounded: checkpoints copy it back as it grows). Then the existing-alpha exclusion of
// run creation over 100,000 local alphas next to a plain indexed lookup on the same four
// settings (target: at most 2 times as slow).
//
//   taskset -c 0,1 ./build/release/bench/stage_runner/bench_stage_runner [fake_brain path]
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_service/stage_runner/executor.h"
#include "app_service/stage_runner/run_creator.h"
#include "app_service/stage_runner/run_registry.h"
#include "app_service/stage_runner/run_store.h"
#include "common/event_sink.h"
#include "common/expression_hash.h"
#include "common/log.h"
#include "storage/connection_pool.h"
#include "storage/database.h"
#include "support/bench_support.h"
#include "support/bench_workspace.h"
#include "support/piped_child.h"
#include "support/step_run_fixture.h"
#include "wqb/session/config.h"

extern char** environ;

namespace {
using signalyard::bench::BenchWorkspace;
using signalyard::bench::die;
using signalyard::bench::median_ms;
namespace runner = signalyard::app_service::stage_runner;
namespace storage = signalyard::storage;
namespace common = signalyard::common;
namespace session = signalyard::wqb::session;
using Clock = std::chrono::steady_clock;

const int kRuns = signalyard::bench::sized(8, 2);
const int kExpressions = signalyard::bench::sized(1250, 5);

template <class T>
T must(common::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().full_text());
  return std::move(*r);
}
void must(common::Status s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().full_text());
}

class NullEvents final : public common::EventSink {
 public:
  void emit(std::string_view, const common::EventPayload&) override {}
};

struct Fake {
  pid_t pid = -1;
  int to = -1;
  nlohmann::json hello;
};

Fake start_fake(const std::string& path) {
  const auto child = signalyard::testing::spawn_piped_child(path, environ);
  if (child.pid < 0) die("spawn");
  Fake fake;
  fake.pid = child.pid;
  fake.to = child.to;
  std::string line;
  char c;
  while (read(child.from, &c, 1) == 1 && c != '\n') line += c;
  fake.hello = nlohmann::json::parse(line, nullptr, false);
  if (!fake.hello.is_object()) die("the fake did not start");
  return fake;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void bench_exclusion(const storage::StoragePaths& paths) {
  auto db = must(storage::open_workspace_database(paths), "open");
  must(db.execute("BEGIN"), "begin");
  auto insert = must(db.prepare("INSERT INTO alphas (alpha_id, instrument_type, region, universe, "
                                "delay, neutralization, expression, expression_hash, tag, "
                                "last_synced_at) VALUES (?1, 'EQUITY', ?2, ?3, 1, ?4, ?5, ?6, ?7, "
                                "'t')"),
                     "prepare");
  const char* regions[] = {"USA", "CHN", "EUR", "ASI"};
  const char* universes[] = {"TOP3000", "TOP1000", "TOP500"};
  const char* neutralizations[] = {"SUBINDUSTRY", "INDUSTRY", "MARKET"};
  const char* datasets[] = {"pv1", "pv13", "analyst4", "fundamental6", "news12"};
  for (int i = 0; i < signalyard::bench::sized(100000, 1000); ++i) {
    const std::string expression = "rank(f" + std::to_string(i) + ")";
    const std::string tag = std::string(datasets[i % 5]) + "_" + regions[i % 4] + "_step1";
    // Appended, not `"X" + std::to_string(i)`: GCC 12 at -O3 takes that for an overlapping copy
    // (-Wrestrict).
    std::string alpha_id = "X";
    alpha_id += std::to_string(i);
    must(insert.reset(), "reset");
    must(insert.bind_all(alpha_id, regions[i % 4], universes[i % 3], neutralizations[(i / 3) % 3],
                         expression, common::compute_expression_hash(expression), tag),
         "bind");
    must(insert.run(), "insert");
  }
  must(db.execute("COMMIT"), "commit");
  must(db.execute("ANALYZE"), "analyze");
  std::size_t found = 0;
  const double exclusion = median_ms(31, [&] {
    found = must(runner::load_existing_alpha_hashes(db, "EQUITY", "USA", "TOP3000", 1,
                                                    "SUBINDUSTRY", "pv1"),
                 "exclusion")
                .size();
  });
  std::size_t plain_found = 0;
  const double plain = median_ms(31, [&] {
    auto stmt = must(db.prepare("SELECT DISTINCT expression_hash FROM alphas WHERE region = ?1 "
                                "AND universe = ?2 AND delay = ?3 AND neutralization = ?4"),
                     "prepare");
    must(stmt.bind_all("USA", "TOP3000", 1, "SUBINDUSTRY"), "bind");
    plain_found = 0;
    while (must(stmt.step(), "step")) ++plain_found;
  });
  std::printf(
      "exclusion over 100000 alphas: %.3f ms (%zu hashes); plain indexed lookup: %.3f ms "
      "(%zu hashes); ratio %.2f (target <= 2)\n",
      exclusion, found, plain, plain_found, exclusion / plain);
}

}  // namespace

int main(int argc, char** argv) {
  std::string fake_path;
#ifdef SY_FAKE_BRAIN_PATH
  fake_path = SY_FAKE_BRAIN_PATH;
#endif
  const bool ops_only = argc > 1 && std::string(argv[1]) == "--ops";
  if (argc > 1 && !ops_only) fake_path = argv[1];
  if (fake_path.empty()) die("usage: bench_stage_runner <fake_brain path>");

  const BenchWorkspace ws("runner", "UA00001");
  const auto& paths = ws.paths;
  if (auto logging = common::init_logging(ws.dir / "logs", {.to_stdout = false}); !logging) {
    die("logging");
  }
  Fake fake = start_fake(fake_path);

  must(paths.active_workspace->lock(), "slot").replace({"UA00001", ws.db_path});

  session::BrainClientContext context{
      session::make_brain_api_config(fake.hello["baseUrl"].get<std::string>(),
                                     "https://web.example.test"),
      std::make_shared<session::BrainSessionManager>()};
  context.session_manager->state.credentials = session::BrainCredentials{
      fake.hello["username"].get<std::string>(), fake.hello["password"].get<std::string>()};
  must(session::authorized_brain_session(context), "login");

  std::vector<std::string> run_ids;
  {
    auto db = must(storage::open_workspace_database(paths), "open");
    for (int r = 0; r < kRuns; ++r) {
      std::vector<std::string> pool;
      for (int i = 1; i <= kExpressions; ++i) {
        pool.push_back("ts_rank(x" + std::to_string(r) + ", " + std::to_string(i) + ")");
      }
      must(signalyard::testing::insert_pool_expressions(db, "bench" + std::to_string(r), pool),
           "pool");
    }
  }
  for (int r = 0; r < kRuns; ++r) {
    const auto run =
        signalyard::testing::standard_step_run("bench" + std::to_string(r), kExpressions);
    run_ids.push_back(must(runner::create_step_run(paths, run, kRuns), "create").task.id);
  }

  auto finish = [&] {
    close(fake.to);
    int status = 0;
    waitpid(fake.pid, &status, 0);
  };
  if (ops_only) {
    {
      auto keeper = must(storage::open_workspace_database(paths), "keeper");
      double before = cpu_seconds();
      for (int i = 0; i < 3000; ++i) {
        must(runner::update_step_run_stage(paths, run_ids[0], "x"), "s");
      }
      std::printf("stage write %.3f ms CPU\n", (cpu_seconds() - before) * 1000.0 / 3000);
    }
    finish();
    return 0;
  }
  NullEvents events;
  runner::RunnerServices services;
  services.events = &events;
  services.rate_limit = std::make_shared<runner::SimulationRateLimitHolder>();
  auto& t = services.settings.timing;
  t.pass_pause = t.poll_interval = t.outage_first_wait = t.alpha_fetch_pause = t.alpha_patch_pause =
      std::chrono::milliseconds(0);

  // The program derives an existing workspace's key when it activates it, and the runs key
  // their connections with that. This file was created with the pass phrase, so derive it here,
  // before the clock starts; otherwise each loop that opens a connection meanwhile derives it
  // inside the measured time (eight PBKDF2 runs, about 1 s of CPU).
  storage::empty_connection_pool();
  (void)must(storage::open_workspace_database(paths), "open");

  runner::RunRegistry registry;
  const double cpu_before = cpu_seconds();
  const auto started = Clock::now();
  for (const auto& id : run_ids) {
    must(runner::start_run_loop(registry, services, id, paths, context, "step1:runs-updated"),
         "start");
  }
  const std::string wal_path = ws.db_path.string() + "-wal";
  const auto wal_bytes = [&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(wal_path, ec);
    return ec ? 0.0 : static_cast<double>(size);
  };
  double wal_peak = 0;
  auto wal_sampled = started;
  std::map<std::string, double> seconds;
  while (seconds.size() < run_ids.size()) {
    // Waits on the registry rather than polling it: this thread's CPU counts in the figure.
    // The run waited on is timed when it ends; another one at most 100 ms late.
    for (const auto& id : run_ids) {
      if (seconds.count(id) == 0) {
        (void)registry.wait_until_ended(id, std::chrono::milliseconds(100));
        break;
      }
    }
    for (const auto& id : run_ids) {
      if (seconds.count(id) == 0 && !registry.is_live(id)) {
        seconds[id] = std::chrono::duration<double>(Clock::now() - started).count();
      }
    }
    if (Clock::now() - wal_sampled >= std::chrono::milliseconds(100)) {
      wal_peak = std::max(wal_peak, wal_bytes());
      wal_sampled = Clock::now();
    }
  }
  const double cpu = cpu_seconds() - cpu_before;
  wal_peak = std::max(wal_peak, wal_bytes());
  double slowest = 0, fastest = 1e9;
  for (const auto& [id, s] : seconds) {
    slowest = std::max(slowest, s);
    fastest = std::min(fastest, s);
  }
  const int simulations = kRuns * kExpressions;
  std::printf(
      "%d runs x %d expressions: %.2f s wall; client CPU %.2f ms per simulation "
      "(target <= 4); slowest run %.2f s, fastest %.2f s, ratio %.2f (target <= 2)\n",
      kRuns, kExpressions, slowest, cpu * 1000.0 / simulations, slowest, fastest,
      slowest / fastest);
  std::printf("write-ahead log after %d simulations: largest seen %.2f MB, at the end %.2f MB\n",
              simulations, wal_peak / 1e6, wal_bytes() / 1e6);
  double write_ms = 0;
  {
    // What one store operation costs the client (each opens its own connection): a one-row
    // commit is the floor of the figure, since a simulation's cost is mostly such writes and
    // their page encryption, which moves with the machine's crypto speed.
    const std::string& id = run_ids.front();
    double before = cpu_seconds();
    for (int i = 0; i < 300; ++i) must(runner::read_step_run_status(paths, id), "status");
    const double read_ms = (cpu_seconds() - before) * 1000.0 / 300;
    before = cpu_seconds();
    for (int i = 0; i < 300; ++i) must(runner::update_step_run_stage(paths, id, "x"), "stage");
    write_ms = (cpu_seconds() - before) * 1000.0 / 300;
    std::printf("one status read %.3f ms CPU, one stage write %.3f ms CPU\n", read_ms, write_ms);
  }
  std::printf("figure runner.cpu_ms_per_simulation %.3f\n", cpu * 1000.0 / simulations);
  std::printf("figure runner.slowest_over_fastest %.3f\n", slowest / fastest);
  std::printf("figure runner.cpu_per_simulation_over_stage_write %.3f\n",
              cpu * 1000.0 / simulations / write_ms);
  {
    auto db = must(storage::open_workspace_database(paths), "open");
    auto stmt = must(db.prepare("SELECT COUNT(*) FROM step_run_expressions WHERE status = "
                                "'completed'"),
                     "count");
    must(stmt.step(), "count");
    std::printf("completed expressions: %lld of %d\n",
                static_cast<long long>(must(stmt.int64(0), "count")), simulations);
  }
  finish();

  bench_exclusion(paths);
  return 0;
}
