// Managed key providers: registry lookup, the in-memory table, the mode and
// argument builders, the command provider's reply decoding, and the command
// provider run against a real child process.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/key_text.h"
#include "internal/open_descriptors.h"
#include "local/keys/command_provider.h"
#include "local/keys/in_memory_provider.h"
#include "local/keys/provider_registry.h"
#include "support/base64.h"

namespace mervok::local {
namespace {

using Mode = KeyTransportMode;

// Byte i is first + i, so keys built from different first values differ in every byte and show
// which provider answered; first 0 gives 0, 1, ..., 31.
std::string key_bytes(std::uint8_t first) {
  std::string bytes(32, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(first + i);
  return bytes;
}

// The string returned by key_bytes lives until the end of this full expression, so its data
// pointer stays valid while the SecretKey is constructed.
support::SecretKey secret(std::uint8_t first) {
  return support::SecretKey(reinterpret_cast<const std::uint8_t*>(key_bytes(first).data()));
}

// The key as its bytes on success, the error text otherwise.
std::string outcome(const Result<support::SecretKey>& key) {
  // One text for both outcomes lets each table hold keys and error messages in a single expected
  // column.
  return key ? std::string(test::text_of_key(*key)) : key.error().text();
}

// Each provider holds a single key under "ref", so the bytes a resolve of "ref" returns reveal
// which registered provider was used.
SharedKeyProvider in_memory(std::string name, std::uint8_t first = 0) {
  InMemoryManagedSymmetricKeyProvider::KeyTable keys;
  keys.emplace("ref", secret(first));
  return std::make_shared<const InMemoryManagedSymmetricKeyProvider>(std::move(name), default_key_transport_modes(),
                                                                     std::move(keys));
}

// With no name requested, one registered provider is used whatever its name, even an empty one,
// while none or two give errors. A requested name must match exactly, case and spaces included,
// and is shown quoted with quotes and newlines escaped.
TEST(ProviderRegistry, Lookup) {
  const struct {
    std::vector<std::string> registered;
    std::optional<std::string> requested;
    std::string expected;  // the provider's name, or the error text
  } cases[] = {
      {{},
       std::nullopt,
       "Invalid input: managed key execution requires a registered symmetric key provider, but none were configured"},
      {{}, "a", R"(Invalid input: managed symmetric key provider "a" is not registered)"},
      {{"only"}, std::nullopt, "only"},
      {{""}, std::nullopt, ""},
      {{"only"}, "only", "only"},
      {{"only"}, "other", R"(Invalid input: managed symmetric key provider "other" is not registered)"},
      {{"Only"}, "only", R"(Invalid input: managed symmetric key provider "only" is not registered)"},
      {{"only"}, " only", R"(Invalid input: managed symmetric key provider " only" is not registered)"},
      {{"a", "b"},
       std::nullopt,
       "Invalid input: multiple managed symmetric key providers are registered; specify provider_name in the key "
       "source"},
      {{"a", "b", "c"}, "b", "b"},
      {{"a", "b"}, "say \"hi\"\n", R"(Invalid input: managed symmetric key provider "say \"hi\"\n" is not registered)"},
  };
  for (const auto& c : cases) {
    ManagedSymmetricKeyProviderRegistry registry;
    for (const auto& name : c.registered) register_managed_symmetric_key_provider(registry, in_memory(name));
    const auto found = find_managed_symmetric_key_provider(registry, c.requested);
    // The requested name, or "-" for none, labels a failing case.
    EXPECT_EQ(found ? std::string((*found)->name()) : found.error().text(), c.expected) << c.requested.value_or("-");
  }
}

// Registering under a name already present replaces that entry rather than adding a second one.
TEST(ProviderRegistry, LaterRegistrationReplacesAndReleasesTheEarlier) {
  ManagedSymmetricKeyProviderRegistry registry;
  auto first = in_memory("same", 1);
  // first is moved into the registry, so this weak_ptr expires only if the registry lets go of the
  // earlier provider.
  const std::weak_ptr<const ManagedSymmetricKeyProvider> watch = first;
  register_managed_symmetric_key_provider(registry, std::move(first));
  register_managed_symmetric_key_provider(registry, in_memory("same", 2));
  EXPECT_TRUE(watch.expired());
  ASSERT_EQ(registry.size(), 1u);
  const auto found = find_managed_symmetric_key_provider(registry, std::nullopt);
  ASSERT_TRUE(found);
  // key_bytes(2) proves the later registration answers.
  EXPECT_EQ(outcome((*found)->resolve({"ref", std::nullopt})), key_bytes(2));
}

TEST(InMemoryProvider, Resolve) {
  InMemoryManagedSymmetricKeyProvider::KeyTable keys;
  keys.emplace("alpha", secret(1));
  keys.emplace("beta", secret(2));
  const InMemoryManagedSymmetricKeyProvider provider("vault", default_key_transport_modes(), std::move(keys));
  // A reference naming another provider still resolves here, matching of the reference is exact,
  // and the error quotes the reference with a tab escaped as \t.
  const struct {
    ManagedSymmetricKeyReference reference;
    std::string expected;
  } cases[] = {
      {{"alpha", std::nullopt}, key_bytes(1)},
      {{"beta", "some other provider"}, key_bytes(2)},
      {{"Alpha", std::nullopt},
       R"(Invalid input: managed symmetric key reference "Alpha" is not available from provider "vault")"},
      {{"alpha ", std::nullopt},
       R"(Invalid input: managed symmetric key reference "alpha " is not available from provider "vault")"},
      {{"tab\there", std::nullopt},
       R"(Invalid input: managed symmetric key reference "tab\there" is not available from provider "vault")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(provider.resolve(c.reference)), c.expected) << c.reference.key_reference;
  // Each resolve hands out its own copy: wiping one leaves the table intact.
  auto taken = provider.resolve({"alpha", std::nullopt});
  ASSERT_TRUE(taken);
  taken->wipe();
  EXPECT_EQ(outcome(provider.resolve({"alpha", std::nullopt})), key_bytes(1));
}

// Only adjacent equal modes collapse into one, as std::unique would, so a mode can still appear
// twice with another between; both builders apply the same rule.
TEST(ProviderBuilders, ModesDropOnlyConsecutiveRepeats) {
  const struct {
    std::vector<Mode> given;
    std::vector<Mode> stored;
  } cases[] = {
      {{Mode::WrappedKeyReference, Mode::WrappedKeyReference, Mode::LocalProvided, Mode::WrappedKeyReference},
       {Mode::WrappedKeyReference, Mode::LocalProvided, Mode::WrappedKeyReference}},
      {{Mode::AuthorizedKeyRelease, Mode::AuthorizedKeyRelease, Mode::LocalProvided},
       {Mode::AuthorizedKeyRelease, Mode::LocalProvided}},
      {{Mode::KemEncapsulatedCek, Mode::KemEncapsulatedCek, Mode::KemEncapsulatedCek}, {Mode::KemEncapsulatedCek}},
      {{Mode::LocalProvided, Mode::WrappedKeyReference}, {Mode::LocalProvided, Mode::WrappedKeyReference}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto memory = in_memory_provider_with_transport_modes(
        InMemoryManagedSymmetricKeyProvider("m", default_key_transport_modes(), {}), c.given);
    EXPECT_EQ(memory.supported_transport_modes(), c.stored);
    auto command = command_provider_with_transport_modes(
        CommandManagedSymmetricKeyProvider("c", default_key_transport_modes(), "tool", {}), c.given);
    EXPECT_EQ(command.supported_transport_modes(), c.stored);
  }
  // The defaults are these two modes, in this order.
  EXPECT_EQ(default_key_transport_modes(), (std::vector<Mode>{Mode::WrappedKeyReference, Mode::AuthorizedKeyRelease}));
}

TEST(ProviderBuilders, ArgumentsAreKeptAsGiven) {
  auto provider = command_provider_with_args(
      CommandManagedSymmetricKeyProvider("c", default_key_transport_modes(), "tool", {{"A", "1"}}), {"x", "x", ""});
  // The list is stored as given, repeats and empty strings included.
  EXPECT_EQ(provider.args(), (std::vector<std::string>{"x", "x", ""}));
  provider = command_provider_with_args(std::move(provider), {"y"});
  // A second call replaces the arguments instead of appending, while name, command and environment
  // carry over.
  EXPECT_EQ(provider.args(), (std::vector<std::string>{"y"}));
  EXPECT_EQ(provider.name(), "c");
  EXPECT_EQ(provider.command(), "tool");
  EXPECT_EQ(provider.env().at("A"), "1");
}

// The same key, key_bytes(0), that the fixture's successful replies are expected to yield below.
const std::string kFixtureKeyB64 = support::base64_encode(key_bytes(0));

// Surrounding whitespace, an array in place of the object, and unknown members are accepted. JSON
// faults come back as serialization errors, base64 and length faults as invalid input. Each object
// in the two-object case is 12 + 44 + 2 = 58 characters, so the trailing characters start at
// column 59.
TEST(CommandProviderReply, Decoding) {
  const std::string key = kFixtureKeyB64;
  const struct {
    std::string output;
    std::string expected;
  } cases[] = {
      {R"({"key_b64":")" + key + R"("})", key_bytes(0)},
      {" \r\n\t"
       R"({"key_b64":")" +
           key + "\"}\n\n",
       key_bytes(0)},
      {R"([")" + key + R"("])", key_bytes(0)},
      {R"({"other":{"deep":[1,2,{"x":"y"}]},"key_b64":")" + key + R"(","more":null})", key_bytes(0)},
      {"",
       "Serialization error: failed to decode managed symmetric key provider command output: "
       "EOF while parsing a value at line 1 column 0"},
      {R"({"key_b64":")" + key + R"("}{"key_b64":")" + key + R"("})",
       "Serialization error: failed to decode managed symmetric key provider command output: "
       "trailing characters at line 1 column 59"},
      {"{}",
       "Serialization error: failed to decode managed symmetric key provider command output: "
       "missing field `key_b64` at line 1 column 2"},
      {"[]",
       "Serialization error: failed to decode managed symmetric key provider command output: "
       "invalid length 0, expected struct CommandManagedSymmetricKeyProviderResponse with 1 element "
       "at line 1 column 2"},
      {R"({"key_b64":"a","key_b64":"b"})",
       "Serialization error: failed to decode managed symmetric key provider command output: "
       "duplicate field `key_b64` at line 1 column 24"},
      {R"({"key_b64":null})",
       "Serialization error: failed to decode managed symmetric key provider command output: "
       "invalid type: null, expected a string at line 1 column 15"},
      {R"({"key_b64":12345})",
       "Serialization error: failed to decode managed symmetric key provider command output: "
       "invalid type: integer, expected a string at line 1 column 16"},
      {"{\"key_b64\":\"\xff\"}",
       "Serialization error: failed to decode managed symmetric key provider command "
       "output: invalid unicode code point at line 1 column 14"},
      {R"({"key_b64":")" + key.substr(0, key.size() - 1) + R"("})",
       "Invalid input: managed symmetric key provider command returned invalid base64 key material: "
       "Invalid padding"},
      {R"({"key_b64":"*AAA"})",
       "Invalid input: managed symmetric key provider command returned invalid base64 key "
       "material: Invalid symbol 42, offset 0."},
      {R"({"key_b64":")" + support::base64_encode(std::string(16, 'k')) + R"("})",
       "Invalid input: managed symmetric key provider command must return exactly 32 bytes of key material"},
      {R"({"key_b64":")" + support::base64_encode(std::string(33, 'k')) + R"("})",
       "Invalid input: managed symmetric key provider command must return exactly 32 bytes of key material"},
      {R"({"key_b64":""})",
       "Invalid input: managed symmetric key provider command must return exactly 32 bytes of key material"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decode_command_provider_reply(c.output)), c.expected) << c.output;
}

// A reply that is a bare string most likely is the key itself: the error must not show it.
TEST(CommandProviderReply, DecodeErrorsNeverQuoteTheOutput) {
  const std::string key = kFixtureKeyB64;
  const std::string outputs[] = {'"' + key + '"', R"([")" + key + R"(",")" + key + R"("])", "[[\"" + key + "\"]]",
                                 R"({"key_b64":[")" + key + R"("]})", R"({"key_b64":)" + key};
  // The outputs are a bare quoted key, keys nested in arrays, and an unquoted key after the member
  // name; no message may hold even the key's first eight characters.
  for (const auto& output : outputs) {
    const auto decoded = decode_command_provider_reply(output);
    ASSERT_FALSE(decoded) << output;
    EXPECT_EQ(decoded.error().message().find(key.substr(0, 8)), std::string::npos) << decoded.error().message();
  }
  // The bare string is 44 + 2 = 46 characters; the error names only its type, with the column at
  // its end.
  EXPECT_EQ(outcome(decode_command_provider_reply('"' + key + '"')),
            "Serialization error: failed to decode managed symmetric key provider command output: "
            "invalid type: string, expected struct CommandManagedSymmetricKeyProviderResponse at line 1 column 46");
}

const std::string kFixture = MERVOK_KEY_PROVIDER_FIXTURE;
// Error texts show the command in quotes, so cases compare against this quoted form.
const std::string kQuotedFixture = '"' + kFixture + '"';

// Every provider built here is named "fixture", which the request to the child reports as
// provider_name and which the concurrency case looks up.
CommandManagedSymmetricKeyProvider fixture_provider(std::vector<std::string> args, platform::TextMap env = {},
                                                    std::string command = kFixture) {
  return command_provider_with_args(
      CommandManagedSymmetricKeyProvider("fixture", default_key_transport_modes(), std::move(command), std::move(env)),
      std::move(args));
}

// Requests default to reference "ref" with no provider named.
std::string run_fixture(std::vector<std::string> args, ManagedSymmetricKeyReference reference = {"ref", std::nullopt}) {
  return outcome(fixture_provider(std::move(args)).resolve(reference));
}

// Children of this process, running or not yet reaped.
std::size_t child_processes() {
  const std::string self = std::to_string(getpid());
  std::size_t count = 0;
  DIR* dir = opendir("/proc");
  // Only numeric /proc entries are processes; the rest are skipped.
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name in stat sits in parentheses and may itself hold spaces or ')', so fields
    // are read after the last ')': first the state, then the parent pid.
    const auto after_name = line.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(line.substr(after_name + 1));
    std::string state;
    std::string parent;
    fields >> state >> parent;
    // A zombie keeps its /proc entry until reaped, so an unreaped child is counted too.
    count += parent == self;
  }
  closedir(dir);
  return count;
}

bool sigpipe_blocked_or_pending() {
  sigset_t mask;
  // With a null new set, pthread_sigmask only reports the calling thread's mask.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  sigset_t pending;
  sigpending(&pending);
  // True if SIGPIPE is still blocked or waiting, so a case can check that writing to a closed pipe
  // left no signal state behind.
  return sigismember(&mask, SIGPIPE) == 1 || sigismember(&pending, SIGPIPE) == 1;
}

// Child failures become connection errors quoting the command. The text the child gave follows ":
// " with whitespace trimmed, including no-break, ideographic and em spaces and NEL; an invalid
// byte such as \xFF becomes U+FFFD, and text that trims to nothing leaves out the colon.
TEST(CommandProvider, RepliesAndFailures) {
  const std::string failed = "Connection error: managed symmetric key provider command " + kQuotedFixture + " failed";
  const std::string undecodable =
      "Serialization error: failed to decode managed symmetric key provider command output: ";
  const struct {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"valid"}, key_bytes(0)},
      {{"extra-member"}, key_bytes(0)},
      {{"flood"}, key_bytes(0)},
      {{"valid", support::base64_encode(key_bytes(9))}, key_bytes(9)},
      {{"wrong-length"},
       "Invalid input: managed symmetric key provider command must return exactly 32 bytes of key material"},
      {{"bad-base64"},
       "Invalid input: managed symmetric key provider command returned invalid base64 key material: "
       "Invalid padding"},
      {{"two-objects"}, undecodable + "trailing characters at line 1 column 59"},
      {{"empty"}, undecodable + "EOF while parsing a value at line 1 column 0"},
      {{"bare-string"},
       undecodable + "invalid type: string, expected struct "
                     "CommandManagedSymmetricKeyProviderResponse at line 1 column 46"},
      {{"fail"}, failed + ": some text"},
      {{"fail", ""}, failed},
      {{"fail", " \t\r\n\xC2\xA0\xE3\x80\x80"}, failed},
      {{"fail", "\xE2\x80\x83 bad \xFF byte\xC2\x85"}, failed + ": bad \xEF\xBF\xBD byte"},
      {{"signal"}, failed + ": about to be killed"},
  };
  // The first argument labels a failing case.
  for (const auto& c : cases) EXPECT_EQ(run_fixture(c.args), c.expected) << c.args.front();
}

// The provider's environment overrides a host variable of the same name and adds new ones,
// host-only variables still reach the child, and arguments arrive unexpanded: "a b; echo $HOME"
// comes back verbatim as a variable name with no value.
TEST(CommandProvider, ChildSeesTheRequestArgumentsAndEnvironment) {
  ASSERT_EQ(setenv("MERVOK_FIXTURE_SHARED", "host", 1), 0);
  ASSERT_EQ(setenv("MERVOK_FIXTURE_HOST_ONLY", "inherited", 1), 0);
  const auto provider = fixture_provider(
      {"echo", "MERVOK_FIXTURE_SHARED", "MERVOK_FIXTURE_ADDED", "MERVOK_FIXTURE_HOST_ONLY", "a b; echo $HOME"},
      {{"MERVOK_FIXTURE_SHARED", "child"}, {"MERVOK_FIXTURE_ADDED", "x=y"}});
  // The child receives JSON naming the provider, the reference with its quotes escaped, and a null
  // requested provider.
  EXPECT_EQ(outcome(provider.resolve({"key \"1\"", std::nullopt})),
            "Connection error: managed symmetric key provider command " + kQuotedFixture +
                R"( failed: {"provider_name":"fixture","key_reference":"key \"1\"","requested_provider_name":null})"
                "\nMERVOK_FIXTURE_SHARED=child\nMERVOK_FIXTURE_ADDED=x=y\nMERVOK_FIXTURE_HOST_ONLY=inherited"
                "\na b; echo $HOME=(unset)");
  // A provider name set in the reference is passed on as requested_provider_name.
  EXPECT_NE(outcome(provider.resolve({"k", "fixture"})).find(R"("requested_provider_name":"fixture"})"),
            std::string::npos);
  // The host environment is unchanged afterwards: the provider's variables reach only the child.
  EXPECT_STREQ(std::getenv("MERVOK_FIXTURE_SHARED"), "host");
  EXPECT_EQ(std::getenv("MERVOK_FIXTURE_ADDED"), nullptr);
  unsetenv("MERVOK_FIXTURE_SHARED");
  unsetenv("MERVOK_FIXTURE_HOST_ONLY");
}

