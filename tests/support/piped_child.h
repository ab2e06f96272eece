// A child process whose standard input and output are pipes to its parent (the runner host
// under test, the fake platform of a benchmark). No test framework here: benchmarks use it too.
//
//   auto child = spawn_piped_child(path, environ);
//   if (child.pid < 0) ...;      // a pipe or the spawn failed
//   write(child.to, ...);        // its standard input; close it to end the child's input
//   read(child.from, ...);       // its standard output
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace signalyard::testing {

struct PipedChild {
  pid_t pid = -1;
  int to = -1;    // the write end of the child's standard input
  int from = -1;  // the read end of the child's standard output
};

// Starts `path` without arguments and with `envp` as its environment. The pipe ends are
// close-on-exec, so a child started later never holds this child's input open.
inline PipedChild spawn_piped_child(const std::string& path, char* const* envp) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return {};
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  PipedChild child;
  const bool spawned = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, envp) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (!spawned) {
    close(in[1]);
    close(out[0]);
    return {};
  }
  child.to = in[1];
  child.from = out[0];
  return child;
}

}  // namespace signalyard::testing
