/*
 * Keeps a mutex-guarded map of alpha ids in submission, where an entry without a time blocks until
 * its POST ends and one with a time blocks until that time.
 */
#include "app_service/submission/alpha_submissions.h"

#include <utility>

namespace signalyard::app_service::alphas {

AlphaSubmissions::AlphaSubmissions(std::chrono::steady_clock::duration hold, Clock clock)
    : clock_(std::move(clock)), hold_(hold) {}

std::chrono::steady_clock::time_point AlphaSubmissions::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool AlphaSubmissions::try_begin(const std::string& alpha_id) {
  const auto at = now();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(alpha_id);
  // The end of the hold is exclusive: a hold ending at 100 s still refuses at 99 s and admits at
  // 100 s, and the assignment below then replaces the expired entry.
  if (it != entries_.end() && (!it->second || at < *it->second)) return false;
  entries_[alpha_id] = std::nullopt;
  return true;
}

void AlphaSubmissions::end_post(const std::string& alpha_id, bool accepted) {
  const auto at = now();
  std::lock_guard lock(mutex_);
  if (accepted) {
    entries_[alpha_id] = at + hold_;
  } else {
    entries_.erase(alpha_id);
  }
}

void AlphaSubmissions::end_poll(const std::string& alpha_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(alpha_id);
  if (it != entries_.end() && it->second) entries_.erase(it);
}

}  // namespace signalyard::app_service::alphas
