#include <zolv_platform/fingerprint.hpp>

#include "commands/groups.hpp"
#include "zolv_desktop_lib/blocking.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::commands {
namespace {

namespace fp = zolv_platform::fingerprint;

// The check can wait on the user for as long as it takes: it gets a thread of its own, so it
// holds neither an I/O thread nor a thread of the blocking pool, and no lock.
asio::awaitable<CommandResult> biometric_available(const Args&, ZolvState&, const AppHandle&) {
  const bool available = co_await run_on_own_thread([] { return fp::available(); });
  co_return ordered_json(available);
}

asio::awaitable<CommandResult> biometric_authenticate(const Args& args, ZolvState&, const AppHandle&) {
  // The reason is read as the frame requires; the fingerprint service shows its own prompt.
  auto reason = args.required<std::string>("reason");
  CO_RETURN_IF_ERROR(reason);
  const auto outcome = co_await run_on_own_thread([] { return fp::authenticate(); });
  if (outcome) co_return ordered_json(*outcome);
  switch (outcome.error().kind) {
    case fp::Failure::Kind::NotAvailable:
      co_return std::unexpected(std::string("Fingerprint unlock not available on this device"));
    case fp::Failure::Kind::Unexpected:
      co_return std::unexpected("Unexpected biometric result: " + outcome.error().detail);
    case fp::Failure::Kind::CallFailed: break;
  }
  co_return std::unexpected("Failed to invoke fingerprint check: " + outcome.error().detail);
}

}  // namespace

void register_biometric_commands(CommandTable& table) {
  table.add("biometric_available", biometric_available);
  table.add("biometric_authenticate", biometric_authenticate);
}

}  // namespace zolv_desktop_lib::commands
