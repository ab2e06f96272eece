#include "common/log.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/rotating_file_sink.h"
#include "common/time.h"

namespace signalyard::common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class FixedClock final : public Clock {
 public:
  explicit FixedClock(system_clock::time_point t) : now_(t) {}
  system_clock::time_point now_utc() const override { return now_.load(); }
  steady_clock::time_point now_monotonic() const override { return steady_clock::time_point{}; }
  void advance(system_clock::duration d) { now_.store(now_.load() + d); }

 private:
  std::atomic<system_clock::time_point> now_;
};

// 2026-03-04 05:06:07 UTC, which is 13:06:07 in the fixture's time zone (UTC+8).
const system_clock::time_point kNow = sys_days{2026y / March / 4d} + 5h + 6min + 7s;
const std::string kFileName(kLogFileName);
const std::string kRotatedName =
    "VelmoraAlpha\xE8\xBE\x85\xE5\x8A\xA9\xE5\xB7\xA5\xE5\x85\xB7_2026-03-04_13-06-07.log";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// File name -> content, for every file in `dir`.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = read_file(entry.path());
  }
  return files;
}

// A fresh folder and a fixed local time zone (UTC+8, no daylight saving).
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sy-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    if (const char* tz = ::getenv("TZ")) saved_tz_ = tz;
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
  void TearDown() override {
    shutdown_logging();
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::shared_ptr<RotatingFileSink> open_sink(std::uint64_t limit) {
    auto sink = RotatingFileSink::open(dir_ / kFileName, limit, clock_);
    EXPECT_TRUE(sink.has_value()) << (sink ? "" : sink.error().full_text());
    return sink ? *sink : nullptr;
  }

  fs::path dir_;
  FixedClock clock_{kNow};
  std::optional<std::string> saved_tz_;
};

TEST_F(LogFileTest, RotatesOnlyWhenAWriteWouldPassFiveMillionBytes) {
  // A file left one byte short of the limit by an earlier run: its size counts.
  {
    std::ofstream out(dir_ / kFileName, std::ios::binary);
    out << std::string(4'999'999, 'x');
  }
  auto sink = open_sink(kLogFileSizeLimit);
  ASSERT_TRUE(sink);

  ASSERT_TRUE(sink->write("y"));  // reaches exactly 5,000,000 bytes: no rotation
  auto files = files_in(dir_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[kFileName].size(), 5'000'000u);

  ASSERT_TRUE(sink->write("z"));  // one more byte: the full file moves aside first
  files = files_in(dir_);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[kFileName], "z");
  ASSERT_EQ(files[kRotatedName].size(), 5'000'000u);
  EXPECT_EQ(files[kRotatedName].back(), 'y');
  EXPECT_EQ(sink->size(), 1u);
}

TEST_F(LogFileTest, RotationsWithinOneSecondKeepEveryFile) {
  auto sink = open_sink(4);
  ASSERT_TRUE(sink);
  for (const char* chunk : {"aaaa", "b", "bbbb", "c"}) ASSERT_TRUE(sink->write(chunk));
  // Three rotations in the same second. The first file takes the time-stamped name; the
  // second rotation moves it to ".bak" and takes the name; the third finds ".bak" taken as
  // well and moves the second file to the next free backup name.
  std::map<std::string, std::string> expected = {
      {kRotatedName + ".bak", "aaaa"},
      {kRotatedName + ".bak.1", "b"},
      {kRotatedName, "bbbb"},
      {kFileName, "c"},
  };
  EXPECT_EQ(files_in(dir_), expected);

  clock_.advance(1s);
  ASSERT_TRUE(sink->write("dddd"));
  expected[kFileName] = "dddd";
  expected["VelmoraAlpha\xE8\xBE\x85\xE5\x8A\xA9\xE5\xB7\xA5\xE5\x85\xB7_2026-03-04_13-06-08.log"] =
      "c";
  EXPECT_EQ(files_in(dir_), expected);
}

TEST_F(LogFileTest, OversizedWriteGoesWholeIntoAnEmptyFile) {
  auto sink = open_sink(4);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->write("0123456789"));  // nothing to move aside: no empty rotated file
  EXPECT_EQ(files_in(dir_), (std::map<std::string, std::string>{{kFileName, "0123456789"}}));
  ASSERT_TRUE(sink->write("x"));
  EXPECT_EQ(files_in(dir_),
            (std::map<std::string, std::string>{{kFileName, "x"}, {kRotatedName, "0123456789"}}));
}

TEST_F(LogFileTest, FileRemovedBehindTheSinksBackIsStartedAfresh) {
  auto sink = open_sink(4);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->write("aaaa"));
  fs::remove(dir_ / kFileName);
  ASSERT_TRUE(sink->write("b"));
  EXPECT_EQ(files_in(dir_), (std::map<std::string, std::string>{{kFileName, "b"}}));
}

TEST_F(LogFileTest, OpeningFailsClearlyWhenTheFolderIsAFile) {
  { std::ofstream(dir_ / "not-a-folder") << "x"; }
  auto status = init_logging(dir_ / "not-a-folder" / "logs");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("failed to create log folder"), std::string::npos);
}

