#pragma once
// Text forms shared by the commands and the network loop.
#include <string>

namespace zolv_desktop_lib {

// White space (every Unicode White_Space character) removed from both ends.
std::string trim_white_space(const std::string& s);

}  // namespace zolv_desktop_lib
