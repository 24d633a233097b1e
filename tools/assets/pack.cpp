// Build-time asset packer: every file of the pages folder compressed with Brotli into one C++ source,
// with a perfect-hash table over the keys, the CSP hashes of each page's inline scripts and the scripts the
// shell injects into every page with their hashes.
//
//   orvane_pack --web DIR --out OUT.cpp [--inject SCRIPT.js]... [--alias KEY=TARGET]...
//
// OUT.cpp defines `config::asset_table()`. Files under assets/ named "stem-XXXXXXXX.ext" must carry the
// first eight characters of the URL-safe Base64 SHA-256 of their content: a stale name fails the build.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "cpp_literal.hpp"
#include "page_scripts.hpp"
#include "shell/asset_table.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Ends the process with status 1. main opens the output only after its checks of the input, so a
// failed check leaves an earlier OUT.cpp untouched.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "orvane_pack: %s\n", message.c_str());
  std::exit(1);
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// EVP_EncodeBlock writes four characters for every three bytes and then a NUL, which the extra
// byte makes room for and the resize drops: a 32-byte digest gets 4 * 11 + 1 = 45 bytes and ends
// as 44 characters.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha256_base64(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof digest);
}

// The CSP source of a script: "'sha256-" + 44 Base64 characters + "'".
std::string csp_hash(std::string_view script) { return "'sha256-" + sha256_base64(script) + "'"; }

// The replaced characters keep '/' out of a file name. The padding '=' stands at the end of the 44
// characters and never reaches the first eight.
std::string fingerprint(const Bytes& content) {
  auto b64 = sha256_base64(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  std::replace(b64.begin(), b64.end(), '+', '-');
  std::replace(b64.begin(), b64.end(), '/', '_');
  return b64.substr(0, 8);
}

bool is_text(const fs::path& p) {
  static const std::vector<std::string> text = {".html", ".js", ".mjs", ".css", ".svg", ".json", ".txt", ".xml"};
  return std::find(text.begin(), text.end(), p.extension().string()) != text.end();
}

Bytes brotli(const Bytes& in, bool text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  // Brotli gives 0 when the bound does not fit in size_t.
  if (size == 0) size = in.size() + 1024;
  Bytes out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             in.size(), in.data(), &size, out.data()))
    fail("Brotli compression failed");
  out.resize(size);
  return out;
}

// One row of the generated kEntries; offset and size locate the compressed stream in the joined
// data.
struct Entry {
  std::string key;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t decoded_size = 0;
  std::vector<std::string> hashes;
  // An alias shares its target's stream and hashes.
  std::optional<std::size_t> alias_of;
};

