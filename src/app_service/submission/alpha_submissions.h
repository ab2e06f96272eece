// Which alphas are in submission, so that one alpha is never submitted twice at once.
//
//   if (!submissions.try_begin(id)) return "already in submission";
//   ... POST ...
//   submissions.end_post(id, /*accepted=*/status == 201);
//   ... later, the poll of its verdict ...
//   submissions.end_poll(id);
//
// An alpha is in submission from the start of its POST until the POST ends without an
// acceptance, or, once accepted, until a poll of it ends or the hold has passed, whichever
// comes first. The program holds for the poll's time limit (kAlphaSubmitPollLimit), the
// longest a poll waits. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace signalyard::app_service::alphas {

class AlphaSubmissions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit AlphaSubmissions(std::chrono::steady_clock::duration hold, Clock clock = {});

  // False (and nothing changes) while the alpha is in submission; else it now is.
  bool try_begin(const std::string& alpha_id);
  // The POST of a try_begin() ended; `accepted` starts the hold.
  void end_post(const std::string& alpha_id, bool accepted);
  // A poll of the alpha ended: an accepted submission is over. A POST in flight stays.
  void end_poll(const std::string& alpha_id);

 private:
  std::chrono::steady_clock::time_point now() const;

  Clock clock_;
  std::chrono::steady_clock::duration hold_;
  std::mutex mutex_;
  // A POST in flight has no time; an accepted submission is held until its time.
  std::map<std::string, std::optional<std::chrono::steady_clock::time_point>> entries_;
};

}  // namespace signalyard::app_service::alphas
