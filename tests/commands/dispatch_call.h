// One command through the dispatcher as the page sends it, waiting for its reply; for the
// whole-flow tests of the commands.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/dispatcher.h"

namespace signalyard::testing {

// The command's result; a rejection fails the test and gives null.
inline nlohmann::ordered_json invoke_ok(lib::Dispatcher& dispatcher, const std::string& name,
                                        const std::string& args) {
  std::promise<tl::expected<nlohmann::ordered_json, std::string>> reply;
  lib::Invocation invocation;
  invocation.name = name;
  invocation.args = nlohmann::json::parse(args);
  invocation.reply = [&reply](auto out) { reply.set_value(std::move(out)); };
  EXPECT_TRUE(dispatcher.invoke(std::move(invocation)));
  auto out = reply.get_future().get();
  EXPECT_TRUE(out.has_value()) << name << ": " << (out ? "" : out.error());
  return out ? *out : nlohmann::ordered_json();
}

}  // namespace signalyard::testing
