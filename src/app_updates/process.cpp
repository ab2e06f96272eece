/*
 * Runs other programs from an argument vector with posix_spawn, either collecting their output or
 * leaving them to run alone. The waiting path makes two pipes, spawns the child on their write
 * ends, drains both read ends until they close, and only then reaps the child. The detached path
 * uses no pipes and does not wait. Both share the argument conversion and the small owners that
 * release the spawn objects on every return.
 */
#include "app_updates/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/unicode.h"
#include "common/unique_fd.h"

extern char** environ;

namespace signalyard::app_updates {
namespace {

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// The pointers borrow from the strings in argv, so argv must outlive the result and stay
// unchanged. The closing null marks the end of the vector for posix_spawn.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Blank lines never replace the line kept so far: "a\n b \n\n" gives "b", and text with only
// blanks gives an empty string.
std::string last_line(std::string_view text) {
  std::string_view last;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = common::trim_white_space(text.substr(0, end));
    if (!line.empty()) last = line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::string(last);
}

// Signal 9 gives 128 + 9 = 137.
int exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

common::Result<ProgramOutput> run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return common::fail("no program to start");
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return common::failf("could not start {}: {}", argv[0], std::strerror(errno));
  }
  // Each pair gets its owners at once, so a failure of the second pipe2 still closes the first
  // pair.
  common::UniqueFd out_read(out_pipe[0]);
  common::UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return common::failf("could not start {}: {}", argv[0], std::strerror(errno));
  }
  common::UniqueFd err_read(err_pipe[0]);
  common::UniqueFd err_write(err_pipe[1]);

  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copies, so the child keeps 1 and 2 while the original pipe
  // ends close.
  posix_spawn_file_actions_adddup2(&files.actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files.actions, err_write.get(), STDERR_FILENO);
  // Nothing else of ours (log file, sockets) reaches the program.
  posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);

  auto args = c_argv(argv);
  pid_t pid = 0;
  const int spawned =
      argv[0].find('/') == std::string::npos
          ? posix_spawnp(&pid, argv[0].c_str(), &files.actions, nullptr, args.data(), environ)
          : posix_spawn(&pid, argv[0].c_str(), &files.actions, nullptr, args.data(), environ);
  // posix_spawn returns the error number itself; errno is not used here.
  if (spawned != 0) return common::failf("could not start {}: {}", argv[0], std::strerror(spawned));
  // Our write ends must go before reading starts: while one is open, read never reports end of
  // file and the loop below would not end.
  out_write.reset();
  err_write.reset();

  ProgramOutput output;
  std::string errors;
  // Both pipes are polled together. Reading one to its end first could block for ever, with the
  // child stuck writing to the other, full pipe.
  std::array<pollfd, 2> fds{pollfd{out_read.get(), POLLIN, 0}, pollfd{err_read.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&output.standard_output, &errors};
  std::array<char, 4096> buffer{};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // poll skips negative descriptors. Any event leads to a read, because a hang-up may arrive
      // without POLLIN and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // closed (its UniqueFd closes it)
        --open_fds;
      }
    }
  }
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR)
      return common::failf("could not wait for {}: {}", argv[0], std::strerror(errno));
  }
  // A non-zero exit is still a successful result here; callers must look at status.
  output.status = exit_status(wait_status);
  output.last_error_line = last_line(errors);
  return output;
}

common::Status start_detached(const std::filesystem::path& program) {
  SpawnAttributes attributes;
  // A new session detaches the child from our controlling terminal. Its standard output and error
  // stay the ones it inherits from us.
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSID);
  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
  const std::vector<std::string> argv{program.string()};
  const std::string& path = argv.front();
  auto args = c_argv(argv);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, path.c_str(), &files.actions, &attributes.attributes, args.data(), environ);
  // Success means only that the program started; how it ends is not observed.
  if (spawned != 0) return common::failf("could not start {}: {}", path, std::strerror(spawned));
  return {};
}

}  // namespace signalyard::app_updates
