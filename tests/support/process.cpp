/*
 * Runs programs as children with their standard streams on pipes and a time limit. The Child
 * constructor forks and sets the deadline; wait_for_output and finish both drive pump, which feeds
 * the input and collects the output in turn, and finish then reaps the child and keeps the result.
 * run does all of this in one call, and TempHome builds on both to start the ostrel binary with
 * its home in a fresh TempDir.
 */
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

Child::Child(const std::vector<std::string>& argv, const RunOptions& options) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the program; the copies dup2 makes lack the
  // flag and survive. Otherwise the child would hold the write end of its own input and never see
  // it end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // In a session of its own the child has no controlling terminal, so a Ctrl-C typed at the
    // test's terminal does not reach it.
    setsid();
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent must drop the child's ends, or its reads would never report the end of the output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // The input is fed as the child reads it, next to reading its output.
  stdin_ = options.stdin_text;
  if (stdin_.empty()) {
    close(in[1]);
  } else {
    in_ = in[1];
    // A blocking write of a long text could stall here while the child is itself stuck writing
    // output that nobody reads.
    fcntl(in_, F_SETFL, O_NONBLOCK);
  }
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
  // poll skips negative descriptors, so closed streams can stay in the array.
  pollfd p[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {in_, POLLOUT, 0}};
  if (poll(p, 3, static_cast<int>(limit.count())) <= 0) return true;
  if (in_ >= 0 && p[2].revents) {
    ssize_t n = write(in_, stdin_.data() + stdin_done_, stdin_.size() - stdin_done_);
    if (n > 0) stdin_done_ += static_cast<size_t>(n);
    if (n < 0 || stdin_done_ == stdin_.size()) {
      close(in_);
      in_ = -1;
    }
  }
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    int& fd = i == 0 ? out_ : err_;
    // A hang-up sets revents too; the read then returns 0 and the stream is closed.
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
  // A reaped pid may belong to another process, so later calls return the stored result.
  if (done_) return result_;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid_, SIGKILL);
      break;
    }
    // The end of both outputs ends this loop, not the child's exit: a descendant that still holds
    // a pipe keeps it going until the deadline.
    if (!pump(std::min(left, std::chrono::milliseconds(200)))) break;
  }
  for (int fd : {out_, err_, in_})
    if (fd >= 0) close(fd);
  out_ = err_ = in_ = -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  done_ = true;
  return result_;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  return Child(argv, options).finish();
}

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

RunResult TempHome::ostrel(std::vector<std::string> args, RunOptions options) const {
  args.insert(args.begin(), OSTREL_BINARY);
  // This replaces a HOME given by the caller, whereas a cwd given by the caller is kept.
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

// A file that cannot be opened reads as an empty string.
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
