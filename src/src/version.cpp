/*
 * Returns the version as a view of a string literal, valid for the program's whole life.
 */
#include "zolv_desktop_lib/version.hpp"

namespace zolv_desktop_lib {

std::string_view version() { return "0.1.0"; }

}  // namespace zolv_desktop_lib
