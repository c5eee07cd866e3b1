/*
 * Declares the accessor that gives the library's version as a string view.
 */
#pragma once
#include <string_view>

namespace zolv_desktop_lib {

std::string_view version();

}  // namespace zolv_desktop_lib
