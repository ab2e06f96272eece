// Reading the comparison tool's input document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app_service/step1/default_generator.h"
#include "common/error.h"

namespace signalyard::duelbench {

using app_service::step1::GeneratorFieldInput;

// The whole input file as text. An unreadable file fails with the system's message and
// " (os error N)"; bytes that are not UTF-8 fail with "stream did not contain valid UTF-8".
common::Result<std::string> read_input_file(const std::string& path);

// The `fields` list of the input document: one JSON object, nothing but white space around it
// (no byte-order mark), exact keys, every key once, the right types; other keys are ignored.
common::Result<std::vector<app_service::step1::GeneratorFieldInput>> parse_compare_input(
    std::string_view text);

}  // namespace signalyard::duelbench
