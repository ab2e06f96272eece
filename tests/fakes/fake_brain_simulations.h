// The simulation endpoints of the fake BRAIN platform with a scripted life per simulation:
//
//   POST /simulations        201, an absolute Location ".../simulations/S<n>" and (when set)
//                            the three x-ratelimit headers; the new simulation takes the next
//                            life given for its expression ("regular"), else the default life.
//                            400 {"detail":...} for a body that is not a JSON object.
//   GET /simulations/{id}    the simulation's life, one step per GET; the last step repeats.
//                            404 for an unknown id.
//   GET/PATCH /alphas/{id}   as install_fake_brain_alphas; a simulation whose life names the
//                            alpha "*" gets the alpha "A<n>" (its own number), stored when the
//                            simulation is accepted, with the expression, the request's
//                            settings and the metrics given for the expression.
//
// Every endpoint wants a live session (401 otherwise); brain.script() answers come first.
//
//   FakeBrainServer brain;
//   auto sims = install_fake_brain_simulations(brain);
//   sims->set_lives("rank(x)", {{{progress(0.1), progress(0.1), finished("WARNING", "*")}}});
//   ... run ...
//   EXPECT_EQ(sims->accepted_for("rank(x)"), 1u);
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_brain_alphas.h"
#include "fakes/fake_brain_server.h"

namespace signalyard::fakes {

// One answer of GET /simulations/{id}.
struct SimulationStep {
  std::optional<double> progress;  // {"progress": p} while running
  std::optional<std::string>
      status;                        // finished: "COMPLETE", "WARNING", "ERROR", ... (none: no key)
  std::optional<std::string> alpha;  // finished: the alpha id; "*": the simulation's own alpha
  std::optional<std::string> message;
  std::optional<FakeAnswer> answer;  // sent instead (a 500, a hang, ...)
};

SimulationStep progress(double value);
SimulationStep finished(std::optional<std::string> status, std::optional<std::string> alpha,
                        std::optional<std::string> message = std::nullopt);
SimulationStep raw(FakeAnswer answer);

using SimulationLife = std::vector<SimulationStep>;

// In-sample figures of the alphas the fake makes for an expression.
struct FakeAlphaMetrics {
  double sharpe = 1.5;
  double fitness = 1.2;
  double turnover = 0.1;
  bool failed_check = false;
};

// One call the fake served, for overlap checks: which expression it concerned and when.
struct SimulationCallSpan {
  std::string method;
  int status = 0;
  std::string expression;
  std::chrono::steady_clock::time_point begin;
  std::chrono::steady_clock::time_point end;
};

class FakeBrainSimulations {
 public:
  // Lives for the next simulations of `expression`, in order; the last one is reused.
  void set_lives(const std::string& expression, std::vector<SimulationLife> lives);
  // For expressions without lives of their own: progress 0.5, then COMPLETE with "*".
  void set_default_life(SimulationLife life);
  void set_metrics(const std::string& expression, FakeAlphaMetrics metrics);
  // x-ratelimit headers of accepted simulations (none sent until set).
  void set_rate_limit(std::int32_t limit, std::int32_t remaining, std::int32_t reset_seconds);
  // Answers for the next POSTs, in order, before any simulation is accepted (recorded in the
  // spans like accepted ones).
  void queue_post_answers(std::vector<FakeAnswer> answers);
  // Answers for the next GETs of any simulation, in order, before its life is consulted.
  void queue_poll_answers(std::vector<FakeAnswer> answers);
  // While set, every GET of a known simulation answers {"progress":0.5} and its life waits.
  void set_hold_progress(bool hold);
  // Every GET /simulations/{id} waits this long before answering.
  void set_poll_delay(std::chrono::milliseconds delay);

  std::size_t accepted_for(const std::string& expression) const;
  std::map<std::string, std::size_t> accepted() const;  // by expression
  std::size_t accepted_total() const;
  std::vector<std::string> simulation_ids() const;
  std::size_t polls_of(const std::string& simulation_id) const;
  std::vector<SimulationCallSpan> spans() const;
  std::shared_ptr<FakeBrainAlphas> alphas() const { return alphas_; }

 private:
  friend std::shared_ptr<FakeBrainSimulations> install_fake_brain_simulations(
      FakeBrainServer& brain);

  struct Simulation {
    std::string expression;
    SimulationLife life;
    std::size_t next = 0;
    std::size_t polls = 0;
    std::string alpha_id;
  };

  FakeAnswer post(FakeBrainServer& brain, const BrainCall& call);
  FakeAnswer get(const BrainCall& call);
  void add_span(std::string method, int status, std::string expression,
                std::chrono::steady_clock::time_point begin);

  mutable std::mutex mutex_;
  std::shared_ptr<FakeBrainAlphas> alphas_;
  std::map<std::string, std::deque<SimulationLife>> lives_;
  SimulationLife default_life_;
  std::map<std::string, FakeAlphaMetrics> metrics_;
  std::optional<FakeHeaders> rate_limit_headers_;
  std::chrono::milliseconds poll_delay_{0};
  bool hold_progress_ = false;
  std::map<std::string, Simulation> simulations_;
  std::vector<std::string> ids_;
  std::map<std::string, std::size_t> accepted_;
  std::vector<SimulationCallSpan> spans_;
  std::deque<FakeAnswer> post_answers_;
  std::deque<FakeAnswer> poll_answers_;
};

std::shared_ptr<FakeBrainSimulations> install_fake_brain_simulations(FakeBrainServer& brain);

}  // namespace signalyard::fakes
