// Every test of this binary logs into a file of its own; afterwards the file must hold
// neither a webhook secret nor the hook's access token.
#include "notifications/log_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/log.h"
#include "fakes/fake_feishu.h"
#include "notifications/feishu_test_support.h"

namespace signalyard::testing {
namespace {

class LogCheck : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    must(common::init_logging(dir_->path(), {.file_name = "test.log"}));
  }
  void TearDown() override {
    const std::string text = captured_log();
    common::shutdown_logging();
    const std::string hook_path = fakes::FakeFeishuWebhook::kHookPath;
    const std::string token = hook_path.substr(hook_path.rfind('/') + 1);
    for (const std::string& secret :
         {std::string(kFeishuSecret), std::string(kOtherFeishuSecret), token}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "the log holds \"" << secret << "\":\n"
                                                      << text;
    }
    dir_.reset();
  }
  std::string text() const { return dir_ ? read_bytes(dir_->path() / "test.log") : ""; }

 private:
  std::unique_ptr<TempDir> dir_;
};

LogCheck* const log_check =
    static_cast<LogCheck*>(::testing::AddGlobalTestEnvironment(new LogCheck));

}  // namespace

std::string captured_log() { return log_check->text(); }

}  // namespace signalyard::testing
