// Sending a file: read once after the checks and stripped, then handed to the node as one
// metadata record and one record per chunk. The whole file's SHA-256 (which the first record
// carries) is taken while the first chunk's record is made and the cache copy is written, and
// each record is made on the blocking pool while the one before it goes out.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/primitives.hpp>
#include <zolv_crypto/uuid.hpp>
#include <zolv_files/chunk.hpp>
#include <zolv_files/exif.hpp>
#include <zolv_network/node.hpp>
#include <zolv_p2p/peer_id.hpp>
#include <zolv_platform/app_dirs.hpp>
#include <zolv_platform/files.hpp>
#include <zolv_runtime/text_time.hpp>

#include "zolv_desktop_lib/blocking.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/media_cache.hpp"
#include "zolv_desktop_lib/protocol.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger(logging::kDesktopState); }

std::string mime_type_for(const std::string& extension) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"png", "image/png"},       {"jpg", "image/jpeg"},      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},   {"mp4", "video/mp4"},       {"mov", "video/quicktime"},
      {"pdf", "application/pdf"}, {"jpeg", "image/jpeg"},     {"webp", "image/webp"},
  };
  for (const auto& [ext, mime] : kTable) {
    if (extension == ext) return std::string(mime);
  }
  return "application/octet-stream";
}

