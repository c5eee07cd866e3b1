#pragma once
// The system's interface list in the line layout of an ifconfig listing, built from getifaddrs()
// so nothing depends on an ifconfig program: a header line "name: flags=..." per interface, then
// one tab-indented "inet" or "inet6" line per address.
#include <string>

namespace zolv_platform {

// Empty when the list cannot be read.
std::string interface_listing();

}  // namespace zolv_platform
