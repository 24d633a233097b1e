#include "llm/repo.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "util/diag.hpp"
#include "util/utf8.hpp"

namespace llm {

namespace {

// Directory names never entered.
constexpr std::string_view SKIP_DIRS[] = {
    ".git",   "node_modules", "target",        "dist",          "build",    "__pycache__", ".next",
    "vendor", ".vscode",      ".idea",         ".cache",        "coverage", ".venv",       "venv",
    "env",    "Pods",         ".gradle",       ".parcel-cache", ".turbo",   ".svelte-kit", ".nuxt",
    ".expo",  ".pnpm-store",  ".pytest_cache", ".mypy_cache",   ".tox",     ".nyc_output"};
static_assert(std::size(SKIP_DIRS) == 27);

// File extensions that count as code; case matters.
constexpr std::string_view CODE_EXTS[] = {
    "rs",  "ts",         "tsx",      "js",    "jsx",    "py",   "java",  "go",      "c",   "cpp", "h",
    "hpp", "css",        "scss",     "html",  "json",   "toml", "yaml",  "yml",     "sql", "sh",  "swift",
    "kt",  "rb",         "php",      "vue",   "svelte", "s",    "asm",   "S",       "md",  "cfg", "ini",
    "env", "dockerfile", "makefile", "cmake", "gradle", "xml",  "proto", "graphql", "tf",  "hcl", "lua",
    "r",   "m",          "mm",       "scala", "clj",    "ex",   "exs",   "erl",     "hs",  "ml",  "fs",
    "cs",  "vb",         "pl",       "pm",    "zig",    "nim",  "dart",  "elm"};
static_assert(std::size(CODE_EXTS) == 63);

// Whole file names `read_repo` leaves out.
constexpr std::string_view SKIP_FILES[] = {"yarn.lock",  ".DS_Store",      "thumbs.db",
                                           "Cargo.lock", "pnpm-lock.yaml", "package-lock.json"};

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// The part of a file name after its last dot; a name whose only dot is its first character has none.
std::optional<std::string_view> extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_code_file(std::string_view name) {
  const auto ext = extension(name);
  return ext && util::is_valid_utf8(*ext) && listed(CODE_EXTS, *ext);
}

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// `dir` and an entry's name joined with one "/".
std::string joined(std::string_view dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(name);
  return path;
}

// The directories on the way from the root to the folder being walked, known by device and inode, and
// what the walk has cost so far. A symbolic link back to one of them is passed over, so every walk ends;
// any other link is read like a folder of its own, so an alias lists its files under each of its names
// whatever order the system lists them in. Links can still make the ways through a tree multiply (as in
// the kernel's device tree), so a walk enters at most kWalkFolderLimit folders and looks at most at
// kWalkEntryLimit entries: a few folders of many files, reached through many links, bound it too.
class Walk {
 public:
  // False when the directory is already on the way or the walk has entered its most folders; otherwise
  // it stays on the way until `leave`.
  bool enter(const struct stat& st) {
    const std::pair id{st.st_dev, st.st_ino};
    if (full() || std::find(path_.begin(), path_.end(), id) != path_.end()) return false;
    path_.push_back(id);
    ++entered_;
    return true;
  }
  void leave() { path_.pop_back(); }
  bool full() const { return entered_ >= kWalkFolderLimit; }

  // Counts one entry looked at; false once the walk has looked at its most.
  bool visit() {
    if (visited_ >= kWalkEntryLimit) return false;
    ++visited_;
    return true;
  }
  // How many more names are worth listing in a folder: one past the entries left shows the bound reached.
  std::size_t names_wanted() const { return kWalkEntryLimit - visited_ + 1; }

