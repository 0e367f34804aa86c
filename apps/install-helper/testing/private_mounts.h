// Faults on demand in a child process: a file system of a few KiB that a
// test can fill (a tmpfs in the child's own mount namespace, so that nothing
// outside sees it and it goes with the child), a user of its own with a
// thread limit.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace lumora::testing {

// What a child reports: failures, one a line, or why it could not run.
struct childReport {
  bool ran = false;
  std::string skipped;   // why it did not run (no mount namespace here)
  std::string failures;  // empty when every check held
};

// Collects the failed checks of a child.
class checkList {
 public:
  void check(bool ok, const std::string& what) {
    if (!ok) failures_ += what + "\n";
  }
  const std::string& failures() const { return failures_; }

 private:
  std::string failures_;
};

// Runs `prepare` and then `body` in a child process: `prepare` gives why the
// child cannot run (empty when it can), `body` its failures.
inline childReport inChild(const std::function<std::string()>& prepare,
                           const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {false, std::strerror(errno), {}};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string why = prepare();
    const std::string out = why.empty() ? "R" + body() : "S" + why;
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out.empty()) {
    return {true, {}, "the child ended without a report, status " + std::to_string(status)};
  }
  if (out[0] == 'S') return {false, out.substr(1), {}};
  return {true, {}, out.substr(1)};
}

// Runs `body` in a child with a private mount namespace and a tmpfs of
// `bytes` mounted on `dir` (which must exist); `body` gives its failures.
inline childReport inPrivateTmpfs(const std::filesystem::path& dir, size_t bytes,
                                  const std::function<std::string()>& body) {
  return inChild(
      [&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          return std::string("private mounts: ") + std::strerror(errno);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
          return std::string("mount tmpfs: ") + std::strerror(errno);
        return {};
      },
      body);
}

// Makes the calling process run as `uid` (a user of its own, with no other
// process) allowed `threads` threads in all; gives why it could not.
inline std::string ownUserWithThreads(uid_t uid, rlim_t threads) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
    return std::string("set uid: ") + std::strerror(errno);
  const rlimit limit{threads, threads};
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return std::string("rlimit: ") + std::strerror(errno);
  return {};
}

// Writes to a file in `dir` until its file system has no space left.
inline void fillUp(const std::filesystem::path& dir) {
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const std::string block(512, 'x');
  while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace lumora::testing
