// Repository and file reading on small trees built by the tests.
#include "llm/repo.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;

// Builds a throw-away folder tree for each test and checks how it is walked and read. Tests fill
// the tree with write, then call read_repo, which gathers numbered file contents up to several
// limits, or read_repo_index, which lists paths without judging contents; read_file_text takes a
// single file. The helpers repo and indexed each run read_repo afresh and flatten its result, so a
// test that uses both walks the tree twice. Log lines are checked by capturing standard error
// around the call.
class Repo : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes running side by side out of each
    // other's trees.
    root_ = fs::temp_directory_path() / ("orvane-repo-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run may have left under the same name.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    // PathFailures leaves this folder without permissions, and an ordinary user could not open it
    // for removal. The error code absorbs the usual case, where the folder does not exist.
    fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(root_);
  }

  // Creates missing parents, so it also works right after root_ was removed, and replaces an
  // existing file. Binary mode keeps CR LF as given. The returned full path can go straight to
  // read_file_text.
  std::string write(const std::string& rel, const std::string& content) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string dir() const { return root_.string(); }
  // "error: <message>", or the contents in short: the counters, truncated, then the whole text.
  std::string repo() {
    auto r = llm::read_repo(dir());
    if (!r) return "error: " + r.error();
    return "loaded " + std::to_string(r->files_loaded) + ", skipped " + std::to_string(r->files_skipped) +
           (r->truncated ? ", truncated\n" : "\n") + r->content;
  }
  // The index entries' paths of a successful read.
  std::vector<std::string> indexed() {
    std::vector<std::string> out;
    auto r = llm::read_repo(dir());
    // A failure becomes the sole element, so a list comparison prints the message.
    if (!r) return {"error: " + r.error()};
    std::istringstream lines(r->content);
    // The index ends at the first empty line, and its entries are indented by two spaces. In "
    // a.rs (2 lines)" the last " (" is at 6, so 6 - 2 = 4 characters from position 2 give "a.rs".
    // Searching from the end keeps a name that itself contains " (" whole.
    for (std::string line; std::getline(lines, line) && !line.empty();)
      if (line.starts_with("  ")) out.push_back(line.substr(2, line.rfind(" (") - 2));
    return out;
  }

  // The answer of `f` run where permissions bind: as is for an ordinary user, and for root in a child
  // process that has become the unprivileged user "nobody".
  static std::string unprivileged(const std::function<std::string()>& f) {
    // Root passes permission checks regardless of mode bits, so a locked folder would open for it.
    if (::geteuid() != 0) return f();
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    // Dropping root in a child leaves the test process its own rights. Just the answer string
    // comes back through the pipe; anything else `f` changes stays in the child.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      // The group has to change first, because after setuid the process may no longer change it.
      // The child then leaves through _exit, which skips the test program's exit handlers.
      const std::string answer = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? f() : "setuid failed";
      (void)!::write(out[1], answer.data(), answer.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string answer;
    char buffer[4096];
    // Ends when no write end is open any more, which is why the parent closes its own first.
    // Reading comes before waitpid, as a child with an answer larger than the pipe holds would
    // otherwise block while the parent waits for it.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return answer;
  }

  fs::path root_;
};

TEST_F(Repo, IndexAndBlocks) {
  write("a.rs", "fn a() {}\r\nfn b() {}\n");
  write("b.txt", "notes");
  // Capture ends before the first ASSERT, so a failed read cannot return from the test with
  // standard error still redirected.
  testing::internal::CaptureStderr();
  auto r = llm::read_repo(dir());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  // The ordered type and the comparison of dumps fix the member order too. CR LF ends a line like
  // LF does, the final line end adds no third line, and b.txt counts as skipped without appearing
  // in the index.
  const nlohmann::ordered_json expected{{"content",
                                         "// ── FILE INDEX (1 files) ──\n  a.rs (2 lines)\n\n"
                                         "// === a.rs ===\n   1│ fn a() {}\n   2│ fn b() {}\n\n"},
                                        {"files_loaded", 1},
                                        {"files_skipped", 1},
                                        {"truncated", false}};
  EXPECT_EQ(llm::to_json(*r).dump(), expected.dump());
  EXPECT_EQ(err, "[Orvane] Reading repo: " + dir() +
                     "\n[Orvane] Repo loaded — 1 files, 1 skipped, 0KB total, "
                     "truncated=false\n");
}