// Lines of every file in the folder, in no particular order.
std::vector<std::string> all_lines(const fs::path& dir) {
  std::vector<std::string> lines;
  for (const auto& [name, content] : files_in(dir)) {
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

TEST_F(LogFileTest, WritesOneBracketedLinePerRecordInLocalTime) {
  const fs::path folder = dir_ / "state" / "logs";  // created with its parents
  ASSERT_TRUE(init_logging(folder, {.clock = &clock_, .to_stdout = false}));

  const auto alphas = logger("signalyard_lib::app_service::alphas");
  alphas->info("[sim] alpha {} stored", "abc123");
  alphas->warn("slow answer");
  alphas->error("failed");
  alphas->critical("broken");
  spdlog::info("through the default logger");
  const auto verbose = logger("signalyard_lib::test::verbose");
  verbose->set_level(spdlog::level::trace);
  verbose->debug("d");
  verbose->trace("t");
  shutdown_logging();

  EXPECT_EQ(read_file(folder / kFileName),
            "[2026-03-04][13:06:07][INFO][signalyard_lib::app_service::alphas] [sim] alpha abc123 "
            "stored\n"
            "[2026-03-04][13:06:07][WARN][signalyard_lib::app_service::alphas] slow answer\n"
            "[2026-03-04][13:06:07][ERROR][signalyard_lib::app_service::alphas] failed\n"
            "[2026-03-04][13:06:07][ERROR][signalyard_lib::app_service::alphas] broken\n"
            "[2026-03-04][13:06:07][INFO][signalyard_lib] through the default logger\n"
            "[2026-03-04][13:06:07][DEBUG][signalyard_lib::test::verbose] d\n"
            "[2026-03-04][13:06:07][TRACE][signalyard_lib::test::verbose] t\n");
}

TEST(LogLevels, QuietLayersLogFromWarnOthersFromInfo) {
  struct Case {
    std::string_view target;
    spdlog::level::level_enum level;
  };
  const Case cases[] = {
      {"signalyard_lib", spdlog::level::info},
      {"signalyard_lib::app_service::alphas", spdlog::level::info},
      {log_targets::kCredentialStore, spdlog::level::warn},
      {log_targets::kHttp, spdlog::level::warn},
      {log_targets::kCookies, spdlog::level::warn},
      {log_targets::kWindowing, spdlog::level::warn},
      {"signalyard_lib::platform::credential_store::secret_service", spdlog::level::warn},
      {"signalyard_lib::shell::window::glib", spdlog::level::warn},
      // Only whole module names count.
      {"signalyard_lib::platform::credential_store_backup", spdlog::level::info},
      {"signalyard_lib::platform", spdlog::level::info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_log_level(c.target), c.level) << c.target;
    EXPECT_EQ(logger(c.target)->level(), c.level) << c.target;
  }
}

TEST_F(LogFileTest, FiltersRecordsBelowEachTargetsLevel) {
  ASSERT_TRUE(init_logging(dir_, {.clock = &clock_, .to_stdout = false}));
  logger(log_targets::kCredentialStore)->info("store info");
  logger(log_targets::kCredentialStore)->warn("store warn");
  logger(log_targets::kWindowing)->info("window info");
  logger(log_targets::kWindowing)->warn("window warn");
  logger("signalyard_lib::storage")->debug("storage debug");
  logger("signalyard_lib::storage")->info("storage info");
  shutdown_logging();

  const std::string log = read_file(dir_ / kFileName);
  for (const char* present : {"store warn", "window warn", "storage info"}) {
    EXPECT_NE(log.find(present), std::string::npos) << present;
  }
  for (const char* absent : {"store info", "window info", "storage debug"}) {
    EXPECT_EQ(log.find(absent), std::string::npos) << absent;
  }
}

TEST_F(LogFileTest, WorksBeforeInitAndAfterShutdownOnStandardOutput) {
  shutdown_logging();
  ::testing::internal::CaptureStdout();
  logger("signalyard_lib::test::early")->info("before any file");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("][INFO][signalyard_lib::test::early] before any file\n"), std::string::npos)
      << out;
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LogFileTest, SwitchingToAnotherFolderMovesEveryLogger) {
  const auto log = logger("signalyard_lib::test::switch");
  ASSERT_TRUE(init_logging(dir_ / "one", {.clock = &clock_, .to_stdout = false}));
  log->info("first");
  ASSERT_TRUE(init_logging(dir_ / "two", {.clock = &clock_, .to_stdout = false}));
  log->info("second");
  shutdown_logging();
  EXPECT_NE(read_file(dir_ / "one" / kFileName).find("first"), std::string::npos);
  EXPECT_EQ(read_file(dir_ / "one" / kFileName).find("second"), std::string::npos);
  EXPECT_NE(read_file(dir_ / "two" / kFileName).find("second"), std::string::npos);
}

TEST_F(LogFileTest, ConcurrentRecordsAreNeitherLostNorTornAcrossRotations) {
  constexpr std::uint64_t kLimit = 2000;
  constexpr int kThreads = 8;
  constexpr int kRecords = 300;
  // The fixed clock puts every rotation into the same second: the worst case for names.
  ASSERT_TRUE(init_logging(dir_, {.size_limit = kLimit, .clock = &clock_, .to_stdout = false}));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const auto log = logger("signalyard_lib::test::threads");
        for (int i = 0; i < kRecords; ++i) log->info("thread {} record {}", t, i);
      });
    }
  }
  shutdown_logging();

  std::set<std::string> seen;
  const std::string prefix = "[2026-03-04][13:06:07][INFO][signalyard_lib::test::threads] ";
  for (const auto& line : all_lines(dir_)) {
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    seen.insert(line.substr(prefix.size()));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
  EXPECT_EQ(all_lines(dir_).size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_LE(entry.file_size(), kLimit) << entry.path();
  }
}

}  // namespace
}  // namespace signalyard::common
