#pragma once
// Files compiled into the program: the schema migrations, the translation
// catalogues, the front-end assets and the window's icons.
#include <cstddef>
#include <span>
#include <string_view>

namespace kv::embedded {

struct File {
  std::string_view path;               // table key
  std::span<const unsigned char> bytes;  // as stored (Brotli for assets)
  std::size_t original_size;
};

std::span<const File> migrations();
std::span<const File> catalogues();
std::span<const File> assets();  // Brotli streams, keys "/index.html", …
std::span<const File> icons();   // the window icon's PNGs, keys "16x16.png", …

inline std::string_view as_text(const File& f) {
  return {reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()};
}

}  // namespace kv::embedded
