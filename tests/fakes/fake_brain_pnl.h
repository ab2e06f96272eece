// The PnL recordset endpoint of the fake BRAIN platform:
//
//   GET /alphas/{id}/recordsets/pnl   a live session: the body set for the alpha (200,
//                                     application/json), or 404 {"detail":"Not found."};
//                                     without a session: 401
//
// Other answers (500, 429 with Retry-After, blank bodies) come from FakeBrainServer::script()
// with the pattern kFakePnlPattern.
//
//   FakeBrainServer brain;
//   auto pnl = install_fake_brain_pnl(brain);
//   pnl->set_cumulative("A1", {{"2024-01-02", 1}, {"2024-01-03", 3}});
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_brain_server.h"

namespace signalyard::fakes {

inline constexpr const char* kFakePnlPattern = "/alphas/{id}/recordsets/pnl";

// A typed recordset body ({"schema": ..., "records": [[date, value], ...]}) of the records.
std::string fake_pnl_recordset_body(const std::vector<std::pair<std::string, double>>& records);

class FakeBrainPnl {
 public:
  // The body GET answers for the alpha, as given.
  void set_body(const std::string& id, std::string body);
  // A recordset of (date, cumulative PnL) records.
  void set_cumulative(const std::string& id,
                      const std::vector<std::pair<std::string, double>>& records);
  void remove(const std::string& id);

 private:
  friend std::shared_ptr<FakeBrainPnl> install_fake_brain_pnl(FakeBrainServer& brain);
  FakeAnswer get(const BrainCall& call);

  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;  // guarded by mutex_
};

std::shared_ptr<FakeBrainPnl> install_fake_brain_pnl(FakeBrainServer& brain);

}  // namespace signalyard::fakes
