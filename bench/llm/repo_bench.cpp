// `read_repo` on a generated tree of 3,000 one-line code files in 30 folders (small enough that all of
// them fit under the size limit), beside a baseline that only lists the same tree and reads every file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>

#include "llm/repo.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& tree() {
  static const fs::path root = [] {
    const fs::path dir = fs::temp_directory_path() / ("orvane-repo-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    for (int d = 0; d < 30; ++d)
      for (int f = 0; f < 100; ++f) {
        const fs::path file = dir / fmt::format("d{:02}", d) / fmt::format("f{:03}.rs", f);
        fs::create_directories(file.parent_path());
        std::ofstream(file) << fmt::format("fn f{:03}() {{}}\n", f);
      }
    std::atexit(
        [] { fs::remove_all(fs::temp_directory_path() / ("orvane-repo-bench-" + std::to_string(::getpid()))); });
    return dir;
  }();
  return root;
}

std::size_t read_whole(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::array<char, 4096> buffer;
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

void BM_ListAndReadBaseline(benchmark::State& state) {
  tree();  // made before the timing starts
  for (auto _ : state) {
    std::size_t files = 0, bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(tree())) {
      if (!entry.is_regular_file()) continue;
      bytes += read_whole(entry.path());
      ++files;
    }
    benchmark::DoNotOptimize(bytes);
    if (files != 3000) state.SkipWithError("the tree is not complete");
  }
}
BENCHMARK(BM_ListAndReadBaseline);

void BM_ReadRepo(benchmark::State& state) {
  const std::string root = tree().string();
  // The command's two diagnostic lines per call are not what is measured.
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDERR_FILENO);
  for (auto _ : state) {
    auto r = llm::read_repo(root);
    if (!r || r->files_loaded != 3000 || r->truncated) state.SkipWithError("not every file was loaded");
    benchmark::DoNotOptimize(r);
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(null);
  ::close(saved);
}
BENCHMARK(BM_ReadRepo);

}  // namespace
