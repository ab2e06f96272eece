/*
 * Serves simulation creation and polling for the fake platform, with every outcome decided by what
 * a test set up beforehand. A POST picks a life for the expression, stores the matching alpha at
 * once and hands out a numbered id; each later GET moves that simulation along its life. Settings,
 * queued answers, counters and call spans share one mutex, because handlers run on several server
 * threads while the test thread reads and changes the same state. Installation must come before
 * the first request, since it registers the routes and connects the alpha store that a POST writes
 * to.
 */
#include "fakes/fake_brain_simulations.h"

#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

namespace signalyard::fakes {
namespace {

using Ordered = nlohmann::ordered_json;

std::string alpha_body(const std::string& id, const std::string& expression,
                       const Ordered& settings, const FakeAlphaMetrics& m) {
  Ordered alpha = Ordered::object();
  alpha["id"] = id;
  alpha["type"] = "REGULAR";
  alpha["author"] = "UA00001";
  Ordered s = Ordered::object();
  // Only these keys are copied, in this order; a key the request left out stays out, and settings
  // that are not an object give an empty one.
  for (const char* key : {"instrumentType", "region", "universe", "delay", "decay",
                          "neutralization", "truncation", "pasteurization", "unitHandling",
                          "nanHandling", "language", "visualization", "testPeriod"}) {
    if (settings.is_object() && settings.contains(key)) s[key] = settings[key];
  }
  alpha["settings"] = s;
  alpha["regular"] = Ordered{{"code", expression}, {"operatorCount", 1}};
  alpha["dateCreated"] = "2026-12-01T10:00:00-05:00";
  alpha["name"] = nullptr;
  alpha["color"] = nullptr;
  alpha["tags"] = Ordered::array();
  alpha["classifications"] = Ordered::array();
  alpha["grade"] = "AVERAGE";
  alpha["stage"] = "IS";
  alpha["status"] = "UNSUBMITTED";
  Ordered checks = Ordered::array();
  checks.push_back(Ordered{{"name", "LOW_SHARPE"}, {"result", "PASS"}});
  // This check fails for every alpha, whatever the metrics; failed_check adds a second failing
  // one.
  checks.push_back(Ordered{{"name", "SELF_CORRELATION"}, {"result", "FAIL"}});
  if (m.failed_check) checks.push_back(Ordered{{"name", "HIGH_TURNOVER"}, {"result", "FAIL"}});
  alpha["is"] = Ordered{{"pnl", 1000000},       {"bookSize", 20000000},      {"longCount", 1500},
                        {"shortCount", 1400},   {"turnover", m.turnover},    {"returns", 0.08},
                        {"drawdown", 0.05},     {"margin", 0.0006},          {"sharpe", m.sharpe},
                        {"fitness", m.fitness}, {"startDate", "2018-01-20"}, {"checks", checks}};
  return alpha.dump();
}

}  // namespace

// A step with progress set is answered with the progress alone, so it never reads as finished.
SimulationStep progress(double value) {
  SimulationStep step;
  step.progress = value;
  return step;
}

// An argument left as nullopt drops its key from the answer, which lets a test send a finished
// body without a status or an alpha.
SimulationStep finished(std::optional<std::string> status, std::optional<std::string> alpha,
                        std::optional<std::string> message) {
  SimulationStep step;
  step.status = std::move(status);
  step.alpha = std::move(alpha);
  step.message = std::move(message);
  return step;
}

SimulationStep raw(FakeAnswer answer) {
  SimulationStep step;
  step.answer = std::move(answer);
  return step;
}

// Replaces lives still waiting for the expression, while simulations already accepted keep their
// own copy. An empty list sends the expression back to the default life.
void FakeBrainSimulations::set_lives(const std::string& expression,
                                     std::vector<SimulationLife> lives) {
  std::lock_guard lock(mutex_);
  auto& queue = lives_[expression];
  queue.clear();
  for (auto& life : lives) queue.push_back(std::move(life));
}

void FakeBrainSimulations::set_default_life(SimulationLife life) {
  std::lock_guard lock(mutex_);
  default_life_ = std::move(life);
}

// Read when a simulation is accepted, so a later change does not touch alphas already stored.
void FakeBrainSimulations::set_metrics(const std::string& expression, FakeAlphaMetrics metrics) {
  std::lock_guard lock(mutex_);
  metrics_[expression] = metrics;
}

void FakeBrainSimulations::set_rate_limit(std::int32_t limit, std::int32_t remaining,
                                          std::int32_t reset_seconds) {
  std::lock_guard lock(mutex_);
  rate_limit_headers_ = FakeHeaders{{"X-RateLimit-Limit", std::to_string(limit)},
                                    {"X-RateLimit-Remaining", std::to_string(remaining)},
                                    {"X-RateLimit-Reset", std::to_string(reset_seconds)}};
}

void FakeBrainSimulations::set_hold_progress(bool hold) {
  std::lock_guard lock(mutex_);
  hold_progress_ = hold;
}

void FakeBrainSimulations::set_poll_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  poll_delay_ = delay;
}

