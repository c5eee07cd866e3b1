// Network diagnostics. The interface walk and the multicast probe are not built yet: the answer
// is the one for a network where local discovery is unavailable, which points the user to the
// manual connection.
#include "zolv_desktop_lib/network.hpp"

namespace zolv_desktop_lib::network {

NetworkDiagnostics run_diagnostics() {
  NetworkDiagnostics d;
  d.vpn_detected = false;
  d.multicast_works = false;
  d.guidance = "LAN discovery is unavailable on this network. Use Direct Connect below to connect to a peer manually.";
  d.suggest_direct_connect = true;
  return d;
}

}  // namespace zolv_desktop_lib::network