std::string base64(std::span<const uint8_t> bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string errno_text(int e) { return std::strerror(e); }

// The file's bytes, or "Failed to read file: {}". Only a regular file (links resolved) within
// the size limit is opened for reading; a FIFO or device would block or never end, and the
// application's own folder holds the key store and the database.
std::expected<std::vector<uint8_t>, std::string> read_sendable_file(const std::filesystem::path& path) {
  auto fail = [](const std::string& why) { return std::unexpected("Failed to read file: " + why); };
  std::error_code ec;
  const auto real = std::filesystem::canonical(path, ec);
  if (ec) return fail(ec.message());
  if (auto data = zolv_platform::app_data_dir()) {
    std::error_code dec;
    const auto real_data = std::filesystem::canonical(*data, dec);
    if (!dec) {
      const auto rel = real.lexically_relative(real_data);
      if (!rel.empty() && *rel.begin() != "..") return fail("files in the application's data folder are not sent");
    }
  }
  struct stat st{};
  if (::stat(real.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > zolv_files::kMaxFileSize) {
    return fail(fmt::format("larger than the limit of {} bytes", zolv_files::kMaxFileSize));
  }
  // O_NONBLOCK: should the path have turned into a FIFO since the check, opening it cannot hang.
  zolv_platform::UniqueFd fd(::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_text(errno));
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > zolv_files::kMaxFileSize) {
    return fail(fmt::format("larger than the limit of {} bytes", zolv_files::kMaxFileSize));
  }
  // One byte more than the limit is read at most: a file that grows meanwhile still ends here.
  std::vector<uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > zolv_files::kMaxFileSize) return fail(fmt::format("larger than the limit of {} bytes", zolv_files::kMaxFileSize));
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

asio::awaitable<std::expected<Message, std::string>> ZolvState::send_file_message(std::string conversation_id,
                                                                                std::string file_path) {
  const std::filesystem::path path(file_path);
  std::string name = path.filename().empty() ? std::string("file") : sanitize_utf8(path.filename().string());
  std::string extension;
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
    extension = name.substr(dot + 1);
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::string mime = mime_type_for(extension);
  const uint64_t sent_at = own_message_time();

  // Everything that can refuse the send is checked before the file is read.
  std::optional<std::string> peer;
  {
    auto p = co_await peer_conversations.lock();
    for (const auto& [id, conversation] : *p) {
      if (conversation == conversation_id) {
        peer = id;
        break;
      }
    }
  }
  std::optional<zolv_p2p::PeerId> peer_id;
  if (peer) {
    auto parsed = zolv_p2p::PeerId::from_string(*peer);
    if (!parsed) co_return std::unexpected("Invalid peer ID: " + parsed.error().message);
    peer_id = std::move(*parsed);
    auto nc = co_await node_commands.lock();
    if (!*nc) co_return std::unexpected(std::string("Network not started"));
  }

  // Filled on the blocking pool (an expected<vector> result trips GCC 12's free-nonheap check).
  auto file = std::make_shared<std::vector<uint8_t>>();
  std::string error;
  const bool read = co_await run_blocking([&path, &file, &error] {
    auto r = read_sendable_file(path);
    if (!r) {
      error = r.error();
      return false;
    }
    *file = std::move(*r);
    return true;
  });
  if (!read) co_return std::unexpected(error);
  log()->info("[ZOLV] File send: {} ({} bytes, {})", name, file->size(), mime);

  if (mime.starts_with("image/")) {
    const uint64_t before = file->size();
    co_await run_blocking([&file] { *file = zolv_files::strip_image_metadata(*file); });
    if (file->size() < before) {
      log()->info("[ZOLV] EXIF stripped: {} → {} bytes (removed {} bytes of metadata)", before, file->size(),
                  before - file->size());
    }
  }
  // From here on the bytes do not change; the work below shares them.
  const std::shared_ptr<const std::vector<uint8_t>> bytes = file;
  const uint64_t total = bytes->size();
  const std::size_t count = zolv_files::chunk_count(total);
  log()->info("[ZOLV] File chunked: {} chunks, {} bytes total", count, total);

  std::optional<std::filesystem::path> cached_path;
  // Named, never built in a co_await's argument list: GCC 12 would destroy such a lambda twice.
  auto store = [bytes, extension] { return media_cache::store_file(*bytes, extension); };
  auto cached = co_await start_blocking(store);

  if (peer_id) {
    auto send = [&](std::vector<uint8_t> payload) -> asio::awaitable<bool> {
      auto nc = co_await node_commands.lock();
      if (!*nc) co_return false;
      zolv_network::NodeCommand command(zolv_network::NodeCommand::SendMessage{*peer_id, std::move(payload)});
      auto sent = co_await (*nc)->send(std::move(command));
      co_return sent.has_value();
    };
    const std::string transfer_id = zolv_crypto::new_uuid_v4();
    auto chunk_record = [bytes, transfer_id](std::size_t i) {
      const auto piece = std::span<const uint8_t>(*bytes).subspan(
          i * zolv_files::kChunkSize, std::min(zolv_files::kChunkSize, bytes->size() - i * zolv_files::kChunkSize));
      const protocol::FileChunk chunk{transfer_id, static_cast<uint32_t>(i),
                                      zolv_crypto::hex_encode(zolv_files::blake3_digest(piece)), base64(piece)};
      return protocol::build_payload(protocol::WireKind::KIND_FILE_CHUNK,
                                     std::string_view(protocol::write_file_chunk(chunk)));
    };
    auto hash = [bytes] { return zolv_crypto::primitives::sha256(*bytes); };
    auto sha256 = co_await start_blocking(hash);
    std::optional<zolv_runtime::Pending<std::vector<uint8_t>>> next;
    auto job_for = [chunk_record](std::size_t i) { return [chunk_record, i] { return chunk_record(i); }; };
    if (count > 0) {
      auto job = job_for(0);
      next = co_await start_blocking(job);
    }
    const std::string file_hash = zolv_crypto::hex_encode(co_await sha256.get());
    // Nothing goes out before the cache copy is written: one that fails stops the send whole,
    // never with a peer holding part of it.
    auto c = co_await cached.get();
    if (!c) co_return std::unexpected("Cache store failed: " + c.error());
    cached_path = std::move(*c);
    const protocol::FileMetadata metadata{transfer_id, name, mime, total, static_cast<uint32_t>(count), file_hash};
    auto payload = protocol::build_payload(protocol::WireKind::KIND_FILE_METADATA,
                                           std::string_view(protocol::write_file_metadata(metadata)));
    if (!co_await send(std::move(payload))) co_return std::unexpected(std::string("Send failed: channel closed"));
    for (std::size_t i = 0; i < count; ++i) {
      auto chunk_payload = co_await next->get();
      // The next record is made while this one waits for room in the node's queue.
      if (i + 1 < count) {
        auto job = job_for(i + 1);
        next = co_await start_blocking(job);
      }
      if (!co_await send(std::move(chunk_payload))) {
        co_return std::unexpected(std::string("Send failed: channel closed"));
      }
    }
    log()->info("[ZOLV] File sent to peer: {} chunks, {} total bytes", count, total);
  }
  if (!cached_path) {
    auto c = co_await cached.get();
    if (!c) co_return std::unexpected("Cache store failed: " + c.error());
    cached_path = std::move(*c);
  }

  Message m;
  m.id = zolv_crypto::new_uuid_v4();
  m.conversation_id = conversation_id;
  m.text = name;
  m.timestamp = sent_at;
  m.is_mine = true;
  m.status = "sent";
  m.attachment_path = sanitize_utf8(cached_path->string());
  m.attachment_name = name;
  m.attachment_mime = mime;
  m.encrypted_size = total;
  co_await messages.modify([&](auto& v) { insert_by_time(v[conversation_id], m); });
  co_await crypto_stats.modify([&](auto& v) { v.bytes_encrypted += total; });
  co_await persist_message(m);
  log()->info("[ZOLV] File message stored: {} ({} bytes, {} chunks, EXIF stripped)", name, total, count);
  co_return m;
}

}  // namespace zolv_desktop_lib
