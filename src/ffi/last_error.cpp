#include "ffi/last_error.h"

#include <pthread.h>

#include <new>
#include <utility>

namespace mervok::ffi {

namespace {

enum class SlotState : unsigned char { Uninitialised, Alive, Destroyed };

using Text = std::optional<std::string>;

// A thread's slot is trivially destructible and lives in the static TLS block
// (initial-exec), so reaching it allocates nothing: neither a dynamic TLS
// block, which glibc allocates on a dlopen'ed library's first access from a
// thread, nor a C++ thread-exit registration. glibc ends the process when
// either of those cannot be allocated. Its text is released at thread exit
// through a thread key instead.
struct Slot {
  SlotState state = SlotState::Uninitialised;
  // Set in place of a text when a call ran out of memory: storing it
  // allocates nothing, not even the slot's registration.
  bool out_of_memory = false;
  alignas(Text) unsigned char storage[sizeof(Text)] = {};

  Text& text() noexcept { return *std::launder(reinterpret_cast<Text*>(storage)); }
};
[[gnu::tls_model("initial-exec")]] constinit thread_local Slot slot;

void release_slot(void* released) noexcept {
  auto* ending = static_cast<Slot*>(released);
  ending->text().~Text();
  ending->state = SlotState::Destroyed;
}

// The key that releases each thread's text when the thread ends: created when
// the library is loaded and deleted when it is unloaded, so that no thread
// exit runs code that is gone.
pthread_key_t release_key;
bool release_key_created = false;
struct ReleaseKeyLifetime {
  ReleaseKeyLifetime() noexcept { release_key_created = pthread_key_create(&release_key, release_slot) == 0; }
  ReleaseKeyLifetime(const ReleaseKeyLifetime&) = delete;
  ReleaseKeyLifetime& operator=(const ReleaseKeyLifetime&) = delete;
  ~ReleaseKeyLifetime() {
    if (!release_key_created) return;
    release_key_created = false;
    pthread_key_delete(release_key);
    // The unloading thread's own text; threads still running keep theirs.
    if (slot.state == SlotState::Alive) release_slot(&slot);
  }
};
const ReleaseKeyLifetime release_key_lifetime;

// The calling thread's text, made alive on first need; null once the thread
// is exiting and its slot is gone, or when its release at exit cannot be
// registered (only for want of memory, or of thread keys).
Text* live_text() noexcept {
  if (slot.state == SlotState::Alive) return &slot.text();
  if (slot.state == SlotState::Destroyed || !release_key_created) return nullptr;
  // glibc stores the values of a process's first 32 keys without allocating;
  // past those it may allocate, and says so when that fails.
  if (pthread_setspecific(release_key, &slot) != 0) return nullptr;
  new (slot.storage) Text();
  slot.state = SlotState::Alive;
  return &slot.text();
}

}  // namespace

void set_last_error(std::string text) noexcept {
  Text* stored = live_text();
  if (stored == nullptr) {
    set_out_of_memory_error();
    return;
  }
  slot.out_of_memory = false;
  *stored = std::move(text);
}

void set_out_of_memory_error() noexcept {
  if (slot.state == SlotState::Destroyed) return;
  if (slot.state == SlotState::Alive) slot.text().reset();
  slot.out_of_memory = true;
}

void clear_last_error() noexcept {
  slot.out_of_memory = false;
  // An untouched slot holds nothing, so it need not be made alive for this.
  if (slot.state == SlotState::Alive) slot.text().reset();
}

std::optional<std::string_view> last_error_text() noexcept {
  if (slot.state == SlotState::Destroyed) return std::nullopt;
  if (slot.out_of_memory) return kOutOfMemoryText;
  if (slot.state != SlotState::Alive || !slot.text().has_value()) return std::nullopt;
  return std::string_view(*slot.text());
}

}  // namespace mervok::ffi
