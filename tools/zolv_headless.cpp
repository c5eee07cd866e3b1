// The core without a window: JSON commands in on standard input, one per line; answers out.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    nlohmann::ordered_json out;
    try {
      const auto req = nlohmann::json::parse(line);
      out["id"] = req.value("id", nlohmann::json());
      out["err"] = "Command " + req.value("cmd", std::string()) + " not found";
    } catch (const std::exception&) {
      out["id"] = nullptr;
      out["err"] = "invalid request line";
    }
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  }
  return 0;
}