 private:
  std::vector<std::pair<dev_t, ino_t>> path_;
  std::size_t entered_ = 0;
  std::size_t visited_ = 0;
};

// The metadata of `path`, following symbolic links, or the system's error number. A path holding a NUL
// names no file: the system would read it only up to the NUL, which names another one.
int stat_path(const std::string& path, struct stat& st) {
  if (path.find('\0') != std::string::npos) return ENOENT;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// The reason a non-regular file is not read: a read of a pipe, a terminal or a device could wait for
// ever or never end.
std::string not_regular_text(const struct stat& st) {
  return S_ISDIR(st.st_mode) ? system_error_text(EISDIR) : "not a regular file";
}

// An entry of a folder: its name and the type its listing gave (DT_REG, DT_DIR, DT_LNK, …; DT_UNKNOWN
// when the file system does not say).
struct Entry {
  std::string name;
  unsigned char type;
};

// The entries of a folder, at most `wanted` of them, or the system's error text when it cannot be listed.
// Entries that cannot be read are left out.
util::Result<std::vector<Entry>> list_folder(const std::string& dir, std::size_t wanted) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return util::err(system_error_text(errno));
  std::vector<Entry> entries;
  while (entries.size() < wanted) {
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), e->d_type});
  }
  ::closedir(d);
  return entries;
}

// Closes a file descriptor at the end of its scope.
struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

// A folder's own descriptor, opened when first needed and let go before the walk enters a subfolder, so
// that a deep walk holds at most one: the folder's files are then found by their names alone, which costs
// less than looking up their whole paths. -1 when the folder cannot be opened; a lookup from it then fails.
class Folder {
 public:
  explicit Folder(const std::string& path) : path_(path) {}
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() { release(); }

  int fd() {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd_;
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  const std::string& path_;
  int fd_ = -1;
};

// Opens a file for reading without waiting, even for a pipe, and without taking a terminal as the
// process's own; -1 with errno on failure. A relative path is taken from the folder `at`.
constexpr int kOpenNowait = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
int open_nowait(const std::string& path, int at = AT_FDCWD) { return ::openat(at, path.c_str(), kOpenNowait); }

// At most `limit` + 1 bytes of the open regular file, so that a huge file costs no more, read straight
// into a text sized for the `expected` bytes its metadata gave; or the system's error text.
util::Result<std::string> read_at_most(int fd, std::size_t limit, std::size_t expected) {
  // One byte more than expected, so that the end shows as a short read without growing the text.
  std::string out(std::min(expected, limit) + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == out.size()) {
      if (done > limit) break;
      out.resize(std::min(out.size() * 2, limit + 1));
    }
    const std::size_t asked = out.size() - done;
    const ssize_t n = ::read(fd, out.data() + done, asked);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::err(system_error_text(errno));
    done += static_cast<std::size_t>(n);
    // A regular file gives fewer bytes than asked only at its end (anything else swapped in is read no
    // further than that either).
    if (static_cast<std::size_t>(n) < asked) break;
  }
  out.resize(done);
  return out;
}

// The bytes of the file `name` in `folder`, whose metadata said it is regular, at most `limit` + 1 of
// them; or the system's error text. Should something else have been swapped in since, the open still does
// not wait and no more is read, so the walk checks no further.
util::Result<std::string> read_found_file(Folder& folder, const std::string& name, std::size_t limit,
                                          std::size_t expected) {
  const int fd = open_nowait(name, folder.fd());
  if (fd < 0) return util::err(system_error_text(errno));
  const Closer closer{fd};
  return read_at_most(fd, limit, expected);
}

// The bytes of the regular file at `path`, at most `limit` + 1 of them; or the system's error text.
// Anything else is refused before it is opened, and again once open, in case it was swapped in between.
util::Result<std::string> read_regular_file(const std::string& path, std::size_t limit) {
  struct stat st {};
  if (const int error = stat_path(path, st)) return util::err(system_error_text(error));
  if (!S_ISREG(st.st_mode)) return util::err(not_regular_text(st));
  const int fd = open_nowait(path);
  if (fd < 0) return util::err(system_error_text(errno));
  const Closer closer{fd};
  if (::fstat(fd, &st) != 0) return util::err(system_error_text(errno));
  if (!S_ISREG(st.st_mode)) return util::err(not_regular_text(st));
  return read_at_most(fd, limit, static_cast<std::size_t>(st.st_size));
}

