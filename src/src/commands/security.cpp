/*
 * Answers the commands for the PIN, the duress PIN, lockout, lock mode, panic mode and the decoy
 * vault. PIN checks and settings go through the one PinAuth in the state: a handler takes its
 * lock, runs the call through run_blocking while the coroutine waits, and then turns the result
 * into JSON or an error. Handlers that change a PIN or the wipe threshold first read the decoy
 * flag and pass it on as memory_only. verify_pin links the parts, since its result can switch to
 * the decoy vault or start panic mode.
 */
#include <fmt/format.h>
#include <sodium.h>

#include "commands/groups.hpp"
#include "zolv_desktop_lib/blocking.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::commands {
namespace {

using pin_auth::PinText;

std::shared_ptr<spdlog::logger> log() { return logging::logger(logging::kDesktopCommands); }

// The PIN argument as a self-wiping copy; the text it came in is wiped.
std::expected<PinText, std::string> pin_argument(const Args& args, std::string_view key) {
  auto text = args.required<std::string>(key);
  if (!text) return std::unexpected(text.error());
  // The bytes are copied into the PinText before the wipe on the next line; the other order would
  // yield a PIN of zeros.
  PinText pin(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  if (!text->empty()) sodium_memzero(text->data(), text->size());
  return pin;
}

// The view borrows the bytes of `pin` and must not outlive it.
std::string_view as_text(const PinText& pin) {
  return {reinterpret_cast<const char*>(pin.data()), pin.size()};
}

// Returns a snapshot of the flag, and the lock is gone when the caller gets it. Callers therefore
// do not hold it together with the `pin_auth` lock they take next.
asio::awaitable<bool> decoy_active(ZolvState& state) {
  auto d = co_await state.decoy_active.lock();
  co_return *d;
}

asio::awaitable<CommandResult> setup_pin(const Args& args, ZolvState& state, const AppHandle&) {
  auto pin = pin_argument(args, "pin");
  CO_RETURN_IF_ERROR(pin);
  // The size counts bytes, and this test comes before the weak-PIN test, so a short PIN gets the
  // message about its length.
  if (pin->size() < 4) co_return std::unexpected(std::string("PIN must be at least 4 digits"));
  if (pin_auth::is_weak_pin(as_text(*pin))) {
    co_return std::unexpected(std::string(
        "PIN is too simple. Avoid sequential numbers (123456), repeated digits (111111), or common patterns (000000)."));
  }
  const bool memory_only = co_await decoy_active(state);
  auto p = co_await state.pin_auth.lock();
  PinAuth* auth = &*p;
  const PinText& text = *pin;
  // The closure holds a raw pointer into the locked field and a reference to the PIN. Both stay
  // valid because the lock and the PIN live in this suspended frame; unlocking before the await
  // ends would let another command use the same PinAuth meanwhile.
  auto r = co_await run_blocking([auth, &text, memory_only] { return auth->setup_pin(text, memory_only); });
  p.unlock();
  CO_RETURN_IF_ERROR(r);
  co_return ordered_json(nullptr);
}

// A correct PIN and the duress PIN are answered as values, "correct" and "duress". A wrong PIN, a
// lockout and a wipe are answered as errors.
asio::awaitable<CommandResult> verify_pin(const Args& args, ZolvState& state, const AppHandle&) {
  auto pin = pin_argument(args, "pin");
  CO_RETURN_IF_ERROR(pin);
  // Only a placeholder so that the result can be declared outside the lock's block; the call below
  // replaces it.
  std::expected<PinResult, std::string> r = std::unexpected(std::string());
  {
    auto p = co_await state.pin_auth.lock();
    PinAuth* auth = &*p;
    const PinText& text = *pin;
    // Ending the block after this call frees `pin_auth` before the result is acted on, so neither
    // the decoy switch nor panic mode starts with that lock held.
    r = co_await run_blocking([auth, &text] { return auth->verify_pin(text); });
  }
  CO_RETURN_IF_ERROR(r);
  switch (r->kind) {
    case PinResult::Kind::Success: co_return ordered_json("correct");
    case PinResult::Kind::Duress:
      // Shown before the answer: until then every command (and a reloaded page) would serve the
      // real data.
      co_await state.activate_decoy_vault();
      co_return ordered_json("duress");
    case PinResult::Kind::WrongPin: co_return std::unexpected(std::string("Wrong PIN"));
    case PinResult::Kind::LockedOut:
      co_return std::unexpected(fmt::format("Locked out. Try again in {} seconds", r->remaining_secs));
    // Leaves the switch instead of returning; this is the one case that goes on to the wipe below.
    case PinResult::Kind::WipeTriggered: break;
  }
  log()->error("[ZOLV] Auto-wipe triggered by PIN lockout");
  auto wiped = co_await state.execute_panic_mode();
  // A failed wipe reports its own error. A completed one still ends in an error, so the caller
  // cannot take it for an accepted PIN.
  CO_RETURN_IF_ERROR(wiped);
  co_return std::unexpected(std::string("Device wiped due to too many failed attempts"));
}

// Takes the same path as setup_pin with its own argument name and message, including the decoy
// flag read before the PIN lock.
asio::awaitable<CommandResult> setup_duress_pin(const Args& args, ZolvState& state, const AppHandle&) {
  auto pin = pin_argument(args, "duressPin");
  CO_RETURN_IF_ERROR(pin);
  if (pin->size() < 4) co_return std::unexpected(std::string("Duress PIN must be at least 4 digits"));
  const bool memory_only = co_await decoy_active(state);
  auto p = co_await state.pin_auth.lock();
  PinAuth* auth = &*p;
  const PinText& text = *pin;
  auto r = co_await run_blocking([auth, &text, memory_only] { return auth->setup_duress_pin(text, memory_only); });
  p.unlock();
  CO_RETURN_IF_ERROR(r);
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> is_pin_configured(const Args&, ZolvState& state, const AppHandle&) {
  auto p = co_await state.pin_auth.lock();
  PinAuth* auth = &*p;
  const bool configured = co_await run_blocking([auth] {
    // The refresh and the query run in one blocking call under one lock, so no other command can
    // change the PIN state between them.
    auth->refresh();
    return auth->is_pin_configured();
  });
  co_return ordered_json(configured);
}

asio::awaitable<CommandResult> get_lockout_state(const Args&, ZolvState& state, const AppHandle&) {
  auto p = co_await state.pin_auth.lock();
  PinAuth* auth = &*p;
  // The state is returned by value, so the JSON below is built from a copy and not from the locked
  // object.
  const LockoutState lockout = co_await run_blocking([auth] {
    auth->refresh();
    return auth->lockout_state();
  });
  co_return ordered_json(lockout);
}

asio::awaitable<CommandResult> set_wipe_threshold(const Args& args, ZolvState& state, const AppHandle&) {
  auto max_attempts = args.required<uint32_t>("maxAttempts");
  CO_RETURN_IF_ERROR(max_attempts);
  const bool memory_only = co_await decoy_active(state);
  auto p = co_await state.pin_auth.lock();
  PinAuth* auth = &*p;
  const uint32_t n = *max_attempts;
  auto r = co_await run_blocking([auth, n, memory_only] { return auth->set_wipe_threshold(n, memory_only); });
  p.unlock();
  CO_RETURN_IF_ERROR(r);
  co_return ordered_json(nullptr);
}

// Builds the whole mode before taking the lock and assigns it in one step. An unknown name returns
// earlier and leaves the present mode in force.
asio::awaitable<CommandResult> set_lock_mode(const Args& args, ZolvState& state, const AppHandle&) {
  auto mode = args.required<std::string>("mode");
  CO_RETURN_IF_ERROR(mode);
  auto idle = args.optional<uint32_t>("idleMinutes");
  CO_RETURN_IF_ERROR(idle);
  LockMode chosen;
  if (*mode == "every_launch") {
    chosen = LockMode{LockMode::Kind::EveryLaunch, 0};
  } else if (*mode == "after_idle") {
    // The idle time counts only for this mode: "after_idle" without idleMinutes gives 5, with
    // idleMinutes 10 it gives 10, and "never" with 10 stores 0.
    chosen = LockMode{LockMode::Kind::AfterIdle, idle->value_or(5)};
  } else if (*mode == "never") {
    chosen = LockMode{LockMode::Kind::Never, 0};
  } else {
    co_return std::unexpected("Unknown lock mode: " + *mode);
  }
  auto p = co_await state.pin_auth.lock();
  p->lock_mode = chosen;
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> should_show_lock(const Args&, ZolvState& state, const AppHandle&) {
  auto p = co_await state.pin_auth.lock();
  PinAuth* auth = &*p;
  // Refreshes before asking, like the other queries, so the answer rests on the refreshed state.
  const bool show = co_await run_blocking([auth] {
    auth->refresh();
    return auth->should_show_lock();
  });
  co_return ordered_json(show);
}

asio::awaitable<CommandResult> activate_panic_mode(const Args&, ZolvState& state, const AppHandle&) {
  auto r = co_await state.execute_panic_mode();
  CO_RETURN_IF_ERROR(r);
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> activate_decoy_vault(const Args&, ZolvState& state, const AppHandle&) {
  co_await state.activate_decoy_vault();
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> is_decoy_active(const Args&, ZolvState& state, const AppHandle&) {
  const bool active = co_await decoy_active(state);
  co_return ordered_json(active);
}

}  // namespace

void register_security_commands(CommandTable& table) {
  table.add("setup_pin", setup_pin);
  table.add("verify_pin", verify_pin);
  table.add("setup_duress_pin", setup_duress_pin);
  table.add("is_pin_configured", is_pin_configured);
  table.add("get_lockout_state", get_lockout_state);
  table.add("set_wipe_threshold", set_wipe_threshold);
  table.add("set_lock_mode", set_lock_mode);
  table.add("should_show_lock", should_show_lock);
  table.add("activate_panic_mode", activate_panic_mode);
  table.add("activate_decoy_vault", activate_decoy_vault);
  table.add("is_decoy_active", is_decoy_active);
}

}  // namespace zolv_desktop_lib::commands
