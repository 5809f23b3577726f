#include "assets/asset_table.hpp"

namespace kv::assets {

// Placeholder until the front end is embedded.
std::optional<Asset> find_asset(std::string_view) { return std::nullopt; }
std::span<const embedded::File> asset_files() { return {}; }

}  // namespace kv::assets
