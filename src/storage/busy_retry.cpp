/*
 * Logs tries 1 to 3, then 10, 20 and so on, so a long lock doesn't flood the log.
 */
#include "storage/busy_retry.h"

#include "common/log.h"

namespace signalyard::storage {

void BusyRetry::note_busy_retry(int tries, const common::Error& error) {
  static const auto log = common::logger("signalyard_lib::storage::busy_retry");
  if (tries <= 3 || tries % 10 == 0) {
    log->warn("[db] the database stayed locked (try {}), trying again: {}", tries,
              error.full_text());
  }
}

}  // namespace signalyard::storage
