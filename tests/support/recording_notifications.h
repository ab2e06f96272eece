// A notification sink that keeps every notification it is given, for tests of the producers
// (run loop, alpha sync, workspace recovery, qualified-alpha check). Producers call it from their
// own threads; the readers return copies taken under the lock.
#pragma once

#include <mutex>
#include <vector>

#include "notifications/notification_sink.h"

namespace signalyard::testing {

// Sorts notifications by kind: each override appends a copy to the list for its kind, and a
// matching reader returns that list. Order is kept within a kind but not between kinds, so a
// completed task followed by a failed one looks the same as the reverse. Entries are never
// removed, so a test that needs empty lists takes a new object.
class RecordingNotifications final : public notifications::NotificationSink {
 public:
  void qualified_found(const notifications::QualifiedFoundNotification& n) override {
    std::lock_guard lock(mutex_);
    qualified_.push_back(n);
  }
  void task_completed(const notifications::TaskCompletedNotification& n) override {
    std::lock_guard lock(mutex_);
    completed_.push_back(n);
  }
  void task_failed(const notifications::TaskFailedNotification& n) override {
    std::lock_guard lock(mutex_);
    failed_.push_back(n);
  }
  void alpha_sync_completed(const notifications::AlphaSyncCompletedNotification& n) override {
    std::lock_guard lock(mutex_);
    sync_completed_.push_back(n);
  }

  void qualified_check_completed(
      const notifications::QualifiedCheckCompletedNotification& n) override {
    std::lock_guard lock(mutex_);
    check_completed_.push_back(n);
  }

  // Returned by value because a reference would outlive the lock, and a producer's next push_back
  // could reallocate the vector during the read.
  std::vector<notifications::QualifiedFoundNotification> qualified() const {
    std::lock_guard lock(mutex_);
    return qualified_;
  }
  std::vector<notifications::TaskCompletedNotification> completed() const {
    std::lock_guard lock(mutex_);
    return completed_;
  }
  std::vector<notifications::TaskFailedNotification> failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  std::vector<notifications::AlphaSyncCompletedNotification> sync_completed() const {
    std::lock_guard lock(mutex_);
    return sync_completed_;
  }
  std::vector<notifications::QualifiedCheckCompletedNotification> check_completed() const {
    std::lock_guard lock(mutex_);
    return check_completed_;
  }

 private:
  // Mutable because the const readers lock it too. Each reader locks for its own list, so two
  // calls in a row are not one snapshot: a producer may add between them.
  mutable std::mutex mutex_;
  std::vector<notifications::QualifiedFoundNotification> qualified_;
  std::vector<notifications::TaskCompletedNotification> completed_;
  std::vector<notifications::TaskFailedNotification> failed_;
  std::vector<notifications::AlphaSyncCompletedNotification> sync_completed_;
  std::vector<notifications::QualifiedCheckCompletedNotification> check_completed_;
};

}  // namespace signalyard::testing
