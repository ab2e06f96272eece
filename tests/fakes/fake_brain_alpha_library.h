// The signed-in user's alpha library on the fake BRAIN platform: one set of alphas behind
// both GET /users/self/alphas and GET /alphas/{id}.
//
//   GET /users/self/alphas   limit, offset, order ("dateCreated" oldest first, "-dateCreated"
//                            newest first; the alpha id breaks ties in the same direction),
//                            "dateCreated>" and "dateCreated<" (strict, on the instants, any
//                            offset; also "2026-05-08 00:00:00+08:00" and a plain date as
//                            midnight UTC). 200 {"count": all that match, "next", "previous",
//                            "results": the page's entries}. As the platform: an offset +
//                            limit above the offset cap (10,000) gets 400 while pages below
//                            it report the full count; an unreadable number or bound gets 400.
//   GET /alphas/{id}         the alpha's full body (404 for an unknown id)
//
// Both want a live session (401 otherwise). Failures and counts can be scripted, and every
// call is recorded.
//
//   FakeBrainServer brain;
//   auto library = install_fake_brain_alpha_library(brain);
//   library->add("A1", "2026-05-08T09:30:00+08:00");   // full body with core metrics
//   library->fail_list(/*offset=*/100, /*status=*/429, /*times=*/3);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_brain_server.h"

namespace signalyard::fakes {

class FakeBrainAlphaLibrary {
 public:
  using Instant = std::chrono::system_clock::time_point;

  // One list request as received.
  struct ListCall {
    std::uint64_t limit = 0;
    std::uint64_t offset = 0;
    std::string order;
    std::optional<std::string> after;   // "dateCreated>"
    std::optional<std::string> before;  // "dateCreated<"
    int status = 0;                     // the answer's status
    std::int64_t count = -1;            // the count answered (200 only)
  };

  // `created` is the text the platform shows (any offset); it must name an instant. `body` is
  // the GET /alphas/{id} answer; empty: a full alpha with core metrics (in-sample figures,
  // long and short counts) whose expression names the id.
  void add(const std::string& id, const std::string& created, std::string body = {});
  std::size_t size() const;

  // The largest offset + limit served (10,000 by default).
  void set_offset_cap(std::uint64_t cap);
  // The next `times` list requests at `offset` answer `status` with a small JSON body.
  void fail_list(std::uint64_t offset, int status, int times);
  // The next `times` GET /alphas/{id} of that id answer `status`.
  void fail_alpha(const std::string& id, int status, int times);
  // Overrides the count of list requests with limit 1 (window counts): a value replaces the
  // count of the answer, none keeps the real one.
  void script_counts(std::function<std::optional<std::int64_t>(const ListCall&)> counts);
  // Called (on the server's thread, without the fake's lock) before each GET /alphas/{id} is
  // answered.
  void on_fetch(std::function<void(const std::string& id)> hook);

  std::vector<ListCall> list_calls() const;
  // Successful GET /alphas/{id} answers per id.
  std::map<std::string, int> fetches() const;
  std::size_t fetch_total() const;

  // The list page and the alpha body (the routes' work; public for installing).
  FakeAnswer list(const BrainCall& call);
  FakeAnswer fetch(const BrainCall& call);

 private:
  struct Alpha {
    Instant created;
    std::string id;
    std::string created_text;
    std::string entry;  // the list entry's JSON
    std::string body;   // the GET /alphas/{id} body
  };

  void sort_locked();  // mutex_ held

  mutable std::mutex mutex_;
  std::vector<Alpha> alphas_;  // sorted by (created, id) when sorted_
  bool sorted_ = true;
  std::map<std::string, std::size_t> by_id_;
  std::uint64_t offset_cap_ = 10000;
  std::map<std::uint64_t, std::pair<int, int>> list_failures_;  // offset -> (status, times)
  std::map<std::string, std::pair<int, int>> alpha_failures_;   // id -> (status, times)
  std::function<std::optional<std::int64_t>(const ListCall&)> counts_;
  std::function<void(const std::string&)> on_fetch_;
  std::vector<ListCall> list_calls_;
  std::map<std::string, int> fetches_;
};

// Installs the two routes (replacing earlier ones of the same patterns) and returns the state.
std::shared_ptr<FakeBrainAlphaLibrary> install_fake_brain_alpha_library(FakeBrainServer& brain);

}  // namespace signalyard::fakes
