/*
 * Serves the front end's embedded files by exact path. A map from path to entry is built once from
 * the embedded table, and `find_asset` looks the path up there. On a hit it decompresses that
 * entry's Brotli stream into a new string and pairs it with a MIME type picked by the path's
 * ending. The map holds views and pointers into the embedded table, so it lives as long as that
 * table does. The Content-Security-Policy text is fixed.
 */
#include "assets/asset_table.hpp"

#include <brotli/decode.h>

#include <cstdint>
#include <unordered_map>

#include "error/app_error.hpp"

namespace kv::assets {
namespace {

using Index = std::unordered_map<std::string_view, const embedded::File*>;

const Index& index() {
  // Built on the first lookup; a function-local static is initialised once even when callers race.
  // If two entries shared a path, `emplace` would keep the first.
  static const Index built = [] {
    Index out;
    for (const auto& file : embedded::assets()) out.emplace(file.path, &file);
    return out;
  }();
  return built;
}

// The whole stream, every time: the program keeps only the compressed form.
std::string decode(const embedded::File& file) {
  // The buffer is exactly the recorded size. A stream that decodes to more bytes fails with a
  // non-success result, and one that decodes to fewer leaves `size` smaller, so either case
  // throws.
  std::string out(file.original_size, '\0');
  std::size_t size = out.size();
  auto result = BrotliDecoderDecompress(file.bytes.size(), file.bytes.data(), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.original_size)
    throw AppError::internal("flujo Brotli dañado").context("recurso " + std::string(file.path));
  return out;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".json", "application/json; charset=utf-8"},
      {".woff", "font/woff"},                 {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".ico", "image/x-icon"},
  };
  // The first ending that matches wins, in table order. For example, "/app.js" gives
  // text/javascript, "x.woff2" does not end in ".woff" so it gets font/woff2, and a path with no
  // listed ending gets octet-stream.
  for (const auto& t : types)
    if (path.ends_with(t.extension)) return t.type;
  return "application/octet-stream";
}

std::optional<Asset> find_asset(std::string_view path) {
  auto it = index().find(path);
  if (it == index().end()) return std::nullopt;
  // The content type views a static constexpr string, so it stays valid after this call returns.
  return Asset{decode(*it->second), content_type_for(path)};
}

std::span<const embedded::File> asset_files() { return embedded::assets(); }

std::string_view content_security_policy() {
  // Styles may be inline: the screens set style attributes (category colours).
  // Images may be data: URLs: the stylesheets draw their small icons so.
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
         "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
}

}  // namespace kv::assets
