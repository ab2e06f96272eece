/*
 * Turns an input path into field records in two steps: read_input_file loads the whole file and
 * insists on UTF-8, then parse_compare_input maps the JSON text onto the structs described by the
 * json_record functions. Both hand failures back as error results.
 */
#include "input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/json/reader.h"
#include "common/unicode.h"

namespace signalyard::app_service::step1 {

// The input's field records: both keys required, other keys skipped.
static auto json_record(common::json::Tag<GeneratorFieldInput>) {
  using R = GeneratorFieldInput;
  return common::json::record<R>("GeneratorFieldInput", common::json::field("id", &R::id),
                                 common::json::field("fieldType", &R::fieldType));
}

}  // namespace signalyard::app_service::step1

namespace signalyard::duelbench {

struct CompareInput {
  std::vector<GeneratorFieldInput> fields;
};

// Kept in the namespace of CompareInput so that argument-dependent lookup on the Tag argument can
// find it.
static auto json_record(common::json::Tag<CompareInput>) {
  return common::json::record<CompareInput>("CompareInput",
                                            common::json::field("fields", &CompareInput::fields));
}

namespace {

// On Linux, code 2 gives "No such file or directory (os error 2)".
common::Error os_error(int code) {
  return common::Error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) +
                       ")");
}

}  // namespace

common::Result<std::string> read_input_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::fail(os_error(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any bytes came, so trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return common::fail(os_error(code));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Lossy decoding changes exactly the texts that are not valid UTF-8.
  if (common::to_lossy_utf8(text) != text) {
    return common::fail("stream did not contain valid UTF-8");
  }
  return text;
}

common::Result<std::vector<GeneratorFieldInput>> parse_compare_input(std::string_view text) {
  // A byte-order mark is not white space: the document is invalid from its first byte.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return common::fail("expected value at line 1 column 1 (byte-order mark)");
  }
  auto input = common::json::read_text<CompareInput>(text);
  if (!input) return tl::unexpected(input.error());
  // Moves the list out instead of copying it, since input ends with this call.
  return std::move(input->fields);
}

}  // namespace signalyard::duelbench
