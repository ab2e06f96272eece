// duelbench: reruns the default expression generators on a field list and prints one line of
// counts and digests.
//
//   duelbench <input.json> [--up-to-step2]

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "comparison.h"
#include "input.h"

namespace {

using signalyard::common::Error;
using signalyard::common::Result;
namespace duelbench = signalyard::duelbench;

// Reads, parses and runs the stages in that order and stops at the first failure, so a bad input
// computes nothing.
Result<duelbench::CompareOutput> run_comparison(const std::vector<std::string_view>& args) {
  if (args.size() < 2) return signalyard::common::fail("missing input json path");
  const std::string path(args[1]);
  // The flag counts only as the second argument, spelled exactly; any other text there is ignored
  // and stage 3 runs.
  const bool run_step3 = !(args.size() >= 3 && args[2] == "--up-to-step2");

  auto text = duelbench::read_input_file(path);
  if (!text) return tl::unexpected(text.error());
  auto fields = duelbench::parse_compare_input(*text);
  if (!fields) return tl::unexpected(fields.error());
  return duelbench::run_stages(*fields, run_step3);
}

int report(const Error& error) {
  std::string text = "Error: " + error.message() + "\n";
  const auto& chain = error.chain();
  if (chain.size() > 1) {
    text += "\nCaused by:\n";
    // Starts at 1, so entry 0 is not listed as a cause; a chain of two prints one line here.
    for (std::size_t i = 1; i < chain.size(); ++i) text += "    " + chain[i] + "\n";
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  Result<duelbench::CompareOutput> output;
  try {
    // Exceptions, such as a failed hash in run_stages, end in the same report and exit code 1 as
    // error results.
    output = run_comparison(args);
  } catch (const std::exception& e) {
    return report(Error(e.what()));
  }
  if (!output) return report(output.error());

  const std::string line = duelbench::format_output_line(*output);
  // Cleared so that a stale code from an earlier call is not reported as the cause of a failed
  // write.
  errno = 0;
  // stdout may be buffered, so a full disk can show only at the flush.
  const bool written =
      std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
  if (!written) {
    const int code = errno;
    std::string cause =
        code != 0 ? std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"
                  : std::string("write error");
    return report(Error("failed printing to stdout: " + cause));
  }
  return 0;
}