std::size_t FakeBrainSimulations::accepted_for(const std::string& expression) const {
  std::lock_guard lock(mutex_);
  auto it = accepted_.find(expression);
  return it == accepted_.end() ? 0 : it->second;
}

std::map<std::string, std::size_t> FakeBrainSimulations::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::size_t FakeBrainSimulations::accepted_total() const {
  std::lock_guard lock(mutex_);
  return ids_.size();
}

std::vector<std::string> FakeBrainSimulations::simulation_ids() const {
  std::lock_guard lock(mutex_);
  return ids_;
}

// Counts every GET that found the simulation, including those answered from the queue or while
// progress is held; an unknown id gives 0.
std::size_t FakeBrainSimulations::polls_of(const std::string& simulation_id) const {
  std::lock_guard lock(mutex_);
  auto it = simulations_.find(simulation_id);
  return it == simulations_.end() ? 0 : it->second.polls;
}

std::vector<SimulationCallSpan> FakeBrainSimulations::spans() const {
  std::lock_guard lock(mutex_);
  return spans_;
}

// The caller must hold mutex_. The end time is taken here, so call it once the answer is settled.
void FakeBrainSimulations::add_span(std::string method, int status, std::string expression,
                                    std::chrono::steady_clock::time_point begin) {
  spans_.push_back(SimulationCallSpan{std::move(method), status, std::move(expression), begin,
                                      std::chrono::steady_clock::now()});
}

// Appends to what is still queued, unlike set_lives, which replaces.
void FakeBrainSimulations::queue_post_answers(std::vector<FakeAnswer> answers) {
  std::lock_guard lock(mutex_);
  for (auto& a : answers) post_answers_.push_back(std::move(a));
}

void FakeBrainSimulations::queue_poll_answers(std::vector<FakeAnswer> answers) {
  std::lock_guard lock(mutex_);
  for (auto& a : answers) poll_answers_.push_back(std::move(a));
}

