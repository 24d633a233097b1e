#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "shell/plugins/plugins.hpp"
#include "util/json_strict.hpp"

namespace shell::plugins {
namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A store name is one file name, which file systems keep to 255 bytes.
constexpr std::size_t kMaxName = 255;

// What the program keeps in the data directory itself. Compared without case, as macOS file systems fold it.
constexpr std::string_view kOwnNames[] = {"drafts"};

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// A store is a file directly in the data directory: a plain name, so no page reaches another folder.
util::Result<void> check_name(std::string_view op, std::string_view name) {
  const auto refused = [op](std::string_view why) {
    return util::err(fmt::format("{} refused argument `path`: {}", operation_name("store", op), why));
  };
  const bool plain = !name.empty() && name.front() != '.' && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
  if (!plain) return refused("a store is a file name of letters, digits and `._-`");
  if (name.size() > kMaxName) return refused(fmt::format("a store name is at most {} bytes", kMaxName));
  for (auto own : kOwnNames)
    if (iequals(name, own)) return refused(fmt::format("`{}` is a name the program uses itself", name));
  return {};
}

// A store file is read whole into memory and parsed, so a larger one is refused, both read and written.
constexpr std::size_t kMaxStoreBytes = 64 << 20;

// Closes a file descriptor at the end of its scope.
struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Each save writes a temporary file of its own beside the store, named with this prefix, kTempRandom random
// letters and digits and this suffix, and renames it over the store. A store name never starts with a dot,
// so a temporary file is never a store, and two programs saving one store never touch each other's file.
constexpr std::string_view kTempPrefix = ".store-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempRandom = 8;
constexpr std::string_view kTempLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool is_temporary_name(std::string_view name) {
  return name.size() == kTempPrefix.size() + kTempRandom + kTempSuffix.size() && name.starts_with(kTempPrefix) &&
         name.ends_with(kTempSuffix) &&
         std::ranges::all_of(name.substr(kTempPrefix.size(), kTempRandom),
                             [](char c) { return kTempLetters.find(c) != std::string_view::npos; });
}

// A fresh temporary file in `dir`, opened for writing, and its path. The creation is exclusive and follows no
// link; a name already taken is drawn again, a few times.
constexpr int kTempAttempts = 16;
util::Result<std::pair<int, fs::path>> create_temporary(const fs::path& dir) {
  std::random_device random;
  std::uniform_int_distribution<std::size_t> letter(0, kTempLetters.size() - 1);
  for (int attempt = 1;; ++attempt) {
    std::string name(kTempPrefix);
    for (std::size_t i = 0; i < kTempRandom; ++i) name += kTempLetters[letter(random)];
    name += kTempSuffix;
    fs::path temp = dir / name;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, std::move(temp)};
    const int error = errno;
    if (error != EEXIST || attempt == kTempAttempts)
      return util::err(fmt::format("cannot write `{}`: {}", name, system_error_text(error)));
  }
}

// A save that never reached its rename leaves its temporary file. One older than this is removed when a store
// is loaded: a save under way renames its file seconds after its last write, so another program's save is spared.
constexpr auto kLeftoverAge = std::chrono::hours(1);

void remove_leftovers(const fs::path& dir) {
  std::error_code ec;
  const auto now = std::chrono::system_clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    struct stat st {};
    if (!is_temporary_name(path.filename().string()) || ::lstat(path.c_str(), &st) != 0) continue;
    if (now - std::chrono::system_clock::from_time_t(st.st_mtime) > kLeftoverAge) ::unlink(path.c_str());
  }
}

