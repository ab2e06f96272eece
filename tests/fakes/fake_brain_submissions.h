// The submit endpoint of the fake BRAIN platform:
//
//   POST /alphas/{id}/submit   a submittable alpha: 201, empty body, Retry-After (after
//                              `post_delay`); an unknown id: 404 {"detail":"Not found."}
//   GET /alphas/{id}/submit    before any POST of the id: 404 with an empty body; after one:
//                              the alpha's `pending` answers (200, empty body, Retry-After),
//                              then its verdict on every later GET: a pass (200, every check
//                              PASS, a selfCorrelated table) or a refusal (403, FAIL checks
//                              with value and limit, table rows with numbers as strings)
//
// Both want a live session (401 otherwise). Other faults come from FakeBrainServer::script().
//
//   FakeBrainServer brain;
//   auto submissions = install_fake_brain_submissions(brain);
//   submissions->add_alpha("A1", FakeVerdict::kPass, /*pending=*/3);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fakes/fake_brain_server.h"

namespace signalyard::fakes {

enum class FakeVerdict { kPass, kRefuse };

// The verdict bodies, for tests that compare against them.
extern const char* const kFakeSubmitPassBody;
extern const char* const kFakeSubmitRefusalBody;

class FakeBrainSubmissions {
 public:
  void add_alpha(const std::string& id, FakeVerdict verdict, int pending = 0);
  // Retry-After of the 201 and of the pending answers (sent as given; empty sends none).
  void set_retry_after(std::string value);
  // How long a POST is held before its answer.
  void set_post_delay(std::chrono::milliseconds delay);

 private:
  friend std::shared_ptr<FakeBrainSubmissions> install_fake_brain_submissions(
      FakeBrainServer& brain);

  struct Alpha {
    FakeVerdict verdict = FakeVerdict::kPass;
    int pending = 0;
    bool posted = false;
  };

  FakeAnswer post(const BrainCall& call);
  FakeAnswer get(const BrainCall& call);

  std::mutex mutex_;
  std::map<std::string, Alpha> alphas_;
  std::string retry_after_ = "5";
  std::chrono::milliseconds post_delay_{0};
};

std::shared_ptr<FakeBrainSubmissions> install_fake_brain_submissions(FakeBrainServer& brain);

}  // namespace signalyard::fakes
