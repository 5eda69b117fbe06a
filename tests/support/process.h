#pragma once
// Running a program (usually the built ostrel) as a child and collecting what
// it wrote, with a bound on how long it may take.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::test {

struct RunOptions {
  std::string cwd;                           // empty: the current directory
  std::map<std::string, std::string> env;    // set on top of the inherited environment
  std::string stdin_text;                    // written to the child's standard input, then closed
  std::chrono::seconds limit{120};           // killed (status -1) past this
};

struct RunResult {
  int status = -1;      // exit status; -1 when killed by a signal or the limit
  std::string out;      // standard output
  std::string err;      // standard error
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A child that runs while the test watches its output and may signal it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  // Reads output until standard output holds `text`; false after `limit`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit);
  void signal(int sig);
  // Waits for the end (killing it past the options' limit) and returns all.
  RunResult finish();
  const std::string& out() const { return result_.out; }

 private:
  bool pump(std::chrono::milliseconds limit);  // false once both streams closed
  int pid_ = -1;
  int out_ = -1, err_ = -1, in_ = -1;
  std::string stdin_;
  size_t stdin_done_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  RunResult result_;
  bool done_ = false;
};

// A fresh temporary directory, removed with all it holds at the end.
struct TempDir {
  explicit TempDir(const std::string& prefix = "ostrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

// The built ostrel binary, with a fresh temporary home of its own.
struct TempHome : TempDir {
  TempHome() : TempDir("ostrel-home") {}
  // Runs ostrel with HOME set to this home.
  RunResult ostrel(std::vector<std::string> args, RunOptions options = {}) const;
  // The same, started in the background.
  std::unique_ptr<Child> start_ostrel(std::vector<std::string> args, RunOptions options = {}) const;
  // Contents of every file directly in ~/.ostrel/logs (the run logs), joined.
  std::string run_logs() const;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace ostrel::test