TEST_F(Repo, SortedByNameWithSubfoldersInPlace) {
  for (const char* f : {"z.rs", "a.rs", "B.rs", "src/m.rs", "src/b/c.rs", "src.rs"}) write(f, "x\n");
  // Names are sorted by byte within each folder, capitals first, and a folder's contents appear
  // where its name falls: "src" sorts before "src.rs", so its files do as well.
  EXPECT_THAT(indexed(), ElementsAre("B.rs", "a.rs", "src/b/c.rs", "src/m.rs", "src.rs", "z.rs"));
  // Here whole paths are sorted, and "." (0x2E) comes before "/" (0x2F), which puts src.rs ahead
  // of src/b/c.rs.
  EXPECT_THAT(llm::read_repo_index(dir()), ElementsAre("B.rs", "a.rs", "src.rs", "src/b/c.rs", "src/m.rs", "z.rs"));
}

TEST_F(Repo, WhichNamesCount) {
  for (const char* f : {"Dockerfile",
                        "Makefile",
                        "build.makefile",
                        "app.dockerfile",
                        ".env",
                        "x.env",
                        "main.RS",
                        "boot.S",
                        "boot.s",
                        "yarn.lock",
                        "package-lock.json",
                        "notes.txt",
                        "..env",
                        "win\\path.rs",
                        "dot.",
                        "node_modules/dep.js",
                        ".git/config.json",
                        "target/out.rs",
                        "Pods/p.swift",
                        "lib/env/e.py"})
    write(f, "1\n");
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue it, so the name counts while
  // the contents do not.
  write("bad.rs", "ok \xC3\x28\n");
  // Opening a pipe for reading waits for a writer, so a walk that treated this as a file would
  // hang.
  ASSERT_EQ(::mkfifo((root_ / "pipe.rs").c_str(), 0600), 0);
  fs::create_symlink(root_ / "missing.rs", root_ / "gone.rs");
  fs::create_symlink(root_ / "boot.s", root_ / "link.rs");

  auto r = llm::read_repo(dir());
  ASSERT_TRUE(r.ok()) << r.error();
  // Dockerfile, Makefile, .env, main.RS, yarn.lock, package-lock.json, notes.txt, dot. and bad.rs; nothing
  // inside the folders that are never entered, nor the pipe or the broken link.
  EXPECT_EQ(r->files_skipped, 9u);
  // The extension match respects case: main.RS is out, while boot.S and boot.s are both in. A bare
  // .env does not count, but x.env and ..env do, having something before the last dot. The folder
  // lib/env is not entered, although env is an accepted extension.
  EXPECT_THAT(indexed(), ElementsAre("..env", "app.dockerfile", "boot.S", "boot.s", "build.makefile", "link.rs",
                                     "win\\path.rs", "x.env"));
  // This walk goes by name and does not open files, so bad.rs, the pipe, the broken link and
  // package-lock.json are listed. It also writes a backslash in a name as "/".
  EXPECT_THAT(llm::read_repo_index(dir()),
              ElementsAre("..env", "app.dockerfile", "bad.rs", "boot.S", "boot.s", "build.makefile", "gone.rs",
                          "link.rs", "package-lock.json", "pipe.rs", "win/path.rs", "x.env"));
}

