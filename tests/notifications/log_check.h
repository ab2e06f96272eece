// The log written so far by the test binary (see log_check.cpp).
#pragma once

#include <string>

namespace signalyard::testing {

std::string captured_log();

}  // namespace signalyard::testing
