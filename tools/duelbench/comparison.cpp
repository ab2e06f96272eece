#include "comparison.h"

// Stage 3 hashes tens of millions of short texts. The plain SHA256_CTX functions let a hash
// state be saved and reused by a struct copy; EVP contexts allocate on every copy and add a
// dispatch per call, which measured about 25 % slower here. OpenSSL 3 marks these functions
// deprecated but keeps them, computed by the same code as EVP's SHA-256.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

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

// Consecutive stage-3 templates that are equal up to and including their last placeholder: the
// hash state after that common head is computed once per expression and copied for each tail.
struct TemplateGroup {
  std::vector<std::string_view> head;   // literal pieces before each placeholder
  std::vector<std::string_view> tails;  // the text after the last placeholder, per template
};

std::vector<TemplateGroup> stage3_groups() {
  std::vector<TemplateGroup> groups;
  for (const auto& t : app_service::step3::step3_default_templates()) {
    const auto& pieces = t.pieces();
    std::vector<std::string_view> head(pieces.begin(), pieces.end() - 1);
    if (groups.empty() || groups.back().head != head) groups.push_back({std::move(head), {}});
    groups.back().tails.push_back(pieces.back());
  }
  return groups;
}

}  // namespace

std::string sha256_lines(std::span<const std::string> lines) {
  MdCtx c = new_ctx();
  check(EVP_DigestInit_ex2(c.get(), sha256(), nullptr));
  for (const auto& line : lines) {
    update(c.get(), line);
    update(c.get(), "\n");
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  check(EVP_DigestFinal_ex(c.get(), d, &n));
  return hex(d, n);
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

Step3Digest stage3_digest(std::span<const std::string> step2_expressions) {
  static const std::vector<TemplateGroup> groups = stage3_groups();
  Stage3Accumulator acc;
  unsigned char d[SHA256_DIGEST_LENGTH];
  for (const std::string& expr : step2_expressions) {
    for (const TemplateGroup& g : groups) {
      SHA256_CTX head;
      check(SHA256_Init(&head));
      for (std::string_view piece : g.head) {
        check(SHA256_Update(&head, piece.data(), piece.size()));
        check(SHA256_Update(&head, expr.data(), expr.size()));
      }
      for (std::string_view tail : g.tails) {
        SHA256_CTX text = head;
        check(SHA256_Update(&text, tail.data(), tail.size()));
        check(SHA256_Final(d, &text));
        acc.fold(d);
      }
    }
  }
  return acc.digest();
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

  std::vector<std::string> step2;
  {
    const auto seeds = step2_seeds(std::move(step1));
    step2 = app_service::step2::step2_default_expressions(seeds);
  }
  out.step2 = {step2.size(), sha256_lines(step2)};

  if (run_step3) out.step3 = stage3_digest(step2);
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
