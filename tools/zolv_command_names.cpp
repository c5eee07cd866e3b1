// Writes the command names the core knows as a JSON array (for the page's fake bridge).
// Usage: zolv-command-names <out.json>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "zolv_desktop_lib/commands.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: zolv-command-names <out.json>\n", stderr);
    return 2;
  }
  nlohmann::json names = nlohmann::json::array();
  for (const auto name : zolv_desktop_lib::known_command_names()) names.push_back(std::string(name));
  std::ofstream out(argv[1], std::ios::trunc);
  out << names.dump() << '\n';
  return out ? 0 : 1;
}
