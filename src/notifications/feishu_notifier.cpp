/*
 * Passes events from producer threads to one sender task through a bounded queue in a State that
 * both sides co-own. start() creates the State and spawns run_sender(), dispatch() appends under
 * the mutex, and the sender pops from the front and hands the event to deliver(), which posts the
 * card. One condition variable carries the wake-ups for new work, closing and going idle. Once
 * closed is set it stays set, and dispatch() then discards events without a log line.
 */
#include "notifications/feishu_notifier.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "common/log.h"
#include "notifications/feishu_config.h"

namespace signalyard::notifications {
namespace {

const std::shared_ptr<spdlog::logger>& feishu_log() {
  static const auto log = common::logger("signalyard_lib::notifications::feishu");
  return log;
}

}  // namespace

struct FeishuNotifier::State {
  State(storage::StoragePaths p, Options o) : paths(std::move(p)), options(std::move(o)) {}

  const storage::StoragePaths paths;
  const Options options;

  mutable std::mutex mutex;
  // The _any variant is needed because only it has a wait() that takes a stop token.
  mutable std::condition_variable_any changed;
  std::deque<FeishuNotificationEvent> queue;  // GUARDED_BY(mutex)
  bool in_hand = false;                       // GUARDED_BY(mutex): an event is being delivered
  bool closed = false;                        // GUARDED_BY(mutex): no sender takes events
};

namespace {

// One event: settings, gate, card, send. Every failure ends here with a log line at most.
void deliver(const storage::StoragePaths& paths, const FeishuSendOptions& send_options,
             const FeishuNotificationEvent& event, std::stop_token stop) {
  const auto kind = feishu_event_kind(event);
  auto config = load_feishu_notification_config(paths);
  if (!config) {
    // The reader's message may quote stored text, so it stays out of the log.
    feishu_log()->warn("[feishu] {} notification not sent: the stored settings cannot be read",
                       kind);
    return;
  }
  if (!has_delivery_target(*config) || !feishu_event_enabled(config->event_settings, event)) {
    return;
  }
  // The caller's options are const and serve every delivery, so the stop token goes into a copy
  // made for this event.
  FeishuSendOptions options = send_options;
  options.stop = std::move(stop);
  auto sent =
      send_feishu_card(config->webhook_url, config->secret, build_feishu_card(event), options);
  if (!sent)
    feishu_log()->warn("[feishu] {} notification failed: {}", kind, sent.error().full_text());
}

}  // namespace

std::shared_ptr<FeishuNotifier> FeishuNotifier::start(common::TaskRuntime& runtime,
                                                      storage::StoragePaths paths,
                                                      Options options) {
  auto state = std::make_shared<State>(std::move(paths), std::move(options));
  // The task captures its own shared_ptr, so the State outlives the notifier if that is destroyed
  // during a delivery.
  const bool started = runtime.spawn("feishu notifications", [state](std::stop_token stop) {
    run_sender(state, std::move(stop));
  });
  // With no sender nothing would drain the queue, so closing it makes dispatch() turn events away
  // instead of storing them.
  if (!started) {
    std::lock_guard lock(state->mutex);
    state->closed = true;
    feishu_log()->warn("[feishu] the notification sender could not start; notifications are off");
  }
  return std::shared_ptr<FeishuNotifier>(new FeishuNotifier(std::move(state)));
}

FeishuNotifier::~FeishuNotifier() {
  {
    // The flag is set under the mutex so that the sender can't miss it between testing its
    // condition and going to sleep. The destructor doesn't wait for the sender to end.
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_all();
}

void FeishuNotifier::dispatch(FeishuNotificationEvent event) {
  const auto kind = feishu_event_kind(event);
  std::size_t queued = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    // This is the size before the push: with capacity 64, an event that finds 63 waiting is queued
    // and one that finds 64 is dropped. The event in hand has left the queue and doesn't count.
    queued = state_->queue.size();
    if (queued < state_->options.capacity) state_->queue.push_back(std::move(event));
  }
  if (queued >= state_->options.capacity) {
    feishu_log()->warn("[feishu] {} notifications are waiting; a {} notification was dropped",
                       queued, kind);
    return;
  }
  // wait_until_idle() sleeps on the same condition variable, so notify_one() could wake that
  // waiter and leave the sender asleep.
  state_->changed.notify_all();
}

void FeishuNotifier::run_sender(const std::shared_ptr<State>& state, std::stop_token stop) {
  State& s = *state;
  for (;;) {
    FeishuNotificationEvent event;
    {
      std::unique_lock lock(s.mutex);
      // Clearing the flag at the top of the loop covers a delivery that returned as well as one
      // that threw.
      s.in_hand = false;
      s.changed.notify_all();
      s.changed.wait(lock, stop, [&] { return !s.queue.empty() || s.closed; });
      // The wait also ends on a stop request with an empty queue, so this test must come before
      // front(). Stopping wins over events still queued; closing here makes later dispatch() calls
      // drop theirs when the runtime stops first.
      if (stop.stop_requested() || s.closed) {
        const std::size_t dropped = s.queue.size();
        s.queue.clear();
        s.closed = true;
        lock.unlock();
        s.changed.notify_all();
        if (dropped > 0) {
          feishu_log()->warn("[feishu] stopping: {} queued notifications dropped", dropped);
        }
        return;
      }
      event = std::move(s.queue.front());
      s.queue.pop_front();
      // Set under the same lock as the pop; otherwise wait_until_idle() could see an empty queue
      // and report idle before the event is delivered.
      s.in_hand = true;
    }
    // An exception costs only this event: it is logged and the loop goes on to the next one.
    try {
      deliver(s.paths, s.options.send, event, stop);
    } catch (const std::exception& e) {
      feishu_log()->warn("[feishu] {} notification failed unexpectedly: {}",
                         feishu_event_kind(event), e.what());
    } catch (...) {
      feishu_log()->warn("[feishu] {} notification failed unexpectedly", feishu_event_kind(event));
    }
  }
}

bool FeishuNotifier::wait_until_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->queue.empty() && !state_->in_hand; });
}

void dispatch_feishu_notification(FeishuNotifier& notifier, FeishuNotificationEvent event) {
  notifier.dispatch(std::move(event));
}

}  // namespace signalyard::notifications