// Appends each line as its number right-aligned in four characters, "│", a space and the line, joined
// with "\n"; answers the number of lines. Lines end at "\n", without a CR right before it; a final "\n"
// starts no further line.
std::size_t append_numbered(std::string& out, std::string_view text) {
  std::size_t lines = 0;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (lines > 0) out += '\n';
    char number[24];
    const auto digits = static_cast<std::size_t>(std::to_chars(number, std::end(number), ++lines).ptr - number);
    if (digits < 4) out.append(4 - digits, ' ');
    out.append(number, digits).append("│ ").append(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// What `read_repo` gathers along its walk.
struct Gathered {
  std::string text;  // the file blocks
  std::uint64_t loaded = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> index;
  Walk walk;
  std::string block;  // the block being built, kept for its buffer
};

// A regular file met by `collect_files`, with its metadata when the walk has it already: its block is
// appended, or it is counted as skipped. Answers whether the size limit was reached.
bool collect_file(Folder& folder, const std::string& path, const std::string& name, const std::string& relative,
                  std::optional<struct stat> st, Gathered& g) {
  if (listed(SKIP_FILES, name) || !is_code_file(name)) {
    ++g.skipped;
    return false;
  }
  if (!st) {
    st.emplace();
    if (::fstatat(folder.fd(), name.c_str(), &*st, 0) != 0 || !S_ISREG(st->st_mode)) return false;  // gone since
  }
  const auto size = static_cast<std::uint64_t>(st->st_size);
  if (size > kRepoFileLimit) {
    util::diagf("[Orvane] Skipping large file: {} ({}KB)", util::decode_lossy(path), size / 1024);
    ++g.skipped;
    return false;
  }
  // A file that grew past the limit since its size was read counts as unreadable.
  auto content = read_found_file(folder, name, kRepoFileLimit, size);
  if (!content || content->size() > kRepoFileLimit || !util::is_valid_utf8(*content)) {
    ++g.skipped;
    return false;
  }
  std::string& block = g.block;
  block.assign("// === ").append(relative).append(" ===\n");
  const std::size_t lines = append_numbered(block, *content);
  block.append("\n\n");
  g.index.push_back("  " + relative + " (" + std::to_string(lines) + " lines)");
  if (g.text.size() + block.size() > kRepoTextLimit) {
    util::diagf("[Orvane] Repo read hit size limit ({}KB), stopping. {} files loaded.", kRepoTextLimit / 1024,
                g.loaded);
    return true;
  }
  g.text += block;
  ++g.loaded;
  return false;
}

// Walks one folder for `read_repo`, entries sorted by name and subfolders entered in place. Answers
// whether a limit stopped it, or the error that ends the command.
util::Result<bool> collect_files(const std::string& dir, const std::string& relative_dir, Gathered& g) {
  auto entries = list_folder(dir, g.walk.names_wanted());
  if (!entries)
    return util::err(fmt::format("Cannot read directory {}: {}", util::decode_lossy(dir), entries.error()));
  std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  Folder folder(dir);
  for (const auto& [raw, type] : *entries) {
    if (!g.walk.visit()) {
      util::diagf("[Orvane] Repo read hit entry limit ({} entries), stopping. {} files loaded.", kWalkEntryLimit,
                  g.loaded);
      return true;
    }
    const std::string path = joined(dir, raw);
    // A plain file (no link) is known from the listing; its name decides before its metadata is read.
    if (type == DT_REG) {
      if (collect_file(folder, path, raw, relative_dir + util::decode_lossy(raw), std::nullopt, g)) return true;
      continue;
    }
    struct stat st {};
    if (stat_path(path, st) != 0) continue;  // such as a broken symbolic link
    if (S_ISDIR(st.st_mode)) {
      const std::string name = util::decode_lossy(raw);
      if (listed(SKIP_DIRS, name)) continue;
      if (!g.walk.enter(st)) {
        if (!g.walk.full()) continue;
        util::diagf("[Orvane] Repo read hit folder limit ({} folders), stopping. {} files loaded.", kWalkFolderLimit,
                    g.loaded);
        return true;
      }
      folder.release();
      auto limit_reached = collect_files(path, relative_dir + name + "/", g);
      g.walk.leave();
      if (!limit_reached || *limit_reached) return limit_reached;
    } else if (S_ISREG(st.st_mode)) {
      if (collect_file(folder, path, raw, relative_dir + util::decode_lossy(raw), st, g)) return true;
    }
  }
  return false;
}

// Walks one folder for `read_repo_index`, in the order the system lists it. Answers false once the walk
// has looked at its most entries.
bool walk(const std::string& dir, const std::string& relative_dir, Walk& w, std::vector<std::string>& out) {
  auto entries = list_folder(dir, w.names_wanted());
  if (!entries) return true;
  for (const auto& [raw, type] : *entries) {
    if (!w.visit()) return false;
    const std::string path = joined(dir, raw);
    const std::string name = util::decode_lossy(raw);
    struct stat st {};
    if (stat_path(path, st) == 0 && S_ISDIR(st.st_mode)) {
      if (listed(SKIP_DIRS, name) || !w.enter(st)) continue;
      const bool go_on = walk(path, relative_dir + name + "/", w, out);
      w.leave();
      if (!go_on) return false;
    } else if (is_code_file(raw)) {
      std::string relative = relative_dir + name;
      std::replace(relative.begin(), relative.end(), '\\', '/');
      out.push_back(std::move(relative));
    }
  }
  return true;
}

}  // namespace

nlohmann::ordered_json to_json(const RepoContents& r) {
  nlohmann::ordered_json j;
  j["content"] = r.content;
  j["files_loaded"] = r.files_loaded;
  j["files_skipped"] = r.files_skipped;
  j["truncated"] = r.truncated;
  return j;
}

util::Result<RepoContents> read_repo(const std::string& path) {
  struct stat st {};
  if (stat_path(path, st) != 0) return util::err(fmt::format("Path does not exist: {}", path));
  if (!S_ISDIR(st.st_mode)) return util::err(fmt::format("Path is not a directory: {}", path));
  util::diagf("[Orvane] Reading repo: {}", path);
  Gathered g;
  g.walk.enter(st);
  auto truncated = collect_files(path, "", g);
  if (!truncated) return std::move(truncated).take_error();
  if (g.loaded == 0) return util::err("No code files found in this directory");
  RepoContents r;
  r.content = fmt::format("// ── FILE INDEX ({} files) ──\n{}\n\n", g.loaded, fmt::join(g.index, "\n"));
  r.content += g.text;
  r.files_loaded = g.loaded;
  r.files_skipped = g.skipped;
  r.truncated = *truncated;
  util::diagf("[Orvane] Repo loaded — {} files, {} skipped, {}KB total, truncated={}", r.files_loaded, r.files_skipped,
              r.content.size() / 1024, r.truncated);
  return r;
}

std::vector<std::string> read_repo_index(const std::string& path) {
  std::vector<std::string> out;
  Walk w;
  struct stat st {};
  if (stat_path(path, st) != 0) return out;
  w.enter(st);
  walk(path, "", w, out);
  std::sort(out.begin(), out.end());
  return out;
}

util::Result<std::string> read_file_text(const std::string& path) {
  auto content = read_regular_file(path, kFileTextLimit);
  if (!content) return util::err(fmt::format("Failed to read file: {}", content.error()));
  if (content->size() > kFileTextLimit) return util::err("File too large (>100KB)");
  if (!util::is_valid_utf8(*content)) return util::err("Failed to read file: stream did not contain valid UTF-8");
  std::string numbered;
  append_numbered(numbered, *content);
  return numbered;
}

}  // namespace llm