TEST_F(Repo, LargestFileRead) {
  // 51,200 bytes, 50 times 1,024, is the largest file loaded; one byte more is skipped and logged,
  // still as 50KB.
  write("a.rs", std::string(51'200, 'x'));
  write("b.rs", std::string(51'201, 'y'));
  testing::internal::CaptureStderr();
  const std::string out = repo();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, testing::StartsWith("loaded 1, skipped 1\n// ── FILE INDEX (1 files) ──\n  a.rs (1 lines)\n\n"));
  EXPECT_THAT(err, HasSubstr("[Orvane] Skipping large file: " + (root_ / "b.rs").string() + " (50KB)\n"));
}

TEST_F(Repo, SizeLimitOfTheGatheredText) {
  // Each block is 27 bytes of frame around a one-line file's text: "// === aN.rs ===\n   1│ " ... "\n\n".
  struct Case {
    // With 27 bytes of frame, 51,173 makes a block of 51,200, and three of those reach exactly
    // 153,600 bytes, or 150KB, which still fits. One byte more leaves the third block out.
    std::size_t third;  // size of a3.rs; the first two make blocks of 51,200 bytes
    const char* head;
    // The second row still lists a3.rs: the file that hits the limit stays in the index although
    // its block is missing and the header counts two.
    std::vector<std::string> index;
  } cases[] = {
      {51'173, "loaded 3, skipped 0\n// ── FILE INDEX (3 files) ──\n", {"a1.rs", "a2.rs", "a3.rs"}},
      {51'174, "loaded 2, skipped 0, truncated\n// ── FILE INDEX (2 files) ──\n", {"a1.rs", "a2.rs", "a3.rs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.third);
    // The second row must not find files of the first; write creates the root again.
    fs::remove_all(root_);
    write("a1.rs", std::string(51'173, '1'));
    write("a2.rs", std::string(51'173, '2'));
    write("a3.rs", std::string(c.third, '3'));
    // Sorts after a3.rs, so its absence from the index shows that the walk stops at the limit
    // instead of trying further files.
    if (c.third == 51'174) write("b/later.rs", "never visited");
    testing::internal::CaptureStderr();
    const std::string out = repo();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, testing::StartsWith(c.head));
    EXPECT_EQ(indexed(), c.index);
    const bool truncated = c.third == 51'174;
    EXPECT_EQ(out.find("// === a3.rs ===") != std::string::npos, !truncated);
    EXPECT_EQ(err.find("[Orvane] Repo read hit size limit (150KB), stopping. 2 files loaded.\n") != std::string::npos,
              truncated);
  }
}

TEST_F(Repo, NothingLoaded) {
  // The file itself is within the size limit, but a numbered empty line takes at least 9 bytes
  // with its line feed: 51,200 of them exceed 460,000 bytes against the 153,600 allowed. The walk
  // stops there, b.rs is not reached, and having loaded nothing is reported as an error.
  write("a.rs", std::string(51'200, '\n'));  // its numbered block alone is over the limit
  write("b.rs", "fn b() {}");
  EXPECT_EQ(repo(), "error: No code files found in this directory");
  fs::remove_all(root_);
  // Neither name counts: the folder is not entered and README has no code extension.
  write("node_modules/x.js", "x");
  write("README", "x");
  EXPECT_EQ(repo(), "error: No code files found in this directory");
}

TEST_F(Repo, PathFailures) {
  write("file.rs", "x");
  EXPECT_EQ(llm::read_repo(dir() + "/missing").error(), "Path does not exist: " + dir() + "/missing");
  EXPECT_EQ(llm::read_repo(dir() + "/file.rs").error(), "Path is not a directory: " + dir() + "/file.rs");
  // The index has no way to report an error, so a bad path gives an empty list.
  EXPECT_TRUE(llm::read_repo_index(dir() + "/missing").empty());
  // A NUL ends no path: the whole text names nothing, and nothing is walked or logged.
  const std::string with_nul = dir() + std::string("\0/zz", 4);
  testing::internal::CaptureStderr();
  EXPECT_EQ(llm::read_repo(with_nul).error(), "Path does not exist: " + with_nul);
  EXPECT_TRUE(llm::read_repo_index(with_nul).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  fs::create_directories(root_ / "locked");
  write("zz.rs", "x");
  fs::permissions(root_ / "locked", fs::perms::none);
  // One unreadable folder fails the whole read, even though file.rs beside it could be loaded.
  EXPECT_EQ(unprivileged([&] { return repo(); }),
            "error: Cannot read directory " + dir() + "/locked: Permission denied");
  // The index passes over the locked folder and goes on, as zz.rs, which sorts after it, shows.
  EXPECT_EQ(unprivileged([&] {
              std::string all;
              for (const auto& p : llm::read_repo_index(dir())) all += p + ";";
              return all;
            }),
            "file.rs;zz.rs;");
}

TEST_F(Repo, SymbolicLinksArePassedOverOnlyBackToAnAncestor) {
  struct Link {
    // Where the link is created, relative to root_.
    const char* at;
    std::string to;  // the link's text; one starting with "/" is taken from the root
  };
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<Link> links;
    std::vector<std::string> expected;  // by both walks
  } cases[] = {
      {"an alias named before its folder", {"src/code.rs"}, {{"lib", "src"}}, {"lib/code.rs", "src/code.rs"}},
      {"an alias named after its folder", {"src/code.rs"}, {{"zz", "src"}}, {"src/code.rs", "zz/code.rs"}},
      {"links back to ancestors",
       {"a.rs", "sub/b.rs"},
       {{"sub/up", ".."}, {"sub/self", "."}, {"sub/root", "/"}, {"zlink", "/sub"}},
       {"a.rs", "sub/b.rs", "zlink/b.rs"}},
      {"two folders linked to each other",
       {"a/x.rs", "b/y.rs"},
       {{"a/to_b", "../b"}, {"b/to_a", "../a"}},
       {"a/to_b/y.rs", "a/x.rs", "b/to_a/x.rs", "b/y.rs"}},
  };
  // A link is followed unless it leads to a folder the walk is currently inside, so a folder
  // appears once for each way to it. In the last row a/to_b enters b, but to_a found there leads
  // back to a and is passed over, while b/to_a from the top is followed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Files come first because writing them creates the folders the links are placed in.
    for (const auto& f : c.files) write(f, "x\n");
    for (const auto& l : c.links)
      fs::create_directory_symlink(l.to.starts_with("/") ? root_ / l.to.substr(1) : fs::path(l.to), root_ / l.at);
    EXPECT_EQ(indexed(), c.expected);
    EXPECT_EQ(llm::read_repo_index(dir()), c.expected);
  }
}

TEST_F(Repo, WaysThatMultiplyEndAtTheFolderLimit) {
  // Folders l0 to l14, each with the links a and b to the next: 2^15 ways through l0 alone. Each holds a
  // code file that is not UTF-8, so the index lists one file per folder entered and `read_repo` loads
  // none.
  for (int i = 0; i < 15; ++i) {
    const std::string level = "l" + std::to_string(i);
    // 0xFF occurs nowhere in UTF-8, so read_repo loads nothing and no gathered text can reach the
    // size limit before the folder limit.
    write(level + "/f.rs", "\xFF");
    if (i < 14)
      for (const char* link : {"a", "b"})
        fs::create_directory_symlink("../l" + std::to_string(i + 1), root_ / level / link);
  }
  // The root is itself a folder entered, so it needs a file too for the file count to equal the
  // folder count.
  write("f.rs", "\xFF");
  EXPECT_EQ(llm::read_repo_index(dir()).size(), llm::kWalkFolderLimit);
  testing::internal::CaptureStderr();
  EXPECT_EQ(repo(), "error: No code files found in this directory");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("[Orvane] Repo read hit folder limit (10000 folders), stopping. 0 files loaded.\n"));
}

TEST_F(Repo, AFolderOfManyFilesBehindManyLinksEndsAtTheEntryLimit) {
  // The folder big holds 1,000 code files that are not UTF-8, and 120 links lead to it: 121,121 entries in
  // all, in 122 folders. Each of its names costs its own entry and its 1,000 files, so the 100,000 entries
  // a walk looks at are 100 folder entries and 99,900 files, whatever order the system lists them in.
  for (int i = 0; i < 1'000; ++i) write("big/f" + std::to_string(i) + ".rs", "\xFF");
  // Starting at 1,000 gives all names four digits, and they sort after a.rs and big.
  for (int i = 0; i < 120; ++i) fs::create_directory_symlink("big", root_ / ("l" + std::to_string(1'000 + i)));
  write("a.rs", "fn a() {}\n");
  // The 99,900 includes a.rs, whenever it is met: it costs one entry and is one listed file.
  EXPECT_EQ(llm::read_repo_index(dir()).size(), 99'900u);
  testing::internal::CaptureStderr();
  auto r = llm::read_repo(dir());
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->files_loaded, 1u);
  // a.rs sorts first and takes one entry. Then 99 whole folders take 99 × 1,001 = 99,099, and the
  // remaining 900 entries are one folder and 899 files, so 99,000 + 899 files are skipped.
  EXPECT_EQ(r->files_skipped, 99'899u);
  EXPECT_TRUE(r->truncated);
  EXPECT_THAT(diagnostics, HasSubstr("[Orvane] Repo read hit entry limit (100000 entries), stopping. 1 files loaded.\n"));
}

TEST_F(Repo, ReadFileText) {
  // Makes 20,000 bytes, well under the size limit, but enough lines for a five-digit number.
  std::string ten_thousand;
  for (int i = 0; i < 10'000; ++i) ten_thousand += "x\n";
  struct Case {
    const char* name;
    std::string content;
    std::string expected;  // "error: ..." or the exact text
  } cases[] = {
      {"CR LF", "a\r\nb\r\n", "   1│ a\n   2│ b"},
      {"a lone CR stays", "a\rb\nlast\r", "   1│ a\rb\n   2│ last\r"},
      {"empty", "", ""},
      {"one line feed", "\n", "   1│ "},
      {"blank lines", "a\n\n\nb", "   1│ a\n   2│ \n   3│ \n   4│ b"},
      {"not UTF-8", "caf\xE9", "error: Failed to read file: stream did not contain valid UTF-8"},
      {"100,001 bytes", std::string(100'001, 'x'), "error: File too large (>100KB)"},
  };
  // A line feed ends a line rather than starting another, so "a\r\nb\r\n" has two lines, "\n" one
  // empty line and an empty file none. A CR is removed just in front of a line feed; elsewhere,
  // even at the very end, it is text. The result carries no final line feed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = llm::read_file_text(write("f.rs", c.content));
    EXPECT_EQ(r ? *r : "error: " + r.error(), c.expected);
  }
  // The largest size accepted. The 8 added bytes are the number in four columns, three bytes for
  // "│" and a space.
  auto exactly = llm::read_file_text(write("f.rs", std::string(100'000, 'x')));
  ASSERT_TRUE(exactly.ok());
  EXPECT_EQ(exactly->size(), 100'000u + 8);

  auto numbered = llm::read_file_text(write("f.rs", ten_thousand));
  ASSERT_TRUE(numbered.ok());
  // The number is padded to at least four columns and widens to five from 10000 on, without being
  // cut.
  EXPECT_THAT(*numbered, HasSubstr("\n9999│ x\n10000│ x"));
  EXPECT_TRUE(numbered->ends_with("10000│ x"));
}

// Fills a pipe past what a file read takes, so that reading it would end instead of waiting for a
// writer.
void fill(int write_end) {
  // 1 << 19 is 524,288 bytes, more than five times the 100,000 a file read accepts; a pipe's usual
  // capacity would be too small.
  ASSERT_GE(::fcntl(write_end, F_SETPIPE_SZ, 1 << 19), 1 << 19);
  const std::string bytes(1 << 19, 'x');
  // Both callers pass non-blocking descriptors, so a pipe without enough room shows as a short
  // write here instead of a hang.
  ASSERT_EQ(::write(write_end, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST_F(Repo, ReadFileTextByPath) {
  write("a.rs", "a");
  const std::string fifo = dir() + "/pipe.rs";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // On Linux, opening a named pipe for both reading and writing does not wait for another process,
  // and this descriptor keeps the pipe's contents alive during the test.
  const int fifo_fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
  fill(fifo_fd);
  fill(pipe_fds[1]);
  // Opening such a path leads to the object behind the descriptor, so a pipe without a name can be
  // passed as a file path.
  const auto fd_path = [](int fd) { return "/proc/self/fd/" + std::to_string(fd); };
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // A std::string because the last two paths contain a NUL. Cut there, they would name the
    // existing a.rs and the test's folder; the expected message shows that they are not cut.
    std::string path;
    std::string expected;
  } cases[] = {
      {"missing", dir() + "/missing", "Failed to read file: No such file or directory"},
      {"a directory", dir(), "Failed to read file: Is a directory"},
      {"a named pipe", fifo, "Failed to read file: not a regular file"},
      // What the headless program's /proc/self/fd/0 and /1 are: the ends of its protocol's pipes.
      {"a pipe's read end", fd_path(pipe_fds[0]), "Failed to read file: not a regular file"},
      {"a pipe's write end", fd_path(pipe_fds[1]), "Failed to read file: not a regular file"},
      {"a device", "/dev/zero", "Failed to read file: not a regular file"},
      {"a NUL after a file's name", dir() + "/a.rs\0.zzz"s, "Failed to read file: No such file or directory"},
      {"a NUL after a folder's name", dir() + "\0/a.rs"s, "Failed to read file: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = llm::read_file_text(c.path);
    // If a read succeeds against expectation, 16 bytes are enough to show it without printing a
    // pipe's whole contents.
    EXPECT_EQ(r ? "read: " + r->substr(0, 16) : r.error(), c.expected);
  }
  // Closed after the loop because the /proc paths are valid just as long as their descriptors are
  // open.
  for (const int fd : {fifo_fd, pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

}  // namespace
