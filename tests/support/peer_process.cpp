/*
 * Starts a peer program with pipes on its standard input and output and talks to it in lines of
 * JSON. The constructor waits for a first line that names the peer's port; after that each `call`
 * writes one line and reads one back through `read_line`, so calls must not overlap. Bytes read
 * past a line's end stay in `pending_` for the next read.
 */
#include "peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

PeerProcess::PeerProcess(std::string kind, const TestCa* tls, std::vector<std::string> extra_args) {
  std::vector<std::string> args{ORVANE_PEER_EXE, std::move(kind)};
  if (tls) {
    args.insert(args.end(), {"--cert", tls->cert_file(), "--key", tls->key_file()});
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // `argv` points into the strings of `args`, so `args` must be complete before this loop and
  // outlive the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the write
  // end of its own input, it would never see end of input. The copies made by `dup2` below do stay
  // open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("peer: pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (rc != 0) throw std::runtime_error("peer: cannot start " + args[0]);
  ::signal(SIGPIPE, SIG_IGN);
  port_ = nlohmann::json::parse(read_line(std::chrono::seconds(10))).at("port").get<int>();
}

PeerProcess::~PeerProcess() {
  ::close(to_child_);
  // End of input ends the peer; a peer that does not stop in time is killed.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(from_child_);
}

std::string PeerProcess::url(std::string_view scheme, std::string_view path) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

nlohmann::json PeerProcess::call(const nlohmann::json& cmd) {
  const std::string line = cmd.dump() + "\n";
  // A short write counts as a failure, since the peer would be left with half a command.
  if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("peer: cannot write a control command");
  return nlohmann::json::parse(read_line(std::chrono::seconds(10)));
}

std::string PeerProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Only what arrived since the last look is searched, so a long answer (a record of many megabytes) is
  // read in linear time.
  std::size_t searched = 0;
  for (;;) {
    if (auto nl = pending_.find('\n', searched); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    searched = pending_.size();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("peer: no answer in time");
    pollfd p{from_child_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const auto n = ::read(from_child_, buf, sizeof buf);
    // Zero means the peer closed its output, so no further line can come.
    if (n <= 0) throw std::runtime_error("peer: the process ended");
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it is tried at least once even with a zero
  // limit.
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testsupport