// Launch failures use their own message quoting the command with escapes; a missing path, a name
// not found on PATH and the empty command all report ENOENT.
TEST(CommandProvider, LaunchFailures) {
  EXPECT_EQ(
      outcome(fixture_provider({}, {}, "/nonexistent/dir/\"key\"tool").resolve({"r", std::nullopt})),
      R"(Connection error: failed to launch managed symmetric key provider command "/nonexistent/dir/\"key\"tool": )"
      "No such file or directory (os error 2)");
  {
    // Searched for along a PATH of one directory this user can search: a
    // directory it may not search (another user's, in a PATH inherited
    // through su) makes the search end with EACCES instead.
    const char* kept = std::getenv("PATH");
    // PATH is copied before setenv, because the pointer getenv returned may not stay valid after
    // it.
    const std::string saved = kept != nullptr ? kept : "";
    ASSERT_EQ(setenv("PATH", kFixture.substr(0, kFixture.rfind('/')).c_str(), 1), 0);
    EXPECT_EQ(
        outcome(fixture_provider({}, {}, "mervok-no-such-program-anywhere").resolve({"r", std::nullopt})),
        R"(Connection error: failed to launch managed symmetric key provider command "mervok-no-such-program-anywhere": )"
        "No such file or directory (os error 2)");
    // The caller's PATH is restored, or removed if there was none, so later cases search as
    // before.
    if (kept != nullptr) {
      setenv("PATH", saved.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  EXPECT_EQ(outcome(fixture_provider({}, {}, "").resolve({"r", std::nullopt})),
            R"(Connection error: failed to launch managed symmetric key provider command "": )"
            "No such file or directory (os error 2)");
  // A NUL would cut the text short: the child would run something else than configured.
  EXPECT_EQ(outcome(fixture_provider({"valid"}, {}, kFixture + std::string("\0x", 2)).resolve({"r", std::nullopt})),
            "Connection error: failed to launch managed symmetric key provider command \"" + kFixture +
                "\\0x\": nul byte found in provided data");
  // The same refusal covers a NUL inside an argument or an environment value.
  EXPECT_NE(outcome(fixture_provider({"valid", std::string("a\0b", 3)}).resolve({"r", std::nullopt})).find("nul byte"),
            std::string::npos);
  EXPECT_NE(
      outcome(fixture_provider({"valid"}, {{"A", std::string("\0", 1)}}).resolve({"r", std::nullopt})).find("nul byte"),
      std::string::npos);
}

// The child exits without reading a request far larger than a pipe holds.
TEST(CommandProvider, WriteFailureNeitherKillsTheHostNorLeavesAChild) {
  const std::size_t children = child_processes();
  // 4 << 20 is 4 MiB of reference text; the failure arrives as EPIPE, os error 32, rather than
  // SIGPIPE ending this process.
  EXPECT_EQ(run_fixture({"no-read"}, {std::string(4 << 20, 'r'), std::nullopt}),
            "Connection error: failed to send key reference to managed symmetric key provider command " +
                kQuotedFixture + ": Broken pipe (os error 32)");
  // SIGPIPE must be neither left blocked nor pending once the call returns.
  EXPECT_FALSE(sigpipe_blocked_or_pending());
  // The child that quit early has been reaped.
  EXPECT_EQ(child_processes(), children);
}

// Output on both streams far beyond a pipe's size while the request is still being written.
TEST(CommandProvider, LargeRequestAndFloodingOutputDoNotStall) {
  // Both the 4 MiB request and the child's output exceed a pipe's buffer, so they must move at
  // once; writing all first and reading after would leave both sides waiting.
  EXPECT_EQ(run_fixture({"flood"}, {std::string(4 << 20, 'r'), "p"}), key_bytes(0));
}

TEST(CommandProvider, LeavesNoDescriptorOrChildBehind) {
  const std::size_t descriptors = test::open_descriptors();
  const std::size_t children = child_processes();
  // 256 << 10 is 256 KiB per request across every fixture mode, plus a launch failure; descriptor
  // and child counts must match afterwards.
  for (const char* mode : {"valid", "fail", "signal", "empty", "no-read", "flood"}) {
    (void)run_fixture({mode}, {std::string(256 << 10, 'r'), std::nullopt});
  }
  (void)outcome(fixture_provider({}, {}, "/nonexistent").resolve({"r", std::nullopt}));
  EXPECT_EQ(test::open_descriptors(), descriptors);
  EXPECT_EQ(child_processes(), children);
}

// Eight threads of ten rounds alternate by the parity of t + round, so each thread makes five
// command and five in-memory resolves, forty of each in all, against one shared registry.
TEST(CommandProvider, ConcurrentResolvesStartIndependentChildren) {
  ManagedSymmetricKeyProviderRegistry registry;
  register_managed_symmetric_key_provider(
      registry, std::make_shared<const CommandManagedSymmetricKeyProvider>(fixture_provider({"valid"})));
  register_managed_symmetric_key_provider(registry, in_memory("memory", 5));
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  // Each thread writes only its own slot, so no lock is needed; an empty slot means every round
  // returned the expected key.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const bool command = (t + round) % 2 == 0;
        const auto provider = find_managed_symmetric_key_provider(registry, command ? "fixture" : "memory");
        const std::string got = provider ? outcome((*provider)->resolve({"ref", std::nullopt})) : "lookup failed";
        // The fixture yields key_bytes(0) and the memory provider key_bytes(5), so a reply from
        // the wrong provider shows.
        if (got != key_bytes(command ? 0 : 5)) failures[t] = got;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace mervok::local
