// The catalogue and list endpoints of the fake BRAIN platform:
//
//   GET /users/self/alphas           the alphas of `alphas`, paged by offset and limit
//   OPTIONS /users/{user_id}/alphas  `alpha_options_body` (any user id)
//   OPTIONS /simulations             `simulation_options_body`
//   GET /competitions/challenge      `challenge_body`
//   GET /data-sets                   `data_sets_body`
//   GET /data-fields                 the fields of `data_fields`, paged by offset and limit
//
// Every endpoint wants a live session (401 otherwise). A paged answer is
// {"count":N,"next":...,"previous":...,"results":[...]} for the alphas and
// {"count":N,"results":[...]} for the data fields, where N is the scripted count or the number
// of records; records are JSON texts, sent as they are. Query strings stay raw in the request
// log of the server (FakeRequest::query).
//
//   FakeBrainServer brain;
//   auto catalogue = install_fake_brain_catalogue(brain);
//   catalogue->set_data_fields(fields, /*count=*/120);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_brain_server.h"

namespace signalyard::fakes {

struct FakeBrainCatalogue {
  // Guards every member below; use the setters or lock it yourself.
  std::mutex mutex;
  std::string challenge_body = R"({"id":"challenge","name":"Challenge","leaderboard":null})";
  std::string alpha_options_body = R"({"actions":{"GET":{}}})";
  std::string simulation_options_body = R"({"actions":{"POST":{}}})";
  std::string data_sets_body = R"({"count":0,"results":[]})";

  std::vector<std::string> data_fields;
  std::optional<std::int64_t> data_field_count;  // none: the number of records
  // Every data-field page is answered as if its offset were 0 (a platform that ignores it).
  bool ignore_offset = false;

  std::vector<std::string> alphas;
  std::optional<std::int64_t> alpha_count;  // none: the number of records

  void set_data_fields(std::vector<std::string> records,
                       std::optional<std::int64_t> count = std::nullopt) {
    std::lock_guard lock(mutex);
    data_fields = std::move(records);
    data_field_count = count;
  }
  void set_alphas(std::vector<std::string> records,
                  std::optional<std::int64_t> count = std::nullopt) {
    std::lock_guard lock(mutex);
    alphas = std::move(records);
    alpha_count = count;
  }
  void set(std::string FakeBrainCatalogue::*body, std::string text) {
    std::lock_guard lock(mutex);
    this->*body = std::move(text);
  }
};

// Installs the routes above and returns the fake's catalogue state.
std::shared_ptr<FakeBrainCatalogue> install_fake_brain_catalogue(FakeBrainServer& brain);

// A data-field record of the platform's shape with the given id and type.
std::string fake_data_field(const std::string& id, const std::string& type = "MATRIX");

}  // namespace signalyard::fakes
