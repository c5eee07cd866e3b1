#include "zolv_crypto/compression.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <zstd.h>

namespace zolv_crypto::compression {
namespace {

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

ZSTD_CCtx* thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> c(ZSTD_createCCtx());
  return c.get();
}

ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> d(ZSTD_createDCtx());
  return d.get();
}

// Grows a secret buffer without leaving an unwiped copy behind.
void grow(SecretBytes& buf, std::size_t used, std::size_t new_size) {
  SecretBytes bigger(new_size);
  if (used != 0) std::memcpy(bigger.data(), buf.data(), used);
  buf = std::move(bigger);
}

}  // namespace

std::expected<std::vector<uint8_t>, CryptoError> compress(std::span<const uint8_t> input, int level) {
  ZSTD_CCtx* cctx = thread_cctx();
  if (cctx == nullptr) return std::unexpected(CryptoError::compression_failed());
  std::vector<uint8_t> out(ZSTD_compressBound(input.size()));
  const std::size_t n = ZSTD_compressCCtx(cctx, out.data(), out.size(), input.data(), input.size(), level);
  if (ZSTD_isError(n)) return std::unexpected(CryptoError::compression_failed());
  out.resize(n);
  return out;
}

std::expected<SecretBytes, CryptoError> decompress(std::span<const uint8_t> input, std::size_t max_output) {
  const auto fail = [] { return std::unexpected(CryptoError::decompression_failed()); };
  ZSTD_DCtx* dctx = thread_dctx();
  if (dctx == nullptr) return fail();

  // Fast path: the body is exactly one frame that states its size, within the cap. One-shot
  // decoding writes straight into a buffer of that size and fails if the frame produces more.
  if (!input.empty()) {
    const unsigned long long declared = ZSTD_getFrameContentSize(input.data(), input.size());
    const std::size_t frame_len = ZSTD_findFrameCompressedSize(input.data(), input.size());
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && !ZSTD_isError(frame_len) &&
        frame_len == input.size() && declared <= max_output) {
      SecretBytes out(static_cast<std::size_t>(declared));
      ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
      const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), input.data(), input.size());
      if (ZSTD_isError(n) || n != declared) return fail();
      return out;
    }
  }

  // General path: stream every frame, never holding more than the cap plus one chunk.
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  // A window larger than the cap is never needed for output that must fit under it.
  ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, 24);
  const std::size_t chunk = ZSTD_DStreamOutSize();
  SecretBytes out;
  std::size_t used = 0;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::size_t last = 0;  // 0 once the latest frame is complete
  bool any_frame = false;
  while (in.pos < in.size || last != 0) {
    if (out.size() - used < chunk) {
      if (used > max_output) return fail();
      const std::size_t want = std::max<std::size_t>(out.size() * 2, used + chunk);
      grow(out, used, want >= max_output ? max_output + chunk : want);
    }
    ZSTD_outBuffer ob{out.data() + used, out.size() - used, 0};
    const std::size_t before = in.pos;
    last = ZSTD_decompressStream(dctx, &ob, &in);
    if (ZSTD_isError(last)) return fail();
    any_frame = true;
    used += ob.pos;
    if (used > max_output) return fail();
    if (ob.pos == 0 && in.pos == before && last != 0 && in.pos == in.size) return fail();  // truncated frame
  }
  if (!any_frame) return fail();  // an empty body is no zstd data
  out.resize(used);
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  return out;
}

}  // namespace zolv_crypto::compression