// Writes `text` to a temporary file and renames it over `file`, so a crash leaves the old store or the new,
// never half. On failure `file` is as it was and the temporary file is gone.
util::Result<void> replace_file(const fs::path& file, const std::string& text) {
  if (text.size() > kMaxStoreBytes)
    return util::err(fmt::format("the store `{}` would be larger than {} bytes; it is not saved",
                                 file.filename().string(), kMaxStoreBytes));
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return util::err(fmt::format("cannot make the data directory: {}", ec.message()));
  auto created = create_temporary(file.parent_path());
  if (!created) return std::move(created).take_error();
  const int fd = created->first;
  const fs::path& temp = created->second;
  const auto failed = [&temp](int error) {
    ::unlink(temp.c_str());
    return util::err(fmt::format("cannot write `{}`: {}", temp.filename().string(), system_error_text(error)));
  };
  {
    const Closer closer{fd};
    std::size_t done = 0;
    while (done < text.size()) {
      const auto n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failed(n < 0 ? errno : EIO);
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return failed(errno);
  }
  fs::rename(temp, file, ec);
  if (ec) {
    ::unlink(temp.c_str());
    return util::err(fmt::format("cannot replace `{}`: {}", file.filename().string(), ec.message()));
  }
  return {};
}

// Makes the renames in `dir` survive a power cut.
util::Result<void> sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::err(system_error_text(errno));
  const Closer closer{fd};
  if (::fsync(fd) != 0) return util::err(system_error_text(errno));
  return {};
}

// The bytes of a store file, or nullopt when there is none. Only a regular file of at most kMaxStoreBytes
// is read, checked on the opened file: the open does not wait, even for a named pipe, and a device or a
// file that keeps growing costs no more than the bound.
util::Result<std::optional<std::string>> read_store_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return util::err(system_error_text(errno));
  }
  const Closer closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return util::err(system_error_text(errno));
  if (!S_ISREG(st.st_mode)) return util::err("not a regular file");
  const auto too_large = [] { return util::err(fmt::format("larger than {} bytes", kMaxStoreBytes)); };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxStoreBytes) return too_large();
  // One byte more than the file's size, so its end is seen without growing the buffer.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == text.size()) {
      if (text.size() > kMaxStoreBytes) return too_large();
      text.resize(std::min(text.size() * 2 + 4096, kMaxStoreBytes + 1));
    }
    const auto n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::err(system_error_text(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return std::optional<std::string>(std::move(text));
}

// The stores of one data directory, each loaded on first use and kept in memory.
class Stores {
 public:
  explicit Stores(fs::path dir) : dir_(std::move(dir)) {}

  // The store's object; a file that is not a JSON object is reported and left as it is.
  util::Result<ojson*> open(const std::string& name) {
    if (auto it = loaded_.find(name); it != loaded_.end()) return &it->second;
    remove_leftovers(dir_);
    auto read = read_file(name);
    if (!read) return std::move(read).take_error();
    return &loaded_.insert_or_assign(name, std::move(*read)).first->second;
  }

  util::Result<void> reload(const std::string& name) {
    loaded_.erase(name);
    auto r = open(name);
    if (!r) return std::move(r).take_error();
    return {};
  }

  bool is_loaded(const std::string& name) const { return loaded_.contains(name); }

  // Saves `object` as the store; only once its file is replaced does it become the store in memory, so a
  // refused save leaves the store as it was.
  util::Result<void> save(const std::string& name, ojson object) {
    if (auto r = replace_file(dir_ / name, object.dump(2)); !r) return r;
    loaded_.insert_or_assign(name, std::move(object));
    // The file is already replaced, so the store in memory follows it whatever the sync answers.
    if (auto r = sync_directory(dir_); !r)
      return util::err(fmt::format("the store `{}` is saved but may not survive a power cut: {}", name, r.error()));
    return {};
  }

  std::mutex mutex;

 private:
  util::Result<ojson> read_file(const std::string& name) const {
    auto read = read_store_file(dir_ / name);
    if (!read) return util::err(fmt::format("the store `{}` cannot be read ({})", name, read.error()));
    if (!*read) return ojson::object();
    const std::string& text = **read;
    auto parsed = util::parse_strict(text);
    if (!parsed)
      return util::err(fmt::format("the store `{}` is corrupt ({}); its file is left as it is", name, parsed.error()));
    if (!parsed->is_object())
      return util::err(fmt::format("the store `{}` is corrupt (not a JSON object); its file is left as it is", name));
    return ojson(*parsed);
  }

  fs::path dir_;
  std::map<std::string, ojson, std::less<>> loaded_;
};

using StoreBody = std::function<PluginResult(Stores&, const std::string& name, const PluginArgs&)>;

Operation store_op(std::string_view op, std::shared_ptr<Stores> stores, std::vector<PluginArgSpec> extra,
                   StoreBody body) {
  std::vector<PluginArgSpec> args = {{"path", PluginArgType::String}};
  args.insert(args.end(), extra.begin(), extra.end());
  return {std::move(args), SyncOperation([op, stores, body = std::move(body)](const PluginCall& c) -> PluginResult {
            const auto name = c.args.str("path");
            if (auto checked = check_name(op, name); !checked) return std::move(checked).take_error();
            std::lock_guard g(stores->mutex);
            return body(*stores, name, c.args);
          })};
}

// An operation on the loaded store's object; one that changes it saves it at once.
enum class Saves { No, Yes };
StoreBody on_object(Saves saves, std::function<ojson(ojson&, const PluginArgs&)> f) {
  return [saves, f = std::move(f)](Stores& s, const std::string& name, const PluginArgs& a) -> PluginResult {
    auto object = s.open(name);
    if (!object) return std::move(object).take_error();
    if (saves == Saves::No) return f(**object, a);
    // The change is made on a copy, which a refused save drops.
    ojson changed = **object;
    ojson result = f(changed, a);
    if (auto r = s.save(name, std::move(changed)); !r) return std::move(r).take_error();
    return result;
  };
}

}  // namespace

