// Runs duelbench's stages on a generated field list and sets the time of the streamed stage-3
// pass against the time OpenSSL's SHA-256 needs for the same bytes, hashed as one stream.
// Also shows that stages 2 and 3 hold no lists: the peak resident size of the streamed stage 2
// (as duelbench runs it) and that stage 3 adds nothing to it. Prints the target figure as
// "figure duelbench.stage3_over_sha256 <ratio>".

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app_service/step2/default_generator.h"
#include "app_service/step3/default_generator.h"
#include "comparison.h"
#include "support/bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace db = signalyard::duelbench;
namespace gen = signalyard::app_service;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A value in kB from /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0)
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// SHA-256 over every stage-3 text as one stream. The texts are written into a buffer outside
// the timed part; only the digest updates are timed.
double sha256_baseline(const std::vector<std::string>& step2, unsigned long long* bytes) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex2(ctx, EVP_sha256(), nullptr);
  const auto templates = gen::step3::step3_default_templates();
  std::string buffer;
  constexpr std::size_t kChunk = 4 << 20;
  buffer.reserve(kChunk + 4096);
  Clock::duration hashing{};
  *bytes = 0;
  auto flush = [&] {
    const auto start = Clock::now();
    EVP_DigestUpdate(ctx, buffer.data(), buffer.size());
    hashing += Clock::now() - start;
    *bytes += buffer.size();
    buffer.clear();
  };
  for (const auto& expr : step2) {
    for (const auto& t : templates) t.fill_into(expr, buffer);
    if (buffer.size() >= kChunk) flush();
  }
  flush();
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const auto start = Clock::now();
  EVP_DigestFinal_ex(ctx, d, &n);
  hashing += Clock::now() - start;
  EVP_MD_CTX_free(ctx);
  return std::chrono::duration<double>(hashing).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int field_count = argc > 1 ? std::atoi(argv[1]) : signalyard::bench::sized(500, 8);
  std::vector<db::GeneratorFieldInput> fields;
  for (int i = 0; i < field_count; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "fnd%03d_item%04d_value", i % 97, i);
    fields.push_back({id, "MATRIX"});
  }

  auto start = Clock::now();
  auto step1 = gen::step1::step1_default_expressions(fields);
  const std::string step1_sha = db::sha256_lines(step1);
  const double t1 = seconds_since(start);
  const std::size_t step1_count = step1.size();

  const auto seeds = db::step2_seeds(std::move(step1));
  // Stage 2 streamed into its digest, as duelbench runs it.
  const long rss_streamed_before = status_kb("VmRSS");
  reset_peak_rss();
  start = Clock::now();
  db::LineDigest streamed;
  gen::step2::for_each_step2_default_expression(
      seeds, [&](std::string_view expression) { streamed.add(expression); });
  const db::StepDigest step2_streamed = streamed.finish();
  const double t2 = seconds_since(start);
  const long peak_streamed = status_kb("VmHWM");

  // Kept as a list here, so that stage 3 can be timed alone.
  std::vector<std::string> step2 = gen::step2::step2_default_expressions(seeds);
  const std::string step2_sha = db::sha256_lines(step2);
  if (step2_sha != step2_streamed.sha256) {
    std::fprintf(stderr, "stage 2 streamed and listed differ\n");
    return 2;
  }

  const long rss_before = status_kb("VmRSS");
  reset_peak_rss();
  start = Clock::now();
  const db::Step3Digest step3 = db::stage3_digest(step2);
  double t3 = seconds_since(start);
  const long peak_during = status_kb("VmHWM");

  // The pass and its floor in turns, three times each (once in the smoke run); the fastest of
  // each (a shared machine's load comes in bursts).
  unsigned long long bytes = 0;
  double tsha = sha256_baseline(step2, &bytes);
  for (int round = 1; round < signalyard::bench::sized(3, 1); ++round) {
    start = Clock::now();
    (void)db::stage3_digest(step2);
    t3 = std::min(t3, seconds_since(start));
    tsha = std::min(tsha, sha256_baseline(step2, &bytes));
  }

  std::printf("fields                 %d\n", field_count);
  std::printf("stage 1                %zu expressions, %.3f s\n", step1_count, t1);
  std::printf(
      "stage 2 streamed       %zu expressions, %.3f s, resident %ld kB before, peak "
      "%ld kB during\n",
      step2.size(), t2, rss_streamed_before, peak_streamed);
  std::printf("stage 3 pass           %llu texts, %.3f s\n",
              static_cast<unsigned long long>(step3.count), t3);
  std::printf("SHA-256 of its bytes   %llu bytes, %.3f s (%.0f MB/s)\n", bytes, tsha,
              bytes / tsha / 1e6);
  std::printf("ratio stage 3 / SHA-256  %.2f (target <= 1.10)\n", t3 / tsha);
  std::printf("resident before stage 3  %ld kB, peak during stage 3  %ld kB\n", rss_before,
              peak_during);
  std::printf("digests                %s %s %s\n", step1_sha.substr(0, 12).c_str(),
              step2_sha.substr(0, 12).c_str(), step3.sum256.substr(0, 12).c_str());
  std::printf("figure duelbench.stage3_over_sha256 %.3f\n", t3 / tsha);
  return signalyard::bench::exit_status(t3 / tsha <= 1.10);
}
