#pragma once
// Reading source code from the local disk for the assistant: a folder's code files gathered into one
// text with numbered lines under a file index, the relative paths of a folder's code files, and one
// file with numbered lines. Blocking calls, for the runtime's worker threads; nothing is written.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace llm {

inline constexpr std::uint64_t kRepoFileLimit = 51'200;  // largest file `read_repo` reads
inline constexpr std::size_t kRepoTextLimit = 153'600;   // largest gathered text of file blocks
inline constexpr std::size_t kFileTextLimit = 100'000;   // largest file `read_file_text` answers
inline constexpr std::size_t kWalkFolderLimit = 10'000;   // most folders one walk enters, its root included
inline constexpr std::size_t kWalkEntryLimit = 100'000;  // most entries one walk looks at, files and folders

struct RepoContents {
  std::string content;  // the file index followed by the file blocks
  std::uint64_t files_loaded = 0;
  std::uint64_t files_skipped = 0;
  bool truncated = false;  // the size limit stopped the reading
};

nlohmann::ordered_json to_json(const RepoContents& r);

// The folder's code files, sorted by name with subfolders entered in place, until the size limit, the
// folder limit or the entry limit.
util::Result<RepoContents> read_repo(const std::string& path);
// The relative paths of the folder's code files, sorted, from at most kWalkFolderLimit folders and
// kWalkEntryLimit entries; an empty list when the folder cannot be read.
std::vector<std::string> read_repo_index(const std::string& path);
// The file with numbered lines.
util::Result<std::string> read_file_text(const std::string& path);

}  // namespace llm