void install_store(PluginRouter& router, fs::path data_dir) {
  auto stores = std::make_shared<Stores>(std::move(data_dir));
  const std::vector<PluginArgSpec> key = {{"key", PluginArgType::String}};
  auto add = [&](std::string_view op, std::vector<PluginArgSpec> extra, StoreBody body) {
    router.add("store", op, store_op(op, stores, std::move(extra), std::move(body)));
  };
  add("load", {}, on_object(Saves::No, [](ojson&, const PluginArgs&) { return ojson(nullptr); }));
  add("get_store", {}, [](Stores& s, const std::string& name, const PluginArgs&) -> PluginResult {
    return s.is_loaded(name) ? ojson(name) : ojson(nullptr);
  });
  add("get", key, on_object(Saves::No, [](ojson& o, const PluginArgs& a) {
        auto it = o.find(a.str("key"));
        return it == o.end() ? ojson(nullptr) : *it;
      }));
  add("set", {{"key", PluginArgType::String}, {"value", PluginArgType::Any}},
      on_object(Saves::Yes, [](ojson& o, const PluginArgs& a) {
        o[a.str("key")] = a.value("value");
        return ojson(nullptr);
      }));
  add("has", key, on_object(Saves::No, [](ojson& o, const PluginArgs& a) { return ojson(o.contains(a.str("key"))); }));
  add("delete", key,
      on_object(Saves::Yes, [](ojson& o, const PluginArgs& a) { return ojson(o.erase(a.str("key")) > 0); }));
  add("keys", {}, on_object(Saves::No, [](ojson& o, const PluginArgs&) {
        ojson out = ojson::array();
        for (auto& [k, v] : o.items()) out.push_back(k);
        return out;
      }));
  add("values", {}, on_object(Saves::No, [](ojson& o, const PluginArgs&) {
        ojson out = ojson::array();
        for (auto& [k, v] : o.items()) out.push_back(v);
        return out;
      }));
  add("entries", {}, on_object(Saves::No, [](ojson& o, const PluginArgs&) {
        ojson out = ojson::array();
        for (auto& [k, v] : o.items()) out.push_back({k, v});
        return out;
      }));
  add("length", {}, on_object(Saves::No, [](ojson& o, const PluginArgs&) { return ojson(o.size()); }));
  add("save", {}, on_object(Saves::Yes, [](ojson&, const PluginArgs&) { return ojson(nullptr); }));
  add("reload", {}, [](Stores& s, const std::string& name, const PluginArgs&) -> PluginResult {
    if (auto r = s.reload(name); !r) return std::move(r).take_error();
    return ojson(nullptr);
  });
  // Both empty the store on purpose, which is also how a page starts over from a corrupt file.
  for (auto op : {"clear", "reset"}) {
    add(op, {}, [](Stores& s, const std::string& name, const PluginArgs&) -> PluginResult {
      if (auto r = s.save(name, ojson::object()); !r) return std::move(r).take_error();
      return ojson(nullptr);
    });
  }
}

}  // namespace shell::plugins
