// How a unit of database work that met a lock is tried again: the one retry policy of every
// workspace writer (run loops, the sync, the check, commands).
//
// Every connection waits up to kBusyTimeoutMs for another connection's write lock, then fails
// with an error of kind kBusy (sqlite.cpp). Another process may hold the lock for longer (a
// backup, the sqlcipher shell, a second instance), and so may one of our own long writes. A
// unit of work (one transaction, or one write outside a transaction) that fails busy has
// written nothing, so it is run again as a whole; a transaction that failed with
// SQLITE_BUSY_SNAPSHOT needs exactly that, a new transaction.
//
//   const storage::BusyRetry retry{.stop = stop};                     // until stop is requested
//   auto written = retry.run([&] { return write_page(paths, rows); });
//
//   auto listed = storage::BusyRetry::for_command().run([&] { ... });  // bounded, for the page
//
// The unit must be safe to run again after a busy failure: it begins its own transaction (or
// is one statement), and what it changes outside the database it puts back when it fails
// (update_expression_and_progress_if restores the run's counters).
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <type_traits>

#include "common/error.h"
#include "common/task_runtime.h"

namespace signalyard::storage {

// The text a command answers with when the database stayed busy past its wait.
inline constexpr const char* kDatabaseBusyText = "数据库正忙，请稍后重试";

struct BusyRetry {
  // No further try once stop is requested (the last busy error is returned then).
  std::stop_token stop = {};
  // Between two tries; each try itself waits up to the busy time-out for the lock.
  std::chrono::milliseconds pause{200};
  // No new try is started once this much time has passed since the first began; none: tries
  // go on until stop is requested.
  std::optional<std::chrono::milliseconds> give_up_after = std::nullopt;

  // A command the page waits for: about three tries (some 15 seconds with the busy time-out)
  // before it answers kDatabaseBusyText.
  static BusyRetry for_command(std::stop_token stop = {}) {
    return BusyRetry{.stop = std::move(stop), .give_up_after = std::chrono::seconds(10)};
  }

  // Runs `unit` (returning a common::Result or common::Status) until it succeeds, fails with
  // another kind than kBusy, or the policy gives up; the last outcome.
  template <class F>
  std::invoke_result_t<F&> run(F&& unit) const {
    const auto start = std::chrono::steady_clock::now();
    for (int tries = 1;; ++tries) {
      auto outcome = unit();
      if (outcome || !outcome.error().is(common::ErrorKind::kBusy)) return outcome;
      if (stop.stop_requested()) return outcome;
      if (give_up_after && std::chrono::steady_clock::now() - start >= *give_up_after) {
        return outcome;
      }
      note_busy_retry(tries, outcome.error());
      if (!common::sleep_for(stop, pause)) return outcome;
    }
  }

 private:
  // A log line for each retry (the first few, then every tenth).
  static void note_busy_retry(int tries, const common::Error& error);
};

}  // namespace signalyard::storage
