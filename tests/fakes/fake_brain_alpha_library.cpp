/*
 * Answers list pages and single alphas from one vector in memory, with a map from id to index
 * beside it, all under one mutex. Adding appends and marks the vector unsorted; the next request
 * that gets as far as the data sorts it and renews the indexes. Scripted failures are checked
 * before the data and use up one of their times per hit. Tests may add alphas or change the script
 * while the server is answering.
 */
#include "fakes/fake_brain_alpha_library.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "common/time.h"

namespace signalyard::fakes {
namespace {

using Ordered = nlohmann::ordered_json;

// The whole text must be a decimal number. A sign, a blank, an empty text, a tail as in "10x" or a
// value beyond 64 bits gives none, which list() turns into a 400.
std::optional<std::uint64_t> read_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// An instant as the platform reads a filter: RFC 3339 (also with a blank for "T"), or a plain
// date as midnight UTC.
std::optional<FakeBrainAlphaLibrary::Instant> read_instant(const std::string& text) {
  if (auto instant = common::parse_rfc3339_time_point(text)) return instant;
  // A plain date fails the first attempt and is completed here: "2026-05-08" becomes
  // "2026-05-08T00:00:00Z".
  return common::parse_rfc3339_time_point(text + "T00:00:00Z");
}

// The id also goes into the expression, so A1 gets rank(x_A1) and alphas with different ids have
// different code.
std::string default_body(const std::string& id, const std::string& created) {
  Ordered body = {
      {"id", id},
      {"type", "REGULAR"},
      {"author", "UA00001"},
      {"settings",
       {{"instrumentType", "EQUITY"},
        {"region", "USA"},
        {"universe", "TOP3000"},
        {"delay", 1},
        {"decay", 5},
        {"neutralization", "SUBINDUSTRY"},
        {"truncation", 0.08}}},
      {"regular", {{"code", "rank(x_" + id + ")"}, {"description", nullptr}, {"operatorCount", 1}}},
      {"dateCreated", created},
      {"dateSubmitted", nullptr},
      {"name", id},
      {"color", nullptr},
      {"tags", {"analyst4_USA_step1"}},
      {"classifications", Ordered::array()},
      {"grade", "AVERAGE"},
      {"stage", "IS"},
      {"status", "UNSUBMITTED"},
      {"is",
       {{"longCount", 1200},
        {"shortCount", 1180},
        {"turnover", 0.21},
        {"returns", 0.07},
        {"drawdown", 0.04},
        {"margin", 0.0006},
        {"sharpe", 1.31},
        {"fitness", 1.05},
        {"checks", Ordered::array({{{"name", "LOW_SHARPE"}, {"result", "PASS"}}})}}},
  };
  return body.dump();
}

}  // namespace

void FakeBrainAlphaLibrary::add(const std::string& id, const std::string& created,
                                std::string body) {
  // The parsed instant is kept beside the original text: sorting and bounds compare instants, so
  // differing UTC offsets do not matter, while answers show the text as given.
  const auto instant = common::parse_rfc3339_time_point(created);
  if (!instant) throw std::invalid_argument("not an instant: " + created);
  Alpha alpha{*instant, id, created,
              Ordered({{"id", id},
                       {"dateCreated", created},
                       {"settings", Ordered::object()},
                       {"tags", Ordered::array()},
                       {"classifications", Ordered::array()}})
                  .dump(),
              body.empty() ? default_body(id, created) : std::move(body)};
  std::lock_guard lock(mutex_);
  // The index stored is the place push_back fills next. A repeated id throws before the vector is
  // touched, so the library stays as it was.
  if (!by_id_.emplace(id, alphas_.size()).second) {
    throw std::invalid_argument("alpha added twice: " + id);
  }
  alphas_.push_back(std::move(alpha));
  sorted_ = false;
}

// The caller must hold mutex_. Sorting waits until a request needs it, so adding many alphas costs
// one sort.
void FakeBrainAlphaLibrary::sort_locked() {
  if (sorted_) return;
  std::sort(alphas_.begin(), alphas_.end(), [](const Alpha& a, const Alpha& b) {
    // Ids are unique, so ties on the instant are fully settled and the order does not depend on
    // the order of adding.
    return std::tie(a.created, a.id) < std::tie(b.created, b.id);
  });
  // Sorting moves the alphas, so every index is renewed; otherwise fetch() would answer with
  // another alpha's body.
  for (std::size_t i = 0; i < alphas_.size(); ++i) by_id_[alphas_[i].id] = i;
  sorted_ = true;
}

std::size_t FakeBrainAlphaLibrary::size() const {
  std::lock_guard lock(mutex_);
  return alphas_.size();
}

void FakeBrainAlphaLibrary::set_offset_cap(std::uint64_t cap) {
  std::lock_guard lock(mutex_);
  offset_cap_ = cap;
}

void FakeBrainAlphaLibrary::fail_list(std::uint64_t offset, int status, int times) {
  std::lock_guard lock(mutex_);
  // Scripting the same offset again replaces what was left of the earlier script.
  list_failures_[offset] = {status, times};
}

void FakeBrainAlphaLibrary::fail_alpha(const std::string& id, int status, int times) {
  std::lock_guard lock(mutex_);
  alpha_failures_[id] = {status, times};
}

void FakeBrainAlphaLibrary::script_counts(
    std::function<std::optional<std::int64_t>(const ListCall&)> counts) {
  std::lock_guard lock(mutex_);
  counts_ = std::move(counts);
}

void FakeBrainAlphaLibrary::on_fetch(std::function<void(const std::string& id)> hook) {
  std::lock_guard lock(mutex_);
  on_fetch_ = std::move(hook);
}

std::vector<FakeBrainAlphaLibrary::ListCall> FakeBrainAlphaLibrary::list_calls() const {
  std::lock_guard lock(mutex_);
  // The caller gets a copy and can go through it while further requests are recorded.
  return list_calls_;
}

std::map<std::string, int> FakeBrainAlphaLibrary::fetches() const {
  std::lock_guard lock(mutex_);
  return fetches_;
}

std::size_t FakeBrainAlphaLibrary::fetch_total() const {
  std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const auto& [id, n] : fetches_) total += static_cast<std::size_t>(n);
  return total;
}

