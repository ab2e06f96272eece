#include "comparison.h"

// Stage 3 hashes tens of millions of short texts. The plain SHA256_CTX functions let a hash
// state be saved and reused by a struct copy; EVP contexts allocate on every copy and add a
// dispatch per call, which measured about 25 % slower here. OpenSSL 3 marks these functions
// deprecated but keeps them, computed by the same code as EVP's SHA-256.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "app_service/step2/default_generator.h"
#include "app_service/step3/default_generator.h"

namespace signalyard::duelbench {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Md = std::unique_ptr<EVP_MD, MdFree>;

// A hashing failure means libcrypto is unusable or out of memory; the run cannot go on.
void check(int ok) {
  if (ok != 1) throw std::runtime_error("SHA-256 computation failed");
}

MdCtx new_ctx() {
  MdCtx c(EVP_MD_CTX_new());
  if (!c) throw std::bad_alloc();
  return c;
}

const EVP_MD* sha256() {
  // Fetched once instead of looked up on every init.
  static const Md md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!md) throw std::runtime_error("SHA-256 is not available");
  return md.get();
}

constexpr char kHex[] = "0123456789abcdef";

std::string hex(const unsigned char* bytes, std::size_t n) {
  std::string s(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = kHex[bytes[i] >> 4];
    s[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return s;
}

void update(EVP_MD_CTX* c, std::string_view bytes) {
  if (!bytes.empty()) check(EVP_DigestUpdate(c, bytes.data(), bytes.size()));
}

}  // namespace

struct LineDigest::State {
  MdCtx ctx = new_ctx();
};

LineDigest::LineDigest() : state_(std::make_unique<State>()) {
  check(EVP_DigestInit_ex2(state_->ctx.get(), sha256(), nullptr));
}

LineDigest::~LineDigest() = default;

void LineDigest::add(std::string_view line) {
  update(state_->ctx.get(), line);
  update(state_->ctx.get(), "\n");
  ++count_;
}

StepDigest LineDigest::finish() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  check(EVP_DigestFinal_ex(state_->ctx.get(), d, &n));
  return {count_, hex(d, n)};
}

std::string sha256_lines(std::span<const std::string> lines) {
  LineDigest digest;
  for (const auto& line : lines) digest.add(line);
  return digest.finish().sha256;
}

std::string hex256(const std::array<std::uint64_t, 4>& words) {
  unsigned char bytes[32];
  for (std::size_t w = 0; w < 4; ++w) {
    for (std::size_t b = 0; b < 8; ++b) {
      bytes[w * 8 + b] = static_cast<unsigned char>(words[w] >> (56 - 8 * b));
    }
  }
  return hex(bytes, 32);
}

void Stage3Accumulator::fold(const unsigned char (&digest)[32]) {
  std::uint64_t carry = 0;
  for (std::size_t w = 0; w < 4; ++w) {
    std::uint64_t word = 0;
    for (std::size_t b = 0; b < 8; ++b) word = (word << 8) | digest[w * 8 + b];
    xor_[w] ^= word;
    const std::uint64_t partial = sum_[w] + word;
    const std::uint64_t total = partial + carry;
    carry =
        static_cast<std::uint64_t>(partial < word) + static_cast<std::uint64_t>(total < partial);
    sum_[w] = total;
  }
  ++count_;
}

Step3Digest Stage3Accumulator::digest() const { return {count_, hex256(sum_), hex256(xor_)}; }

// Consecutive stage-3 templates that are equal up to and including their last placeholder
// form a group: the text up to there (its head) is hashed once per expression and the state
// copied for each tail.
struct Stage3Digester::Group {
  std::vector<std::string_view> head;   // literal pieces before each placeholder
  std::vector<std::string_view> tails;  // the text after the last placeholder, per template
  std::string bytes;                    // the head as filled for the last expression
  std::vector<SHA256_CTX> blocks;       // [k]: the state after the first k * 64 bytes of it
};

