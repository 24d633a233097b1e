#pragma once
// The embedded pages as compile-time data: every file of web/ compressed as one Brotli stream, found by
// key ("/pip.html") through a perfect-hash table the asset packer computes at build time, with the
// content-security-policy hashes of each page's inline scripts and of the scripts the shell injects into
// every page. Finding an entry allocates nothing; reading one decompresses it, every time.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace shell {

// FNV-1a over the key, started from `seed`: the packer and the lookup share it.
constexpr std::uint64_t asset_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h ^ (h >> 29);
}

struct AssetEntry {
  std::string_view key;
  // The Brotli stream in the table's data; aliases share one.
  std::uint32_t offset;
  std::uint32_t size;
  std::uint32_t decoded_size;
  // The page's own script hashes in `page_hashes` (none for a file that is not an HTML page).
  std::uint16_t first_hash;
  std::uint16_t hash_count;
};

// A script the shell runs at the start of every page, with its hash as a CSP source.
struct InjectedScript {
  std::string_view source;
  std::string_view hash;
};

struct AssetTable {
  std::span<const AssetEntry> entries;
  // A power-of-two number of slots, each an index into `entries` or -1.
  std::span<const std::int16_t> slots;
  std::uint64_t seed = 0;
  std::span<const std::uint8_t> data;
  std::span<const std::string_view> page_hashes;
  std::span<const InjectedScript> injected;

  // The entry of `key`, or null; constant time, no allocation.
  const AssetEntry* find(std::string_view key) const noexcept;
  // The decompressed bytes of `key`; nullopt when it is absent or its stream does not decompress.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  std::optional<std::vector<std::uint8_t>> read(const AssetEntry& entry) const;
  // The global hashes followed by the page's own ("'sha256-…'" sources).
  std::vector<std::string_view> hashes(const AssetEntry& entry) const;
};

}  // namespace shell