FakeAnswer FakeBrainSimulations::post(FakeBrainServer& brain, const BrainCall& call) {
  const auto begin = std::chrono::steady_clock::now();
  // With exceptions turned off, malformed JSON comes back as a discarded value and ends in the 400
  // below, which uses up no queued answer and records no span.
  const Ordered body = Ordered::parse(call.request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("regular") ||
      !body["regular"].is_string()) {
    return FakeBrainServer::detail(400, "Invalid JSON body.");
  }
  const std::string expression = body["regular"].get<std::string>();
  std::lock_guard lock(mutex_);
  // A queued answer creates nothing: no id, no stored alpha, no accepted count, and the
  // expression's next life stays in place.
  if (!post_answers_.empty()) {
    FakeAnswer answer = std::move(post_answers_.front());
    post_answers_.pop_front();
    add_span("POST", answer.status, expression, begin);
    return answer;
  }
  Simulation sim;
  sim.expression = expression;
  auto lives = lives_.find(expression);
  if (lives != lives_.end() && !lives->second.empty()) {
    sim.life = lives->second.front();
    // The last life is never removed. With lives A and B, the first simulation gets A, and the
    // second and all later ones get B.
    if (lives->second.size() > 1) lives->second.pop_front();
  } else {
    sim.life = default_life_.empty()
                   ? SimulationLife{progress(0.5), finished("COMPLETE", std::string("*"))}
                   : default_life_;
  }
  // ids_ only grows, so numbers are not reused: the first simulation is S1 with alpha A1, the
  // second S2 with A2.
  const std::string number = std::to_string(ids_.size() + 1);
  const std::string id = "S" + number;
  sim.alpha_id = "A" + number;
  FakeAlphaMetrics metrics;
  if (auto m = metrics_.find(expression); m != metrics_.end()) metrics = m->second;
  alphas_->put_alpha(
      sim.alpha_id,
      alpha_body(sim.alpha_id, expression,
                 body.contains("settings") ? body["settings"] : Ordered::object(), metrics));
  // Moves sim away, so its alpha_id has to be used before this.
  simulations_[id] = std::move(sim);
  ids_.push_back(id);
  ++accepted_[expression];
  FakeAnswer answer = FakeAnswer::with_status(201);
  answer.header("Location", brain.url("/simulations/" + id));
  if (rate_limit_headers_) {
    for (const auto& [name, value] : *rate_limit_headers_) answer.header(name, value);
  }
  add_span("POST", 201, expression, begin);
  return answer;
}

FakeAnswer FakeBrainSimulations::get(const BrainCall& call) {
  const auto begin = std::chrono::steady_clock::now();
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    delay = poll_delay_;
  }
  // Sleeps without the lock so that other calls can proceed and overlap; begin was taken earlier,
  // so the span includes the wait.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lock(mutex_);
  auto it = simulations_.find(call.param("id"));
  if (it == simulations_.end()) return FakeBrainServer::not_found();
  Simulation& sim = it->second;
  ++sim.polls;
  if (!poll_answers_.empty()) {
    FakeAnswer answer = std::move(poll_answers_.front());
    poll_answers_.pop_front();
    add_span("GET", answer.status, sim.expression, begin);
    return answer;
  }
  add_span("GET", 200, sim.expression, begin);
  // Returns before next moves, so the life resumes at the same step once the hold is lifted.
  if (hold_progress_) return FakeAnswer::json(R"({"progress":0.5})");
  if (sim.life.empty()) return FakeAnswer::json(R"({"progress":0})");
  // Clamping the index repeats the last step: with two steps, next runs 0, 1, 2 and the steps
  // served are 0, 1, 1. The empty life was handled above, which keeps size() - 1 from wrapping.
  const SimulationStep& step = sim.life[std::min(sim.next, sim.life.size() - 1)];
  if (sim.next < sim.life.size()) ++sim.next;
  if (step.answer) return *step.answer;
  Ordered out = Ordered::object();
  if (step.progress) {
    out["progress"] = *step.progress;
    return FakeAnswer::json(out.dump());
  }
  out["id"] = it->first;
  out["type"] = "REGULAR";
  if (step.status) out["status"] = *step.status;
  if (step.alpha) out["alpha"] = *step.alpha == "*" ? sim.alpha_id : *step.alpha;
  if (step.message) out["message"] = *step.message;
  return FakeAnswer::json(out.dump());
}

std::shared_ptr<FakeBrainSimulations> install_fake_brain_simulations(FakeBrainServer& brain) {
  auto state = brain.extension<FakeBrainSimulations>();
  // Set before the routes exist, because post() dereferences alphas_.
  state->alphas_ = install_fake_brain_alphas(brain);
  brain.route("POST", "/simulations", [state](FakeBrainServer& b, const BrainCall& call) {
    // Calls without a live session stop here, leaving spans, queues and poll counts untouched.
    if (!call.session) return FakeBrainServer::unauthorized();
    return state->post(b, call);
  });
  brain.route("GET", "/simulations/{id}", [state](FakeBrainServer&, const BrainCall& call) {
    if (!call.session) return FakeBrainServer::unauthorized();
    return state->get(call);
  });
  return state;
}

}  // namespace signalyard::fakes
