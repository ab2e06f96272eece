// Hooks for tests and benchmarks into the storage layer, named TEST_ so that a reader never takes
// them for product paths. They are compiled into the library because the tests link it; product
// code never calls them.
#pragma once

#include <string_view>

namespace signalyard::storage {

// Takes `raw_key`, SQLCipher's raw key form with its salt (x'<64 hex key><32 hex salt>'), as the
// key `pass_phrase` derives for that salt, as if a file with that salt had been opened with the
// pass phrase once in this process: files with that salt then open with the pass phrase without
// a derivation. Tests create their files with one salt through the raw key, so that no test
// process pays a derivation. False (nothing remembered) for another form.
bool TEST_remember_derived_key(std::string_view pass_phrase, std::string_view raw_key);

// Forgets every derived key, so that the next open with a pass phrase derives again (tests of
// the first open, and benchmarks that time it).
void TEST_clear_derived_key_cache();

}  // namespace signalyard::storage