FakeAnswer FakeBrainAlphaLibrary::list(const BrainCall& call) {
  ListCall record;
  record.order = call.query("order").value_or("");
  record.after = call.query("dateCreated>");
  record.before = call.query("dateCreated<");
  const auto limit = read_number(call.query("limit"));
  const auto offset = read_number(call.query("offset"));
  std::optional<Instant> after;
  std::optional<Instant> before;
  if (record.after) after = read_instant(*record.after);
  if (record.before) before = read_instant(*record.before);

  std::lock_guard lock(mutex_);
  // The returns below go through this helper, so refused requests are recorded as well, with their
  // status. It changes list_calls_ and must run with the mutex held; record.count has to be set
  // before the call.
  auto answer = [&](FakeAnswer a) {
    record.status = a.status;
    list_calls_.push_back(record);
    return a;
  };
  // Limit and offset are both required. A bound may be absent, but one that is present must be
  // readable. The record of such a call keeps limit and offset at 0.
  if (!limit || !offset || (record.after && !after) || (record.before && !before)) {
    return answer(FakeBrainServer::detail(400, "Invalid query."));
  }
  record.limit = *limit;
  record.offset = *offset;
  // The offset must match exactly. This comes before the cap check, so a scripted status also wins
  // for an offset beyond the cap.
  if (auto failure = list_failures_.find(*offset);
      failure != list_failures_.end() && failure->second.second > 0) {
    --failure->second.second;
    return answer(FakeBrainServer::detail(failure->second.first, "Scripted failure."));
  }
  // Reaching the cap exactly is still served: with 10000, offset 9900 and limit 100 pass, while
  // offset 9901 gets a 400.
  if (*offset + *limit > offset_cap_) {
    return answer(FakeBrainServer::detail(400, "Offset and limit exceed the largest page served."));
  }

  // The matching range of the sorted set.
  sort_locked();
  auto first = alphas_.begin();
  auto last = alphas_.end();
  // Both bounds are strict. upper_bound steps past alphas created exactly at `after`, and
  // lower_bound stops at the first one not earlier than `before`. With instants 1, 2 and 3, after
  // 1 and before 3 leave only 2.
  if (after) {
    first = std::upper_bound(alphas_.begin(), alphas_.end(), *after,
                             [](const Instant& t, const Alpha& a) { return t < a.created; });
  }
  if (before) {
    last = std::lower_bound(alphas_.begin(), alphas_.end(), *before,
                            [](const Alpha& a, const Instant& t) { return a.created < t; });
  }
  // When `after` is not earlier than `before`, the two ends can cross. The range is then made
  // empty; a negative length would turn into a huge unsigned count.
  if (last < first) last = first;
  const auto matching = static_cast<std::uint64_t>(last - first);
  std::int64_t count = static_cast<std::int64_t>(matching);
  // The callback runs with mutex_ held, so it must not call back into this library. It sees the
  // record with status 0 and count -1, as neither is set yet.
  if (*limit == 1 && counts_) {
    if (auto scripted = counts_(record)) count = *scripted;
  }
  record.count = count;

  std::string body =
      "{\"count\":" + std::to_string(count) + ",\"next\":null,\"previous\":null,\"results\":[";
  const bool newest_first = record.order == "-dateCreated";
  // With 5 matches, offset 2 and limit 2, oldest first gives positions 2 and 3 of the range and
  // newest first gives 2 and 1. An offset past the end gives an empty page with the full count.
  for (std::uint64_t i = *offset; i < matching && i < *offset + *limit; ++i) {
    const Alpha& alpha = newest_first ? *(last - 1 - static_cast<std::ptrdiff_t>(i))
                                      : *(first + static_cast<std::ptrdiff_t>(i));
    if (i != *offset) body += ',';
    body += alpha.entry;
  }
  body += "]}";
  return answer(FakeAnswer::json(std::move(body)));
}

