#include "ffi/last_error.h"

#include <utility>

namespace mervok::ffi {

namespace {

enum class SlotState : unsigned char { Uninitialised, Alive, Destroyed };

// Trivially destructible, so it stays readable for the whole thread exit and
// tells calls made from late thread-exit hooks that the slot is gone.
thread_local constinit SlotState slot_state = SlotState::Uninitialised;
// Set in place of a text when a call ran out of memory: storing it allocates
// nothing, not even the slot itself.
thread_local constinit bool out_of_memory = false;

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
  out_of_memory = false;
  if (auto* slot = last_error_slot()) *slot = std::move(text);
}

void set_out_of_memory_error() noexcept {
  if (slot_state == SlotState::Destroyed) return;
  // An untouched slot holds nothing, so it need not be created for this.
  if (slot_state == SlotState::Alive) last_error_slot()->reset();
  out_of_memory = true;
}

void clear_last_error() noexcept {
  out_of_memory = false;
  if (auto* slot = last_error_slot()) slot->reset();
}

std::optional<std::string_view> last_error_text() noexcept {
  const auto* slot = last_error_slot();
  if (slot == nullptr) return std::nullopt;
  if (out_of_memory) return kOutOfMemoryText;
  if (!slot->has_value()) return std::nullopt;
  return std::string_view(**slot);
}

}  // namespace mervok::ffi
