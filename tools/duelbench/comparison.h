// The comparison run: the three default generators chained on one field list, reduced to
// counts and digests that two builds of the generators can be compared by.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_service/step1/default_generator.h"

namespace signalyard::duelbench {

using app_service::step1::GeneratorFieldInput;

struct StepDigest {
  std::uint64_t count = 0;
  std::string sha256;  // 64 lowercase hex digits
};

struct Step3Digest {
  std::uint64_t count = 0;
  std::string sum256;
  std::string xor256;
};

struct CompareOutput {
  StepDigest step1;
  StepDigest step2;
  std::optional<Step3Digest> step3;  // none when stage 3 was skipped
};

// SHA-256 over every text followed by one line feed, fed line by line.
std::string sha256_lines(std::span<const std::string> lines);

// The same digest and the count over lines given one at a time.
class LineDigest {
 public:
  LineDigest();
  ~LineDigest();
  LineDigest(const LineDigest&) = delete;
  LineDigest& operator=(const LineDigest&) = delete;

  void add(std::string_view line);
  // Ends the digest; call once.
  [[nodiscard]] StepDigest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t count_ = 0;
};

// Four 64-bit words, word 0 first, each written as 8 big-endian bytes in lowercase hex.
std::string hex256(const std::array<std::uint64_t, 4>& words);

// The stage-3 accumulators: a 256-bit sum (word 0 least significant, carries upward, the last
// carry dropped) and a 256-bit exclusive-or of every digest, each digest cut into four
// big-endian words.
class Stage3Accumulator {
 public:
  void fold(const unsigned char (&digest)[32]);

  [[nodiscard]] std::uint64_t count() const { return count_; }
  [[nodiscard]] const std::array<std::uint64_t, 4>& sum() const { return sum_; }
  [[nodiscard]] const std::array<std::uint64_t, 4>& exclusive_or() const { return xor_; }
  [[nodiscard]] Step3Digest digest() const;

 private:
  std::array<std::uint64_t, 4> sum_{};
  std::array<std::uint64_t, 4> xor_{};
  std::uint64_t count_ = 0;
};

// Stage 3, streamed: every stage-2 expression through every stage-3 template, each text hashed
// and dropped; only the accumulators and the count are kept.
Step3Digest stage3_digest(std::span<const std::string> step2_expressions);

// The same, fed one stage-2 expression at a time. Fastest in sorted order: the hash state of
// each text's leading 64-byte blocks is kept and reused for the next expression while the
// texts agree on those bytes (sorted neighbours share long prefixes).
class Stage3Digester {
 public:
  Stage3Digester();
  ~Stage3Digester();
  Stage3Digester(const Stage3Digester&) = delete;
  Stage3Digester& operator=(const Stage3Digester&) = delete;

  void add(std::string_view expression);
  [[nodiscard]] Step3Digest digest() const { return acc_.digest(); }

 private:
  struct Group;
  std::vector<Group> groups_;
  std::string previous_;
  Stage3Accumulator acc_;
};

// Stages 1 and 2 (and 3 when asked) on the fields, in input order.
CompareOutput run_stages(std::span<const GeneratorFieldInput> fields, bool run_step3);

// The stage-2 input built from the stage-1 list: seed i is "s1_<i>" with decay 5.
std::vector<app_service::GeneratorSeed> step2_seeds(std::vector<std::string> step1_expressions);

// The one output line: compact JSON followed by a line feed.
std::string format_output_line(const CompareOutput& output);

}  // namespace signalyard::duelbench
