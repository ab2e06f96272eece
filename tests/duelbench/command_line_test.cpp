// Runs the built duelbench binary and checks its standard output, standard error and status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app_service/step1/default_generator.h"
#include "app_service/step2/default_generator.h"
#include "app_service/step3/default_generator.h"

// Handed to posix_spawn in run(), so the child sees the same environment as the test process.
extern char** environ;

namespace {

namespace gen = signalyard::app_service;

// status stays -1 when the program could not be started or was ended by a signal. A normal exit
// gives 0 to 255, so -1 cannot be mistaken for one.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Each test gets its own fixture object and so its own temporary directory. Within one test the
// runs share the file names input.json, stdout and stderr, which each run overwrites, so they must
// follow one another and a result must be read back before the next run starts.
class DuelbenchCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer. The changed
    // string is then the directory's path.
    std::string pattern = ::testing::TempDir() + "duelbench-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The overload with an error code does not throw on file system errors, so a failed cleanup
    // cannot fail a test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string write_input(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed out. Binary mode keeps bytes such as carriage returns and
    // invalid UTF-8 as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // A file that cannot be opened reads as an empty string, not as an error.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs duelbench with `args`; standard output goes to `stdout_path` when given.
  RunResult run(const std::vector<std::string>& args, const std::string& stdout_path = "") {
    // Output goes to files and not to pipes: the child can then write any amount while this
    // process sits in waitpid, with no full pipe to block it.
    const std::string out_path = stdout_path.empty() ? dir_ + "/stdout" : stdout_path;
    const std::string err_path = dir_ + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens descriptors 0, 1 and 2 in this order before the program starts. Standard
    // input is empty, so a read from it ends at once and cannot wait for a terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // argv_store owns the strings and argv only points into them. The pointers must be taken after
    // the last insertion, since growing the vector moves the strings and would leave them
    // dangling. The list has to end in a null pointer.
    std::vector<std::string> argv_store = {DUELBENCH_PATH};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    RunResult r;
    // posix_spawn returns the error number itself and does not report through errno. The path is
    // used as it stands, with no search in PATH.
    const int rc = posix_spawn(&pid, DUELBENCH_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << DUELBENCH_PATH;
      return r;
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A crash by signal has no exit code and maps to -1, so checks for status 0 or 1 fail on it.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    // Output sent to a caller's path is not read back. For /dev/full that matters: reading it
    // yields zero bytes without end.
    if (stdout_path.empty()) r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
  }

  // The input path is always the first argument and `extra` follows it, so extra[0] is the
  // program's second argument.
  RunResult run_input(const std::string& content, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {write_input("input.json", content)};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  // Runs an input that must succeed and returns its output line.
  std::string line_of(const std::string& content, std::vector<std::string> extra = {}) {
    RunResult r = run_input(content, std::move(extra));
    // These checks do not stop the helper: after a failed run the caller still gets whatever was
    // printed and goes on to compare it.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  std::string dir_;
};

// With no expressions, stages one and two hash zero bytes, which gives the same SHA-256 twice, and
// the stage-three sum and exclusive or stay at zero.
const char* kEmptyLine =
    "{\"step1\":{\"count\":0,\"sha256\":"
    "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"},"
    "\"step2\":{\"count\":0,\"sha256\":"
    "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"},"
    "\"step3\":{\"count\":0,"
    "\"sum256\":\"0000000000000000000000000000000000000000000000000000000000000000\","
    "\"xor256\":\"0000000000000000000000000000000000000000000000000000000000000000\"}}\n";

// Nothing usable is a success with status 0, not an error. The type is compared with its case, so
// "matrix" does not count, and neither do the type GROUP or an id made of blanks.
TEST_F(DuelbenchCommandLine, InputsWithoutUsableFieldsPrintTheEmptyLine) {
  for (const std::string input : {
           R"({"fields":[]})",
           " \r\n\t{ \"fields\" : [ ] }\n\n",
           R"({"fields":[{"id":"close","fieldType":"matrix"}]})",
           R"({"fields":[{"id":"close","fieldType":"GROUP"},{"id":"  ","fieldType":"MATRIX"}]})",
       }) {
    EXPECT_EQ(line_of(input), kEmptyLine) << input;
  }
}

// The result may not depend on field order, repeated fields, blanks around an id, unknown keys at
// either level or fields of an unrecognised type.
TEST_F(DuelbenchCommandLine, SameFieldsInAnyFormPrintTheSameLine) {
  const std::string reference = line_of(
      R"({"fields":[{"id":"a","fieldType":"MATRIX"},{"id":"close","fieldType":"MATRIX"}]})");
  // Without this check the comparisons below would also pass if every form were reduced to no
  // fields at all.
  ASSERT_NE(reference, kEmptyLine);
  for (const std::string input : {
           R"({"fields":[{"id":"close","fieldType":"MATRIX"},{"id":"a","fieldType":"MATRIX"}]})",
           R"({"fields":[{"id":"close","fieldType":"MATRIX"},{"id":"a","fieldType":"MATRIX"},)"
           R"({"id":"close","fieldType":"MATRIX"},{"id":" a ","fieldType":"MATRIX"}]})",
           R"({"note":{"deep":[1,2,{"x":null}]},"fields":[{"fieldType":"MATRIX","id":"a",)"
           R"("extra":true},{"id":"close","fieldType":"MATRIX","note":"n"}],"more":1})",
           R"({"fields":[{"id":"a","fieldType":"MATRIX"},{"id":"close","fieldType":"MATRIX"},)"
           R"({"id":"close","fieldType":"Matrix"}]})",
       }) {
    EXPECT_EQ(line_of(input), reference) << input;
  }
}

TEST_F(DuelbenchCommandLine, CountsFollowTheGenerators) {
  struct Case {
    std::string fields;
    std::uint64_t step1;
  };
  const std::vector<Case> cases = {
      {R"([{"id":"close","fieldType":"MATRIX"}])", 220},
      {R"([{"id":"my_rank","fieldType":"MATRIX"}])", 219},
      {R"([{"id":"anl4_totassets_mean","fieldType":"MATRIX"}])", 211},
      {R"([{"id":"v","fieldType":"VECTOR"}])", 440},
  };
  for (const auto& c : cases) {
    const std::string out = line_of("{\"fields\":" + c.fields + "}");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    // The output is compact JSON on exactly one line: no blanks, and a single line feed at the
    // very end.
    EXPECT_EQ(out.find(' '), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    // ordered_json keeps the keys as they stand in the text. The plain json type sorts them, which
    // would make the key order check below pass for any order.
    const auto j = nlohmann::ordered_json::parse(out);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"step1", "step2", "step3"}));
    // Stage two makes 15 expressions from each of stage one, and stage three makes 33 from each of
    // those: for "close" 220, then 3300, then 108900; for the vector field 440, then 6600, then
    // 217800.
    EXPECT_EQ(j["step1"]["count"].get<std::uint64_t>(), c.step1) << c.fields;
    EXPECT_EQ(j["step2"]["count"].get<std::uint64_t>(), 15 * c.step1) << c.fields;
    EXPECT_EQ(j["step3"]["count"].get<std::uint64_t>(), 33 * 15 * c.step1) << c.fields;
  }
}