// The smallest seed that puts every key in a slot of its own.
std::uint64_t find_seed(const std::vector<Entry>& entries, std::size_t slots) {
  // slots is a power of two, so masking with slots - 1 keeps the low bits of the hash as a slot
  // number: with 8 slots the mask is 7. One clash rules the seed out.
  for (std::uint64_t seed = 0; seed < 1'000'000; ++seed) {
    std::vector<bool> used(slots);
    bool clash = false;
    for (auto& e : entries) {
      const auto slot = shell::asset_hash(e.key, seed) & (slots - 1);
      if (used[slot]) {
        clash = true;
        break;
      }
      used[slot] = true;
    }
    if (!clash) return seed;
  }
  // Two equal keys end here too, such as an alias named like a file: they share a slot under every
  // seed.
  fail("no perfect hash found for the keys");
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Args {
  fs::path web;
  fs::path out;
  std::vector<fs::path> inject;
  std::vector<std::pair<std::string, std::string>> aliases;
};

Args read_args(int argc, char** argv) {
  Args a;
  // A last flag without its value is not read by this loop. The argc test below catches it: argc
  // counts the program name, so it is odd when every flag has a value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--web") {
      a.web = value;
    } else if (flag == "--out") {
      a.out = value;
    } else if (flag == "--inject") {
      a.inject.emplace_back(value);
    } else if (flag == "--alias") {
      // The first '=' splits, so a target may hold one but a key may not: "/=/index.html" gives
      // the key "/" and the target "/index.html".
      const auto eq = value.find('=');
      if (eq == std::string::npos) fail("--alias takes KEY=TARGET");
      a.aliases.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else {
      fail("unknown flag " + std::string(flag));
    }
  }
  if (argc % 2 == 0 || a.web.empty() || a.out.empty())
    fail("usage: orvane_pack --web DIR --out OUT.cpp [--inject SCRIPT.js]... [--alias KEY=TARGET]...");
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = read_args(argc, argv);
  std::vector<fs::path> files;
  for (auto& f : fs::recursive_directory_iterator(args.web))
    if (f.is_regular_file()) files.push_back(f.path());
  // Directory iteration has no fixed order; sorting makes the offsets, entry numbers and seed the
  // same for the same files.
  std::sort(files.begin(), files.end());

  // Any eight such characters between a hyphen and the final extension count as a fingerprint:
  // assets/my-fontface.woff2 is checked against "fontface", while the second dot in
  // assets/app-1234abcd.js.map prevents a match.
  static const std::regex fingerprinted(R"(^assets/.*-([A-Za-z0-9_-]{8})\.[A-Za-z0-9]+$)");
  Bytes data;
  std::vector<Entry> entries;
  for (auto& f : files) {
    const auto rel = fs::relative(f, args.web).generic_string();
    const Bytes content = read_file(f);
    std::smatch m;
    if (std::regex_match(rel, m, fingerprinted) && m[1] != fingerprint(content))
      fail(f.string() + ": its name should carry the fingerprint " + fingerprint(content));
    // The offset is the end of data before this file's stream is appended, so the entry has to be
    // made before the insert.
    Entry e{"/" + rel, static_cast<std::uint32_t>(data.size()), 0, static_cast<std::uint32_t>(content.size()), {}, {}};
    const Bytes packed = brotli(content, is_text(f));
    e.size = static_cast<std::uint32_t>(packed.size());
    data.insert(data.end(), packed.begin(), packed.end());
    if (f.extension() == ".html") {
      const std::string_view html(reinterpret_cast<const char*>(content.data()), content.size());
      for (auto& s : tools::inline_scripts(html)) e.hashes.push_back(csp_hash(s));
    }
    entries.push_back(std::move(e));
  }
  for (auto& [key, target] : args.aliases) {
    // The target is a key with its leading slash. Earlier aliases are in entries too, so an alias
    // may name one of them.
    auto it = std::ranges::find(entries, target, &Entry::key);
    if (it == entries.end()) fail("alias target " + target + " is not a file of the pages");
    // The copy and the index are taken before push_back, which may reallocate entries and
    // invalidate the iterator.
    Entry alias = *it;
    alias.key = key;
    alias.alias_of = static_cast<std::size_t>(it - entries.begin());
    entries.push_back(std::move(alias));
  }
  // Aliases count as well. The limit keeps entry numbers within the std::int16_t of kSlots.
  if (entries.empty() || entries.size() > 16384) fail("the pages folder must hold 1 to 16384 files");

  // At least twice as many slots as entries leaves half of them free, which makes a seed without
  // clashes easier to find: 3 entries get 8 slots, 5 get 16.
  const std::size_t slots = std::bit_ceil(std::max<std::size_t>(8, 2 * entries.size()));
  const std::uint64_t seed = find_seed(entries, slots);
  std::vector<int> slot_of(slots, -1);
  for (std::size_t i = 0; i < entries.size(); ++i)
    slot_of[shell::asset_hash(entries[i].key, seed) & (slots - 1)] = static_cast<int>(i);

  std::string src =
      "// Generated at build time by tools/assets/pack.cpp from the pages folder.\n"
      "#include \"config/assets.hpp\"\n\nnamespace config {\nnamespace {\n\n";
  src += "constexpr char kData[] =\n" + tools::cpp_literal(data) + ";\n\n";
  std::vector<std::string> page_hashes;
  // Where each entry's hashes start in page_hashes. An alias comes after its target, whose start
  // is then known: pages with 2 and 1 hashes start at 0 and 2, and an alias of the first gets 0
  // again.
  std::vector<std::size_t> first_hash(entries.size());
  src += "constexpr shell::AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& e = entries[i];
    first_hash[i] = e.alias_of ? first_hash[*e.alias_of] : page_hashes.size();
    if (!e.alias_of) page_hashes.insert(page_hashes.end(), e.hashes.begin(), e.hashes.end());
    src += "    {" + cpp_string(e.key) + ", " + std::to_string(e.offset) + ", " + std::to_string(e.size) + ", " +
           std::to_string(e.decoded_size) + ", " + std::to_string(first_hash[i]) + ", " +
           std::to_string(e.hashes.size()) + "},\n";
  }
  src += "};\n\nconstexpr std::int16_t kSlots[] = {";
  for (std::size_t i = 0; i < slots; ++i) src += (i ? ", " : "") + std::to_string(slot_of[i]);
  src += "};\n\n";
  // C++ has no empty arrays, so without hashes the array is left out and the table gets {}
  // instead; the same goes for kInjected.
  if (!page_hashes.empty()) {
    src += "constexpr std::string_view kPageHashes[] = {\n";
    for (auto& h : page_hashes) src += "    " + cpp_string(h) + ",\n";
    src += "};\n\n";
  }
  std::string injected;
  for (std::size_t i = 0; i < args.inject.size(); ++i) {
    const Bytes script = read_file(args.inject[i]);
    const std::string name = "kScript" + std::to_string(i);
    src += "constexpr char " + name + "[] =\n" + tools::cpp_literal(script) + ";\n";
    // The literal adds a NUL to the array; the explicit length keeps it out of the script, whose
    // hash covers the file's bytes alone.
    injected += "    {std::string_view(" + name + ", " + std::to_string(script.size()) + "), " +
                cpp_string(csp_hash(std::string_view(reinterpret_cast<const char*>(script.data()), script.size()))) +
                "},\n";
  }
  if (!injected.empty()) src += "\nconstexpr shell::InjectedScript kInjected[] = {\n" + injected + "};\n";
  // The initializers are positional and must follow the member order of shell::AssetTable.
  src +=
      "\n}  // namespace\n\nconst shell::AssetTable& asset_table() {\n  static const shell::AssetTable table{\n"
      "      kEntries,\n      kSlots,\n      " +
      std::to_string(seed) + "u,\n      {reinterpret_cast<const std::uint8_t*>(kData), " + std::to_string(data.size()) +
      "},\n      " + (page_hashes.empty() ? "{}" : "kPageHashes") + ",\n      " +
      (injected.empty() ? "{}" : "kInjected") + ",\n  };\n  return table;\n}\n\n}  // namespace config\n";
  std::ofstream out(args.out, std::ios::binary);
  out << src;
  if (!out) fail("cannot write " + args.out.string());
  return 0;
}