Stage3Digester::Stage3Digester() {
  for (const auto& t : app_service::step3::step3_default_templates()) {
    const auto& pieces = t.pieces();
    std::vector<std::string_view> head(pieces.begin(), pieces.end() - 1);
    if (groups_.empty() || groups_.back().head != head) {
      Group& g = groups_.emplace_back();
      g.head = std::move(head);
      g.blocks.resize(1);
      check(SHA256_Init(&g.blocks[0]));
    }
    groups_.back().tails.push_back(pieces.back());
  }
}

Stage3Digester::~Stage3Digester() = default;

void Stage3Digester::add(std::string_view expression) {
  constexpr std::size_t kBlock = SHA256_CBLOCK;
  const auto differ =
      std::mismatch(previous_.begin(), previous_.end(), expression.begin(), expression.end());
  const std::size_t common = static_cast<std::size_t>(differ.first - previous_.begin());
  unsigned char d[SHA256_DIGEST_LENGTH];
  for (Group& g : groups_) {
    // The heads of this and the last expression agree at least up to the first difference of
    // the expressions; the states of the whole blocks before it still hold.
    const std::size_t same = g.head.empty() ? 0 : g.head.front().size() + common;
    g.blocks.resize(std::min(same / kBlock, g.blocks.size() - 1) + 1);
    g.bytes.clear();
    for (std::string_view piece : g.head) {
      g.bytes += piece;
      g.bytes += expression;
    }
    SHA256_CTX head = g.blocks.back();
    std::size_t at = (g.blocks.size() - 1) * kBlock;
    for (; g.bytes.size() - at >= kBlock; at += kBlock) {
      check(SHA256_Update(&head, g.bytes.data() + at, kBlock));
      g.blocks.push_back(head);
    }
    check(SHA256_Update(&head, g.bytes.data() + at, g.bytes.size() - at));
    for (std::string_view tail : g.tails) {
      SHA256_CTX text = head;
      check(SHA256_Update(&text, tail.data(), tail.size()));
      check(SHA256_Final(d, &text));
      acc_.fold(d);
    }
  }
  previous_.assign(expression);
}

Step3Digest stage3_digest(std::span<const std::string> step2_expressions) {
  Stage3Digester digester;
  for (const std::string& expr : step2_expressions) digester.add(expr);
  return digester.digest();
}

std::vector<app_service::GeneratorSeed> step2_seeds(std::vector<std::string> step1_expressions) {
  std::vector<app_service::GeneratorSeed> seeds;
  seeds.reserve(step1_expressions.size());
  for (std::size_t i = 0; i < step1_expressions.size(); ++i) {
    seeds.push_back({"s1_" + std::to_string(i), std::move(step1_expressions[i]), std::nullopt, 5});
  }
  return seeds;
}

CompareOutput run_stages(std::span<const GeneratorFieldInput> fields, bool run_step3) {
  CompareOutput out;
  std::vector<std::string> step1 = app_service::step1::step1_default_expressions(fields);
  out.step1 = {step1.size(), sha256_lines(step1)};

  // Stages 2 and 3 on one stream: no stage-2 or stage-3 list is ever held.
  const auto seeds = step2_seeds(std::move(step1));
  LineDigest step2;
  std::optional<Stage3Digester> step3;
  if (run_step3) step3.emplace();
  app_service::step2::for_each_step2_default_expression(seeds, [&](std::string_view expression) {
    step2.add(expression);
    if (step3) step3->add(expression);
  });
  out.step2 = step2.finish();
  if (step3) out.step3 = step3->digest();
  return out;
}

std::string format_output_line(const CompareOutput& o) {
  std::string s = "{\"step1\":{\"count\":" + std::to_string(o.step1.count) + ",\"sha256\":\"" +
                  o.step1.sha256 + "\"},\"step2\":{\"count\":" + std::to_string(o.step2.count) +
                  ",\"sha256\":\"" + o.step2.sha256 + "\"},\"step3\":";
  if (o.step3) {
    s += "{\"count\":" + std::to_string(o.step3->count) + ",\"sum256\":\"" + o.step3->sum256 +
         "\",\"xor256\":\"" + o.step3->xor256 + "\"}";
  } else {
    s += "null";
  }
  s += "}\n";
  return s;
}

}  // namespace signalyard::duelbench
