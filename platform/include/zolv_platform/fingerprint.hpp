#pragma once
// The system's fingerprint check: the fprintd service (net.reactivated.Fprint) on the system bus,
// reached over a private GDBus connection per call. A machine without the service, a device or
// an enrolled finger has no fingerprint check. Both calls block; nothing is logged.
#include <expected>
#include <string>

namespace zolv_platform::fingerprint {

// The default device exists and the current user has at least one enrolled finger.
bool available();

struct Failure {
  enum class Kind {
    NotAvailable,  // no service, no device or no enrolled finger
    CallFailed,    // no bus, a refused or failed call, the service or bus gone while waiting
    Unexpected,    // a final verification result other than a match or a no-match
  };
  Kind kind;
  std::string detail;  // the bus's error text, or the result name for Unexpected
};

// Claims the default device, verifies any enrolled finger, then stops and releases the device.
// Waits for the final result without a time-out. Only results sent by the service's current
// owner on the claimed device's path count. True for a match, false for a no-match.
std::expected<bool, Failure> authenticate();

}  // namespace zolv_platform::fingerprint
