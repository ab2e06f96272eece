/*
 * Plays the submit step as one small state machine per alpha: a POST marks the record as posted,
 * and later GETs use up its pending count before the verdict body comes out. The routes check the
 * session first, then call post or get on the state object that the installer also hands back to
 * the test. One mutex guards the records and the settings, so a test may change them while
 * requests run.
 */
#include "fakes/fake_brain_submissions.h"

#include <utility>

namespace signalyard::fakes {

const char* const kFakeSubmitPassBody =
    R"({"is":{"checks":[)"
    R"({"name":"LOW_SHARPE","result":"PASS","limit":1.25,"value":1.9},)"
    R"({"name":"SELF_CORRELATION","result":"PASS","limit":0.7,"value":0.41}],)"
    R"("selfCorrelated":{"schema":{"name":"selfCorrelated","title":"Self Correlated",)"
    R"("properties":[{"name":"id","title":"Id","type":"string"},)"
    R"({"name":"correlation","title":"Correlation","type":"decimal"}]},)"
    R"("records":[["B7","b7","EQUITY","USA","TOP3000",0.41,1.5,0.1,0.2,1.1,0.0003]],)"
    R"("min":0.41,"max":0.41}}})";

const char* const kFakeSubmitRefusalBody =
    R"({"is":{"checks":[)"
    R"({"name":"LOW_SHARPE","result":"PASS","limit":1.25,"value":1.9},)"
    R"({"name":"SELF_CORRELATION","result":"FAIL","limit":0.7,"value":0.83},)"
    R"({"name":"LOW_FITNESS","result":"FAIL","limit":1.0,"value":0.53}],)"
    R"("selfCorrelated":{"schema":{"name":"selfCorrelated","title":"Self Correlated",)"
    R"("properties":[{"name":"id","title":"Id","type":"string"}]},)"
    R"("records":[["B7","b7","EQUITY","USA","TOP3000","0.53","1.9"]],"min":0.53,"max":0.83}}})";

void FakeBrainSubmissions::add_alpha(const std::string& id, FakeVerdict verdict, int pending) {
  std::lock_guard lock(mutex_);
  // Replaces the whole record, so adding an id again clears its posted flag and GETs answer 404
  // until the next POST.
  alphas_[id] = Alpha{verdict, pending, false};
}

void FakeBrainSubmissions::set_retry_after(std::string value) {
  std::lock_guard lock(mutex_);
  retry_after_ = std::move(value);
}

void FakeBrainSubmissions::set_post_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  post_delay_ = delay;
}

FakeAnswer FakeBrainSubmissions::post(const BrainCall& call) {
  std::lock_guard lock(mutex_);
  auto it = alphas_.find(call.param("id"));
  if (it == alphas_.end()) return FakeBrainServer::not_found();
  // A repeated POST gets 201 again but does not refill the pending count.
  it->second.posted = true;
  FakeAnswer answer = FakeAnswer::with_status(201);
  if (!retry_after_.empty()) answer.header("Retry-After", retry_after_);
  // The delay is only stored in the answer, so the mutex is not held while the POST waits.
  return answer.after(post_delay_);
}

FakeAnswer FakeBrainSubmissions::get(const BrainCall& call) {
  std::lock_guard lock(mutex_);
  auto it = alphas_.find(call.param("id"));
  if (it == alphas_.end() || !it->second.posted) return FakeAnswer::with_status(404);
  if (it->second.pending > 0) {
    // With pending 2, the first two GETs come here and the third gets the verdict. Zero or less
    // gives the verdict at once.
    --it->second.pending;
    FakeAnswer answer = FakeAnswer::with_status(200);
    if (!retry_after_.empty()) answer.header("Retry-After", retry_after_);
    return answer;
  }
  if (it->second.verdict == FakeVerdict::kPass) return FakeAnswer::json(kFakeSubmitPassBody);
  return FakeAnswer::json(kFakeSubmitRefusalBody, 403);
}

std::shared_ptr<FakeBrainSubmissions> install_fake_brain_submissions(FakeBrainServer& brain) {
  auto state = brain.extension<FakeBrainSubmissions>();
  brain.route("POST", "/alphas/{id}/submit", [state](FakeBrainServer&, const BrainCall& call) {
    // Checked before the state is touched, so a call without a session neither marks an alpha as
    // posted nor uses up a pending answer.
    if (!call.session) return FakeBrainServer::unauthorized();
    return state->post(call);
  });
  brain.route("GET", "/alphas/{id}/submit", [state](FakeBrainServer&, const BrainCall& call) {
    if (!call.session) return FakeBrainServer::unauthorized();
    return state->get(call);
  });
  return state;
}

}  // namespace signalyard::fakes
