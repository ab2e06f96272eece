/*
 * Sends GLib messages of three levels through the forwarder and reads the log file back, to pin
 * which levels arrive and how GLib's level and domain appear in a line.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "common/log.h"
#include "shell/shell.h"
#include "support/database.h"

namespace signalyard::shell {
namespace {

TEST(GlibLogTest, ToolkitMessagesReachOurLogUnderTheWindowingTargetFromWarnUp) {
  testing::TempDir dir;
  ASSERT_TRUE(common::init_logging(dir.path(), {.to_stdout = false}));
  forward_glib_logs();
  g_log("Gtk", G_LOG_LEVEL_MESSAGE, "an ordinary toolkit message");
  g_log("WebKit", G_LOG_LEVEL_WARNING, "a toolkit warning %d", 42);
  g_log("GLib-GObject", G_LOG_LEVEL_CRITICAL, "a critical toolkit message");
  // Logging ends before the file is opened, so the reads below see a finished log.
  common::shutdown_logging();

  std::ifstream in(dir.path() / std::string(common::kLogFileName));
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  // The log is streamed into each failure message, so a changed line format shows at once.
  EXPECT_EQ(log.find("an ordinary toolkit message"), std::string::npos) << log;
  EXPECT_NE(log.find("[WARN][signalyard_lib::shell::window] [WebKit] a toolkit warning 42"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[ERROR][signalyard_lib::shell::window] [GLib-GObject] a critical toolkit "
                     "message"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace signalyard::shell