// Returns 64 lowercase hex digits, high half of each byte first. `raw`, when given, must have room
// for 32 bytes.
std::string sha256_hex(const std::string& bytes, unsigned char* raw = nullptr) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  if (raw != nullptr) std::copy(d, d + 32, raw);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += hex[d[i] >> 4];
    s += hex[d[i] & 15];
  }
  return s;
}

// The last line gets its line feed too, and an empty list gives an empty string.
std::string joined_lines(const std::vector<std::string>& list) {
  std::string s;
  for (const auto& e : list) s += e + "\n";
  return s;
}

TEST_F(DuelbenchCommandLine, DigestsMatchTheDesktopGeneratorsOutputs) {
  // The whole chain computed the long way: full generator outputs, one hash per list, every
  // stage-3 text materialised, and the 256-bit sum done byte by byte.
  gen::step1::Step1GeneratorInput in1;
  in1.fields = {{"close", "MATRIX"}};
  auto s1 = gen::step1::step1_default_generator().generate(in1);
  ASSERT_TRUE(s1.has_value());
  std::vector<gen::GeneratorSeed> seeds;
  // The ids number the expressions from zero, and the decay of 5 and the missing tag match what
  // step2_seeds builds.
  for (std::size_t i = 0; i < s1->expressions.size(); ++i) {
    seeds.push_back({"s1_" + std::to_string(i), s1->expressions[i], std::nullopt, 5});
  }
  auto s2 = gen::step2::step2_default_generator().generate({seeds});
  ASSERT_TRUE(s2.has_value());
  std::vector<gen::GeneratorSeed> seeds3;
  for (const auto& e : s2->expressions) seeds3.push_back({"", e, std::nullopt, 5});
  auto s3 = gen::step3::step3_default_generator().generate({seeds3});
  ASSERT_TRUE(s3.has_value());
  ASSERT_EQ(s3->expressions.size(), 33 * s2->expressions.size());

  // sum[k] is byte k of the 256-bit number, least significant first; word 0 (digest bytes
  // 0..7, big-endian) is the least significant word.
  unsigned char sum[32] = {};
  unsigned char xr[32] = {};
  for (const auto& text : s3->expressions) {
    unsigned char d[32];
    sha256_hex(text, d);
    unsigned carry = 0;
    for (int k = 0; k < 32; ++k) {
      // Maps the number's byte k to its place in the digest: the words keep their order while the
      // bytes inside each are reversed. k = 0 reads d[7], k = 7 reads d[0], k = 8 reads d[15] and
      // k = 31 reads d[24].
      const int at = (k / 8) * 8 + 7 - (k % 8);
      const unsigned v = sum[k] + d[at] + carry;
      sum[k] = static_cast<unsigned char>(v);
      // v is at most 255 + 255 + 1 = 511, so the carry is 0 or 1. The carry left after k = 31 is
      // dropped, which makes this a sum modulo 2^256.
      carry = v >> 8;
    }
    for (int k = 0; k < 32; ++k) xr[k] ^= d[k];
  }
  static const char* hex = "0123456789abcdef";
  std::string sum_hex, xor_hex;
  for (int j = 0; j < 32; ++j) {
    // The same mapping turns the sum back into digest order: j = 0 prints sum[7], the top byte of
    // word 0. The exclusive or has no carries between bytes, so it was kept in digest order all
    // along.
    const unsigned char b = sum[(j / 8) * 8 + 7 - (j % 8)];
    sum_hex += hex[b >> 4];
    sum_hex += hex[b & 15];
    xor_hex += hex[xr[j] >> 4];
    xor_hex += hex[xr[j] & 15];
  }

  const std::string expected =
      "{\"step1\":{\"count\":220,\"sha256\":\"" + sha256_hex(joined_lines(s1->expressions)) +
      "\"},\"step2\":{\"count\":3300,\"sha256\":\"" + sha256_hex(joined_lines(s2->expressions)) +
      "\"},\"step3\":{\"count\":108900,\"sum256\":\"" + sum_hex + "\",\"xor256\":\"" + xor_hex +
      "\"}}\n";
  EXPECT_EQ(line_of(R"({"fields":[{"id":"close","fieldType":"MATRIX"}]})"), expected);
}