FakeAnswer FakeBrainAlphaLibrary::fetch(const BrainCall& call) {
  const std::string id = call.param("id");
  std::function<void(const std::string&)> hook;
  {
    // The hook is copied under the lock and called after it is released, so it may use the library
    // itself. An alpha it adds is already found by this same request.
    std::lock_guard lock(mutex_);
    hook = on_fetch_;
  }
  if (hook) hook(id);
  std::lock_guard lock(mutex_);
  // Checked before the id is looked up, so a failure can be scripted for an id that was not added.
  if (auto failure = alpha_failures_.find(id);
      failure != alpha_failures_.end() && failure->second.second > 0) {
    --failure->second.second;
    return FakeBrainServer::detail(failure->second.first, "Scripted failure.");
  }
  sort_locked();
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return FakeBrainServer::not_found();
  // Counted only here, so scripted failures and unknown ids do not show up in fetches().
  ++fetches_[id];
  return FakeAnswer::json(alphas_[it->second].body);
}

std::shared_ptr<FakeBrainAlphaLibrary> install_fake_brain_alpha_library(FakeBrainServer& brain) {
  auto library = brain.extension<FakeBrainAlphaLibrary>();
  // The handler holds a shared pointer, which keeps the library alive as long as the route. Calls
  // without a session are refused before list(), so they are not recorded and use up no scripted
  // failure.
  brain.route("GET", "/users/self/alphas", [library](FakeBrainServer&, const BrainCall& call) {
    if (!call.session) return FakeBrainServer::unauthorized();
    return library->list(call);
  });
  brain.route("GET", "/alphas/{id}", [library](FakeBrainServer&, const BrainCall& call) {
    if (!call.session) return FakeBrainServer::unauthorized();
    return library->fetch(call);
  });
  return library;
}

}  // namespace signalyard::fakes
