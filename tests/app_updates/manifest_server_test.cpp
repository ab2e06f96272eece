/*
 * Tests the local pieces an install relies on: the loopback server that hands out the update
 * manifest, and the running of child processes. A listener is opened, asked for its port and then
 * moved into ManifestServer, which serves one request and ends on its first answer, on destruction
 * or at its time limit. The process tests run real shell commands to check exit status, error text
 * and what a detached program inherits.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "app_updates/installer.h"
#include "app_updates/manifest.h"
#include "app_updates/process.h"
#include "support/temp_dir.h"

namespace signalyard::app_updates {
namespace {

// Connects to 127.0.0.1:port, sends `request` and reads until the server ends the
// connection; none when the connection is refused.
std::optional<std::string> exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // Refusal gives none, whereas a connection that closes without data gives an empty string; the
    // tests below depend on that difference.
    return std::nullopt;
  }
  // A server that neither answers nor closes would block recv for ever. After five seconds recv
  // fails, the loop ends and whatever has arrived is returned. MSG_NOSIGNAL below turns a write to
  // a closed connection into an error instead of a signal that kills the test.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(ManifestServer, AnswersAnyPathOnceByteForByte) {
  // The missing date is left out of the text altogether, not written as null.
  const LocalUpdateManifest manifest{"1.0.10", "说明", std::nullopt, "https://example.test/p.deb",
                                     "c2ln"};
  const std::string text = write_manifest(manifest);
  EXPECT_EQ(
      text,
      R"({"version":"1.0.10","notes":"说明","url":"https://example.test/p.deb","signature":"c2ln"})");

  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener) << listener.error().message();
  // Has to be read now, since the listener is moved into the server on the next line.
  const auto port = listener->port().value();
  auto server = ManifestServer::start(std::move(*listener), text);
  ASSERT_TRUE(server);

  const auto answer = exchange(port, "GET /anything/else?x=1 HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: " +
                std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
  // The second connection gets nothing.
  const auto second = exchange(port, "GET /updater.json HTTP/1.1\r\n\r\n");
  // Refused and accepted-but-closed both pass: the kernel may complete a connection before the
  // server has closed its listening socket.
  EXPECT_EQ(second.value_or(""), "");
}

TEST(ManifestServer, EndingTheServerBeforeItsRequestFreesThePort) {
  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener);
  const auto port = listener->port().value();
  auto server = ManifestServer::start(std::move(*listener), "{}");
  ASSERT_TRUE(server);
  // Resets the pointer held in the result, which destroys the server while it is still waiting.
  // The port must then refuse, not merely stay silent.
  server->reset();
  EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), std::nullopt);
}

TEST(ManifestServer, GivesUpWaitingAfterItsTimeLimit) {
  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener);
  const auto port = listener->port().value();
  auto server = ManifestServer::start(std::move(*listener), "{}", std::chrono::milliseconds(50));
  ASSERT_TRUE(server);
  // Six times the 50 ms limit, to leave room for a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), std::nullopt);
}

TEST(InstallerProcess, ReportsExitStatusWithTheLastErrorLine) {
  // The last error line is the last one with text, trimmed: the blank line printed after it is
  // passed over, and standard output is kept separate.
  auto output = run_program(
      {"/bin/sh", "-c", "echo out; echo first >&2; echo '  last line  ' >&2; echo >&2; exit 3"});
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->status, 3);
  EXPECT_EQ(output->standard_output, "out\n");
  EXPECT_EQ(output->last_error_line, "last line");

  auto installer = make_system_installer();
  // Programs are named without a path here, so they are looked up in PATH.
  auto failed = installer->run({"sh", "-c", "echo 'E: Unable to locate package' >&2; exit 100"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "installer exited with status 100: E: Unable to locate package");

  // A program that cannot be started is reported with the system's reason, not as an exit status.
  auto missing = installer->run({"signalyard-no-such-program", "install"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "could not start signalyard-no-such-program: No such file or directory");
  EXPECT_TRUE(installer->run({"true"}));
}

TEST(InstallerProcess, TheInstalledProgramStartsDetachedWithNoneOfOurFiles) {
  testing::TempDir dir;
  const auto program = dir / "signalyard";
  const auto marker = dir / "started";
  // A descriptor the program must not inherit (no close-on-exec flag).
  const int ours = ::open("/dev/null", O_RDONLY);
  // 0 to 2 are the standard streams, which a started program has anyway, so the check needs a
  // higher number.
  ASSERT_GE(ours, 3);
  {
    // The inner block closes the script before it is started; Linux refuses to execute a file that
    // is still open for writing.
    std::ofstream script(program);
    // $$ is the script's own process id, so it looks for our descriptor number among its own open
    // files. The answer is written to a temporary name and then renamed, so the marker is complete
    // as soon as it exists.
    script << "#!/bin/sh\nif [ -e /proc/$$/fd/" << ours
           << " ]; then r=inherited; else r=clean; fi\n"
           << "echo $r > '" << marker.string() << ".tmp' && mv '" << marker.string() << ".tmp' '"
           << marker.string() << "'\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // Our descriptor must still be open at this point, or there would be nothing to inherit.
  ASSERT_TRUE(start_detached(program));
  ::close(ours);
  // The program runs detached and cannot be waited for, so its marker is polled for up to five
  // seconds.
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(marker);
  std::string result;
  std::getline(in, result);
  EXPECT_EQ(result, "clean");

  // Even for a detached start, a failure to execute comes back to the caller.
  auto missing = start_detached(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
}

TEST(InstallerProcess, InstallCommandIsPkexecAptGetWithAnAbsolutePath) {
  // The slash in the path makes apt-get take the argument as a local file and not as a package
  // name.
  EXPECT_EQ(install_command("/tmp/x/signalyard-update.deb"),
            (std::vector<std::string>{"pkexec", "apt-get", "install", "-y",
                                      "/tmp/x/signalyard-update.deb"}));
}

}  // namespace
}  // namespace signalyard::app_updates
