// The base of every test that runs the real program on the X server of the test services:
// skipped without a display (failed under CI), refused when another program's window stays
// there (it would confuse the window lookups by role).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/fake_brain_server.h"
#include "shell/gui_harness.h"
#include "shell/x11_probe.h"
#include "support/machine_service.h"

namespace signalyard::testing {

// The program talks to the fake BRAIN server, and the update check (once the work area has been
// open for a while) goes there too: no test reaches a real service.
inline void point_at_fakes(ProgramHome& home, const fakes::FakeBrainServer& brain) {
  home.set_env("SIGNALYARD_BRAIN_API_URL", brain.base_url());
  home.set_env("SIGNALYARD_BRAIN_WEB_ORIGIN", brain.base_url());
  home.set_env("SIGNALYARD_UPDATE_API_URL", brain.base_url() + "/api/app");
}

class ProgramWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') SY_SKIP_WITHOUT("no X display (DISPLAY is unset)");
    ASSERT_TRUE(probe.valid()) << "cannot open the X display";
    // The windows of a program that a test before this one ended may take a moment to go.
    ASSERT_TRUE(wait_until([&] { return !probe.find("main") && !probe.find("splashscreen"); },
                           std::chrono::seconds(15)))
        << "a program window is already on this display";
  }

  ProgramHome home;
  XProbe probe;
};

}  // namespace signalyard::testing
