/*
 * Supplies a Clipboard whose reads and writes both fail with the same fixed message, so a caller
 * gets an ordinary error instead of a null object.
 */
#include "zolv_platform/clipboard.hpp"

namespace zolv_platform {
namespace {

class UnavailableClipboard final : public Clipboard {
 public:
  std::expected<void, std::string> set_text(const std::string&) override {
    return std::unexpected(std::string(kClipboardUnavailable));
  }
  std::expected<std::string, std::string> read_text() override {
    return std::unexpected(std::string(kClipboardUnavailable));
  }
};

}  // namespace

std::shared_ptr<Clipboard> unavailable_clipboard() { return std::make_shared<UnavailableClipboard>(); }

}  // namespace zolv_platform
