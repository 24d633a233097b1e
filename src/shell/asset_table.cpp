/*
 * Finds embedded files through a perfect-hash table and decompresses them on request. `get` chains
 * `find` and `read`; a caller already holding an entry can go straight to `read` or `hashes`.
 */
#include "shell/asset_table.hpp"

#include <brotli/decode.h>

namespace shell {

const AssetEntry* AssetTable::find(std::string_view key) const noexcept {
  if (slots.empty()) return nullptr;
  // The mask acts as a modulo: with 8 slots, a hash of 29 lands in slot 5.
  const auto slot = slots[asset_hash(key, seed) & (slots.size() - 1)];
  if (slot < 0) return nullptr;
  const auto& entry = entries[static_cast<std::size_t>(slot)];
  // An unknown key can still hash to an occupied slot, so the key itself decides.
  return entry.key == key ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const auto* entry = find(key);
  if (!entry) return std::nullopt;
  return read(*entry);
}

std::optional<std::vector<std::uint8_t>> AssetTable::read(const AssetEntry& entry) const {
  if (std::size_t{entry.offset} + entry.size > data.size()) return std::nullopt;
  std::vector<std::uint8_t> out(entry.decoded_size);
  // Goes in as the buffer's capacity and comes back as the bytes written; a stream shorter than
  // `decoded_size` is refused below.
  std::size_t decoded = out.size();
  // An empty file still has a stream; the decoder wants somewhere to write.
  std::uint8_t none = 0;
  if (BrotliDecoderDecompress(entry.size, data.data() + entry.offset, &decoded, out.empty() ? &none : out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != out.size())
    return std::nullopt;
  return out;
}

std::vector<std::string_view> AssetTable::hashes(const AssetEntry& entry) const {
  std::vector<std::string_view> out;
  out.reserve(injected.size() + entry.hash_count);
  for (auto& s : injected) out.push_back(s.hash);
  for (std::size_t i = 0; i < entry.hash_count && entry.first_hash + i < page_hashes.size(); ++i)
    out.push_back(page_hashes[entry.first_hash + i]);
  return out;
}

}  // namespace shell
