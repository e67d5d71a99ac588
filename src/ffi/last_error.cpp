#include "ffi/last_error.h"

#include <utility>

namespace mervok::ffi {

namespace {

enum class SlotState : unsigned char { Uninitialised, Alive, Destroyed };

// Trivially destructible, so it stays readable for the whole thread exit and
// tells calls made from late thread-exit hooks that the slot is gone.
thread_local constinit SlotState slot_state = SlotState::Uninitialised;

struct Slot {
  std::optional<std::string> text;
  Slot() noexcept { slot_state = SlotState::Alive; }
  ~Slot() { slot_state = SlotState::Destroyed; }
};

std::optional<std::string>* last_error_slot() noexcept {
  if (slot_state == SlotState::Destroyed) return nullptr;
  thread_local Slot slot;
  return &slot.text;
}

}  // namespace

void set_last_error(std::string text) noexcept {
  if (auto* slot = last_error_slot()) *slot = std::move(text);
}

void clear_last_error() noexcept {
  if (auto* slot = last_error_slot()) slot->reset();
}

std::optional<std::string> last_error_text() {
  auto* slot = last_error_slot();
  if (slot == nullptr) return std::nullopt;
  return *slot;
}

}  // namespace mervok::ffi
