// A platform service stand-in for trying the library by hand and for the
// example: serves the fake platform's default answers on 127.0.0.1.
//
//   mervok_platform_stand_in [PORT]
//
// Prints "listening on http://127.0.0.1:PORT" once it accepts connections and
// serves until SIGTERM or SIGINT, or until its standard input closes when that
// is a pipe, socket or terminal (a background job's /dev/null does not count).

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "fakes/fake_platform.h"

namespace {

std::optional<std::uint16_t> parse_port(int argc, char** argv) {
  if (argc < 2) return std::uint16_t{0};
  const std::string_view text = argv[1];
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return port;
}

bool stdin_can_close() {
  struct stat info {};
  if (::fstat(STDIN_FILENO, &info) != 0) return false;
  return S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || ::isatty(STDIN_FILENO) == 1;
}

// True when the poll saw the end of standard input rather than mere input.
bool stdin_ended() {
  char discard[4096];
  const ssize_t got = ::read(STDIN_FILENO, discard, sizeof discard);
  return got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN);
}

void serve_until_told_to_stop(int signal_fd) {
  const bool watch_stdin = stdin_can_close();
  pollfd watched[2] = {{signal_fd, POLLIN, 0}, {watch_stdin ? STDIN_FILENO : -1, POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[0].revents != 0) return;
    if (watched[1].revents != 0 && stdin_ended()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<std::uint16_t> port = parse_port(argc, argv);
  if (!port) {
    std::fprintf(stderr, "usage: %s [PORT]\n", argv[0]);
    return 2;
  }
  // Blocked before any thread starts, so that only the signalfd sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::fprintf(stderr, "signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  const auto started = mervok::test::FakePlatform::start({.port = *port, .tls = std::nullopt});
  if (!started.platform) {
    std::fprintf(stderr, "%s\n", started.error.c_str());
    return 1;
  }
  std::printf("listening on %s\n", started.platform->base_url().c_str());
  std::fflush(stdout);
  serve_until_told_to_stop(signal_fd);
  ::close(signal_fd);
  return 0;
}
