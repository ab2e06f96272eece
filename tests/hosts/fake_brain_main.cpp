// The fake BRAIN platform as a process of its own (for benchmarks and by-hand runs): one
// account, the simulation and alpha endpoints with the default simulation life. Prints
// {"baseUrl": ..., "username": ..., "password": ...} on one line and serves until its
// standard input closes; then prints {"accepted": n, "requests": m}.
//
//   fake_brain [username] [password]
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/fake_brain_server.h"
#include "fakes/fake_brain_simulations.h"

int main(int argc, char** argv) {
  using namespace signalyard::fakes;
  const std::string username = argc > 1 ? argv[1] : "bench@example.com";
  const std::string password = argc > 2 ? argv[2] : "bench-pw";
  FakeBrainServer brain;
  auto sims = install_fake_brain_simulations(brain);
  sims->set_default_life({progress(0.5), finished("COMPLETE", "*")});
  FakeBrainAccount account;
  account.username = username;
  account.password = password;
  account.permissions = {"BRAIN_LABS", "CONSULTANT"};
  brain.add_account(account);
  std::cout << nlohmann::json{{"baseUrl", brain.base_url()},
                              {"username", username},
                              {"password", password}}
                   .dump()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  std::cout << nlohmann::json{{"accepted", sims->accepted_total()},
                              {"requests", brain.requests().size()}}
                   .dump()
            << std::endl;
  return 0;
}
