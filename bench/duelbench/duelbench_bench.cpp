// Runs duelbench's stages on a generated field list as the tool runs them (run_stages: stage 2
// streamed into stage 3, no list held) and sets the time stage 3 adds against the time OpenSSL's
// SHA-256 needs for the bytes of its output, hashed as one stream. That is not stage 3's floor:
// stage 3 hashes each text on its own but reuses the hash state of the prefix a text shares
// with the one before, so it can beat one-stream hashing. Prints it as
// "figure duelbench.stage3_over_sha256_of_output <ratio>", and the peak resident size of the
// whole run ("figure duelbench.peak_rss_mb"), which stays small since nothing is listed.

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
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

// SHA-256 over every stage-3 text as one stream. Stage 2 is streamed and the texts are written
// into a buffer outside the timed part; only the digest updates are timed.
double sha256_of_output(const std::vector<gen::GeneratorSeed>& seeds, unsigned long long* bytes) {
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
  gen::step2::for_each_step2_default_expression(seeds, [&](std::string_view expression) {
    for (const auto& t : templates) t.fill_into(expression, buffer);
    if (buffer.size() >= kChunk) flush();
  });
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

  // The tool's run in full, then up to stage 2 (its --up-to-step2), then the SHA-256 of the
  // output, in turns three times each (once in the smoke run); the fastest of each (a shared
  // machine's load comes in bursts, and taking the three in turns lets each see alike). What
  // stage 3 adds is the difference of the first two.
  const long rss_before = status_kb("VmRSS");
  reset_peak_rss();
  std::optional<db::CompareOutput> full;
  long peak_full = 0;
  double t_full = 0;
  double t_upto2 = 0;
  double tsha = 0;
  unsigned long long bytes = 0;
  for (int round = 0; round < signalyard::bench::sized(3, 1); ++round) {
    auto start = Clock::now();
    db::CompareOutput out = db::run_stages(fields, true);
    const double tf = seconds_since(start);
    // The tool's peak, before this program builds its own input for the hash below.
    if (round == 0) peak_full = status_kb("VmHWM");
    static const auto seeds = db::step2_seeds(gen::step1::step1_default_expressions(fields));
    start = Clock::now();
    const db::CompareOutput upto2 = db::run_stages(fields, false);
    const double t2 = seconds_since(start);
    if (upto2.step2.sha256 != out.step2.sha256) {
      std::fprintf(stderr, "stage 2 differs between the runs with and without stage 3\n");
      return 2;
    }
    const double ts = sha256_of_output(seeds, &bytes);
    t_full = round == 0 ? tf : std::min(t_full, tf);
    t_upto2 = round == 0 ? t2 : std::min(t_upto2, t2);
    tsha = round == 0 ? ts : std::min(tsha, ts);
    if (!full) full = std::move(out);
  }
  const double t3 = t_full - t_upto2;

  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;

  std::printf("fields                 %d; load average %.1f\n", field_count, load[0]);
  std::printf("stage 1                %llu expressions\n",
              static_cast<unsigned long long>(full->step1.count));
  std::printf("stage 2                %llu expressions\n",
              static_cast<unsigned long long>(full->step2.count));
  std::printf("the tool, stages 1-3   %.3f s; up to stage 2 %.3f s; stage 3 adds %.3f s\n", t_full,
              t_upto2, t3);
  const auto step3_count = full->step3 ? full->step3->count : 0;
  std::printf("stage 3                %llu texts\n", static_cast<unsigned long long>(step3_count));
  std::printf("SHA-256 of its output  %llu bytes as one stream, %.3f s (%.0f MB/s)\n", bytes, tsha,
              bytes / tsha / 1e6);
  std::printf("ratio stage 3 / SHA-256 of its output  %.2f (target <= 1.10)\n", t3 / tsha);
  std::printf("resident before the run %ld kB, peak during the full run %ld kB\n", rss_before,
              peak_full);
  std::printf("digests                %s %s %s\n", full->step1.sha256.substr(0, 12).c_str(),
              full->step2.sha256.substr(0, 12).c_str(),
              full->step3 ? full->step3->sum256.substr(0, 12).c_str() : "-");
  std::printf("figure duelbench.stage3_over_sha256_of_output %.3f\n", t3 / tsha);
  std::printf("figure duelbench.peak_rss_mb %.1f\n", static_cast<double>(peak_full) / 1024);
  return signalyard::bench::exit_status(t3 / tsha <= 1.10);
}
