/*
 * Answers requests for the application's embedded files. `serve_asset` reduces a request path to a
 * table key, tries a short list of candidates ending with the application page, and builds the
 * response from the first one that reads. For HTML it also extends the content-security policy
 * text with the page's script hashes and a new nonce. The helpers keep no state between requests.
 */
#include "shell/serve.hpp"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace shell {
namespace {

// Returns 0 to 15, or -1 for a character that is not a hexadecimal digit; `percent_decode` relies
// on the negative value to leave such text alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Matches the end of the key, case-sensitively. The caller passes the key of the entry found and
// not the requested path, so "/about" answered by "/about.html" is still sent as text/html.
std::string_view content_type(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"},  {".png", "image/png"},       {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".ico", "image/x-icon"},   {".webp", "image/webp"},     {".mp4", "video/mp4"},
      {".webm", "video/webm"},       {".txt", "text/plain"},     {".xml", "application/xml"}, {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  };
  for (auto& [ext, type] : kTypes)
    if (key.ends_with(ext)) return type;
  return "application/octet-stream";
}

// A CSP nonce source: 128 random bits in hexadecimal.
std::string nonce() {
  std::array<unsigned char, 16> b{};
  // `RAND_bytes` returns 1 on success; after any other result the bytes come from
  // `std::random_device`, keeping the low 8 bits of each draw.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "'nonce-";
  for (auto x : b) {
    // High half first, so byte 0x3f becomes "3f" and 16 bytes give 32 digits.
    out.push_back(hex[x >> 4]);
    out.push_back(hex[x & 15]);
  }
  return out + "'";
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Adds `sources` at the end of the directive `name`, or as a new directive at the end of the policy.
void add_sources(std::string& csp, std::string_view name, std::span<const std::string_view> sources) {
  // Without sources the policy stays untouched; a bare "script-src" would forbid all scripts.
  if (sources.empty()) return;
  std::string joined;
  for (auto s : sources) joined.append(" ").append(s);
  std::size_t start = 0;
  // Each round handles the text between two semicolons. When none is left, `end` is the size and
  // `start` moves past it, which ends the loop.
  while (start <= csp.size()) {
    std::size_t end = csp.find(';', start);
    if (end == std::string::npos) end = csp.size();
    std::size_t first = start;
    while (first < end && is_space(csp[first])) ++first;
    std::size_t name_end = first;
    while (name_end < end && !is_space(csp[name_end])) ++name_end;
    // Compares the whole name, so "script-src-elem" is not taken for "script-src". Only the first
    // match is extended, the one browsers use when a directive is repeated.
    if (std::string_view(csp).substr(first, name_end - first) == name) {
      // Inserts before trailing whitespace: adding 'x' to "script-src 'self' ; img-src *" gives
      // "script-src 'self' 'x' ; img-src *".
      std::size_t last = end;
      while (last > name_end && is_space(csp[last - 1])) --last;
      csp.insert(last, joined);
      return;
    }
    start = end + 1;
  }
  while (!csp.empty() && is_space(csp.back())) csp.pop_back();
  // Keeps the policy's own ending: "img-src *" becomes "img-src *; script-src 'x'", while "img-src
  // *;" keeps a closing semicolon after the new directive.
  const std::string directive = std::string(name) + joined;
  if (csp.empty()) {
    csp = directive;
  } else if (csp.back() == ';') {
    csp += " " + directive + ";";
  } else {
    csp += "; " + directive;
  }
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist, so a "%4" at the end is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, a slash. Decoding happens once: "%2541" becomes "%41" and
        // is not decoded again.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string extend_csp(std::string_view csp, std::string_view directive, std::span<const std::string_view> sources) {
  std::string out(csp);
  add_sources(out, directive, sources);
  return out;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view csp, std::string_view path) {
  // Cut before decoding, so an encoded "%3F" or "%23" stays part of the file name.
  path = path.substr(0, path.find_first_of("?#"));
  std::string decoded = percent_decode(path);
  std::string_view name = decoded;
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name.empty()) name = kApplicationPage.substr(1);

  // A decoded path is only ever a key of the table: "..", NUL or "\" name nothing and fall back.
  const std::string key = "/" + std::string(name);
  const AssetEntry* entry = nullptr;
  std::optional<std::vector<std::uint8_t>> body;
  // For "/docs" this tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html". An
  // entry that is found but cannot be read also passes on to the next candidate.
  for (const auto& candidate : {key, key + ".html", key + "/index.html", std::string(kApplicationPage)}) {
    entry = table.find(candidate);
    if (entry && (body = table.read(*entry))) break;
  }
  AssetResponse response;
  // Tests for a missing body, not an empty one: a zero-length file is served. It must precede any
  // use of `entry`, which may be null when nothing was read.
  if (!body) {
    response.status = 404;
    return response;
  }
  response.headers.emplace_back("content-type", content_type(entry->key));
  if (entry->key.ends_with(".html")) {
    const auto hashes = table.hashes(*entry);
    // A named local because `script_sources` holds only views; it must live until `extend_csp` has
    // copied the text.
    const std::string script_nonce = nonce();
    std::vector<std::string_view> script_sources(hashes.begin(), hashes.end());
    script_sources.push_back(script_nonce);
    // NOTE: "style-src" gets no nonce: a nonce there makes browsers ignore its 'unsafe-inline', and the
    // pages' inline styles would be dropped.
    response.headers.emplace_back("content-security-policy", extend_csp(csp, "script-src", script_sources));
  }
  response.body = std::move(*body);
  return response;
}

}  // namespace shell
