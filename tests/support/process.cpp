#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ostrel::test {

namespace fs = std::filesystem;

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    setsid();  // no controlling terminal: prompts without echo fall back to stdin
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  RunResult result;
  std::string_view pending = options.stdin_text;
  int in_fd = in[1];
  if (pending.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + options.limit;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                   {err_open ? err[0] : -1, POLLIN, 0},
                   {in_fd, POLLOUT, 0}};
    if (poll(p, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buf[65536];
    if (p[0].revents) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n > 0) result.out.append(buf, static_cast<size_t>(n));
      else out_open = false;
    }
    if (p[1].revents) {
      ssize_t n = read(err[0], buf, sizeof buf);
      if (n > 0) result.err.append(buf, static_cast<size_t>(n));
      else err_open = false;
    }
    if (in_fd >= 0 && p[2].revents) {
      ssize_t n = write(in_fd, pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
      if (n < 0 || pending.empty()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Child::Child(const std::vector<std::string>& argv, const RunOptions& options) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    setsid();
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Small inputs (a passphrase) fit in the pipe at once.
  if (!options.stdin_text.empty())
    [[maybe_unused]] ssize_t n = write(in[1], options.stdin_text.data(), options.stdin_text.size());
  close(in[1]);
  out_ = out[0];
  err_ = err[0];
  deadline_ = std::chrono::steady_clock::now() + options.limit;
}

Child::~Child() {
  if (!done_) {
    kill(pid_, SIGKILL);
    finish();
  }
}

bool Child::pump(std::chrono::milliseconds limit) {
  if (out_ < 0 && err_ < 0) return false;
  pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (poll(p, 2, static_cast<int>(limit.count())) <= 0) return true;
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    int& fd = i == 0 ? out_ : err_;
    if (fd < 0 || !p[i].revents) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
    } else {
      close(fd);
      fd = -1;
    }
  }
  return out_ >= 0 || err_ >= 0;
}

bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (result_.out.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!pump(std::min(left, std::chrono::milliseconds(100)))) return result_.out.find(text) != std::string::npos;
  }
  return true;
}

void Child::signal(int sig) { kill(pid_, sig); }

RunResult Child::finish() {
  if (done_) return result_;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid_, SIGKILL);
      break;
    }
    if (!pump(std::min(left, std::chrono::milliseconds(200)))) break;
  }
  for (int fd : {out_, err_})
    if (fd >= 0) close(fd);
  out_ = err_ = -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  done_ = true;
  return result_;
}

TempHome::TempHome() {
  std::string tmpl = (fs::temp_directory_path() / "ostrel-home-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path = tmpl;
}

TempHome::~TempHome() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

RunResult TempHome::ostrel(std::vector<std::string> args, RunOptions options) const {
  args.insert(args.begin(), OSTREL_BINARY);
  options.env["HOME"] = path;
  if (options.cwd.empty()) options.cwd = path;
  return run(args, options);
}

std::unique_ptr<Child> TempHome::start_ostrel(std::vector<std::string> args, RunOptions options) const {
  args.insert(args.begin(), OSTREL_BINARY);
  options.env["HOME"] = path;
  if (options.cwd.empty()) options.cwd = path;
  return std::make_unique<Child>(args, options);
}

std::string TempHome::run_logs() const {
  std::string all;
  fs::path logs = fs::path(path) / ".ostrel" / "logs";
  if (!fs::exists(logs)) return all;
  for (const auto& entry : fs::directory_iterator(logs))
    if (entry.is_regular_file()) all += read_file(entry.path().string());
  return all;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace ostrel::test
