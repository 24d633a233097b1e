#include "platform/spawn_launcher.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace platform {

util::Result<void> SpawnLauncher::open(const std::vector<std::string>& arguments) {
  std::vector<std::string> owned{"open"};
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int rc = ::posix_spawnp(&pid, "open", nullptr, nullptr, argv.data(), environ); rc != 0)
    return util::err(std::strerror(rc));
  // Nobody waits for the command; a thread of its own reaps it so it leaves no zombie behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace platform
