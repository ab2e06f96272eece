// The bootstrap database ("app-bootstrap-encrypted.db"): BRAIN users and user settings.
#pragma once

#include "common/error.h"
#include "storage/sqlite.h"

namespace signalyard::storage {

// Creates the tables when missing; runs unchanged at every start.
common::Status apply_bootstrap_schema(Connection& connection);

}  // namespace signalyard::storage
