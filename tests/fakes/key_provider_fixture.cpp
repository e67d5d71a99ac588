// A stand-in key provider command for the tests. The first argument picks the
// behaviour; every reply key is the bytes 0..31 unless one is given.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kKeyB64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::_Exit(90);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_all_stdin(int from = STDIN_FILENO) {
  std::string input;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(from, chunk, sizeof chunk);
    if (n == 0) return input;
    if (n < 0) std::_Exit(91);
    input.append(chunk, static_cast<std::size_t>(n));
  }
}

int reply(std::string_view text) {
  read_all_stdin();
  write_all(STDOUT_FILENO, text);
  return 0;
}

int reply_with_key(std::string_view key_b64) { return reply("{\"key_b64\":\"" + std::string(key_b64) + "\"}\n"); }

// Shows what the child received: its input, then NAME=value for each further argument.
int echo(int argc, char** argv) {
  std::string shown = read_all_stdin();
  for (int i = 2; i < argc; ++i) {
    const char* value = std::getenv(argv[i]);
    shown += std::string("\n") + argv[i] + "=" + (value != nullptr ? value : "(unset)");
  }
  write_all(STDERR_FILENO, shown);
  return 4;
}

// Fills both output pipes many times over before it reads its input.
int flood() {
  const std::string spaces(65536, ' ');
  const std::string noise(65536, 'x');
  for (int i = 0; i < 64; ++i) {
    write_all(STDOUT_FILENO, spaces);
    write_all(STDERR_FILENO, noise);
  }
  return reply_with_key(kKeyB64);
}

// Replies only when its open descriptors are exactly 0, 1 and 2; else fails
// and names them.
int only_standard_streams() {
  read_all_stdin();
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) std::_Exit(92);
  std::string open;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == std::to_string(dirfd(dir))) continue;
    open += open.empty() ? "" : " ";
    open += name;
  }
  closedir(dir);
  if (open == "0 1 2") return reply_with_key(kKeyB64);
  write_all(STDERR_FILENO, "open descriptors: " + open);
  return 5;
}

// Returns once the test lets it: it opens the FIFO at `path` for reading,
// which lets the test's open for writing return, and waits for the end of
// what the test writes there.
void wait_for_release(const char* path) {
  if (path == nullptr) std::_Exit(93);
  const int fifo = ::open(path, O_RDONLY);
  if (fifo < 0) std::_Exit(94);
  char discard[256];
  while (::read(fifo, discard, sizeof discard) > 0) {
  }
  ::close(fifo);
}

// Replies only once the test lets it, with its input read.
int held(const char* path) {
  read_all_stdin();
  wait_for_release(path);
  write_all(STDOUT_FILENO, "{\"key_b64\":\"" + std::string(kKeyB64) + "\"}\n");
  return 0;
}

// Leaves a copy of the input in the file at `copy` and replies.
int copy_and_reply(const char* copy, const std::string& input) {
  const int file = copy != nullptr ? ::open(copy, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
  if (file < 0) std::_Exit(95);
  write_all(file, input);
  ::close(file);
  write_all(STDOUT_FILENO, "{\"key_b64\":\"" + std::string(kKeyB64) + "\"}\n");
  return 0;
}

// Waits for the test before it reads any input, then leaves a copy of the
// input in the file at `copy` and replies.
int held_before_input(const char* path, const char* copy) {
  wait_for_release(path);
  return copy_and_reply(copy, read_all_stdin());
}

// Reads its whole input, through descriptor 0 or through the name /dev/stdin
// (a new open file of its own, as `cat /dev/stdin` makes), leaves a copy of
// it in the file at `copy`, and replies.
int copy_input(const char* copy, bool by_name) {
  const int in = by_name ? ::open("/dev/stdin", O_RDONLY | O_CLOEXEC) : STDIN_FILENO;
  if (in < 0) std::_Exit(96);
  return copy_and_reply(copy, read_all_stdin(in));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const char* extra = argc > 2 ? argv[2] : nullptr;
  if (mode == "valid") return reply_with_key(extra != nullptr ? extra : kKeyB64);
  if (mode == "echo") return echo(argc, argv);
  if (mode == "wrong-length") return reply_with_key("AAECAwQFBgcICQoLDA0ODw==");
  if (mode == "bad-base64") return reply_with_key(kKeyB64.substr(0, kKeyB64.size() - 1));
  if (mode == "two-objects")
    return reply(R"({"key_b64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})"
                 R"({"key_b64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})");
  if (mode == "extra-member")
    return reply(R"({"note":[1,{"a":null}],"key_b64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})");
  if (mode == "bare-string") return reply("\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"");
  if (mode == "empty") return reply("");
  if (mode == "fail") {
    read_all_stdin();
    write_all(STDERR_FILENO, extra != nullptr ? extra : "  some text \r\n");
    return 3;
  }
  if (mode == "no-read") return 0;
  if (mode == "flood") return flood();
  if (mode == "only-standard-streams") return only_standard_streams();
  if (mode == "held") return held(extra);
  if (mode == "copy-input") return copy_input(extra, false);
  if (mode == "copy-input-by-name") return copy_input(extra, true);
  if (mode == "held-before-input") return held_before_input(extra, argc > 3 ? argv[3] : nullptr);
  // Killed only after its whole input is in, so the host's write never meets a closed pipe.
  if (mode == "signal") {
    read_all_stdin();
    write_all(STDERR_FILENO, "about to be killed\n");
    std::raise(SIGKILL);
  }
  write_all(STDERR_FILENO, "unknown fixture mode");
  return 99;
}