TEST_F(DuelbenchCommandLine, OnlyTheExactOptionSkipsStageThree) {
  const std::string input = R"({"fields":[{"id":"close","fieldType":"MATRIX"}]})";
  const std::string full = line_of(input);
  const std::string skipped = line_of(input, {"--up-to-step2"});
  // The skipped form must equal the full line up to this key, which shows that the option leaves
  // stages one and two untouched.
  const auto at = full.find("\"step3\":");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(skipped, full.substr(0, at) + "\"step3\":null}\n");
  // Only the argument right after the path decides; later ones are ignored.
  EXPECT_EQ(line_of(input, {"--up-to-step2", "anything", "more"}), skipped);
  // Another case, a trailing blank or an empty argument is no error: the option is ignored and all
  // three stages run.
  for (const std::string option : {"--UP-TO-STEP2", "--up-to-step3", "--up-to-step2 ", "-", ""}) {
    EXPECT_EQ(line_of(input, {option}), full) << option;
  }
  EXPECT_EQ(line_of(input, {"x", "--up-to-step2"}), full);
}

TEST_F(DuelbenchCommandLine, BadInputsFailWithNothingOnStandardOutput) {
  struct Case {
    std::string name;
    std::string content;
    std::string err;  // the whole standard error when not empty
  };
  // The last case has a stray lead byte after a complete document. It must give the UTF-8 error
  // and not one about trailing text, so the encoding check comes ahead of the JSON errors.
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF{\"fields\":[]}", ""},
      {"trailing text", R"({"fields":[]} x)", ""},
      {"second document", R"({"fields":[]}{"fields":[]})", ""},
      {"missing fields", R"({"field":[]})", ""},
      {"duplicated fields", R"({"fields":[],"fields":[]})", ""},
      {"duplicated id", R"({"fields":[{"id":"a","id":"b","fieldType":"MATRIX"}]})", ""},
      {"missing id", R"({"fields":[{"fieldType":"MATRIX"}]})", ""},
      {"missing fieldType", R"({"fields":[{"id":"a"}]})", ""},
      {"id of another type", R"({"fields":[{"id":5,"fieldType":"MATRIX"}]})", ""},
      {"null fieldType", R"({"fields":[{"id":"a","fieldType":null}]})", ""},
      {"fields not a list", R"({"fields":{"id":"a"}})", ""},
      {"not an object", "5", ""},
      {"empty file", "", ""},
      {"broken JSON", R"({"fields":[)", ""},
      {"invalid UTF-8", "{\"fields\":[{\"id\":\"\xFF\",\"fieldType\":\"MATRIX\"}]}",
       "Error: stream did not contain valid UTF-8\n"},
      {"invalid UTF-8 outside strings", "{\"fields\":[]}\xC3",
       "Error: stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run_input(c.content);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_TRUE(r.err.starts_with("Error: ")) << c.name << ": " << r.err;
    // "Error: " is 7 characters and the line feed one more, so a size above 8 means there is an
    // actual message.
    EXPECT_GT(r.err.size(), 8u) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }
}

TEST_F(DuelbenchCommandLine, ReadingErrorsNameTheCause) {
  RunResult r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: missing input json path\n");

  // The numbers 2 and 21 in these messages are the Linux errno values ENOENT and EISDIR.
  r = run({dir_ + "/no-such-file.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");

  // Linux lets a directory be opened for reading, but reading from it fails with EISDIR.
  r = run({dir_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Is a directory (os error 21)\n");

  // The repeated key is not next to the first one. Only the column number is left open here.
  r = run_input(R"({"fields":[{"id":"a","fieldType":"MATRIX","id":"b"}]})");
  EXPECT_NE(r.err.find("duplicate field `id`"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("line 1 column"), std::string::npos) << r.err;
}

TEST_F(DuelbenchCommandLine, AFailedWriteIsReported) {
  // /dev/full can be opened, but each write to it fails for lack of space, so the program must
  // notice the failed write and not exit with 0.
  RunResult r = run({write_input("input.json", R"({"fields":[]})")}, "/dev/full");
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(r.err.starts_with("Error: failed printing to stdout: ")) << r.err;
}

}  // namespace
