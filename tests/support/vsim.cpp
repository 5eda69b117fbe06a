/*
 * Runs the simulator as a child process and talks to it over HTTPS. The constructor completes the
 * flags, forks the program and takes host and port from the URL line it prints; the query and POST
 * calls build their targets from that. Each request uses a fresh curl handle and gathers its
 * answer in a string. The destructor asks for the schema verdict first, while the simulator can
 * still answer, then ends the process and removes its directory. A pid_ or stdin_fd_ of -1, or an
 * empty dir_, marks a part with nothing left to clean up.
 */
#include "support/vsim.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/netns.h"
#include "support/process.h"

namespace ostrel::test {

namespace fs = std::filesystem;

namespace {

constexpr auto START_LIMIT = std::chrono::seconds(60);  // 10,000 machines take a few seconds
// Grace between SIGTERM and SIGKILL in stop().
constexpr auto STOP_LIMIT = std::chrono::seconds(5);

// The value of "-name V" or "-name=V" among the flags, if given.
bool flag_value(const std::vector<std::string>& flags, const std::string& name, std::string& value) {
  // The first match wins. Without one, `value` stays untouched, which lets callers pass a variable
  // that already holds its default.
  for (size_t i = 0; i < flags.size(); ++i) {
    std::string f = flags[i];
    // "--user" becomes "-user", so both spellings match a name given with one dash.
    if (f.rfind("--", 0) == 0) f.erase(0, 1);
    if (f == name && i + 1 < flags.size()) {
      value = flags[i + 1];
      return true;
    }
    // With name "-user", "-user=bob" gives "bob"; "-user=" gives an empty value and still counts
    // as given.
    if (f.rfind(name + "=", 0) == 0) {
      value = f.substr(name.size() + 1);
      return true;
    }
  }
  return false;
}

// Write callback for curl, which may deliver one body in several pieces, hence the append.
// Returning anything but the full byte count would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The label of the running test binary: "ostrel_vsphere_tests" → "vsphere".
std::string test_label() {
  std::string name = program_invocation_short_name;
  if (name.rfind("ostrel_", 0) == 0) name.erase(0, 7);
  // After the prefix is gone, "vsphere_tests" has 13 characters; the last 6 match and 7 remain. A
  // name that is just "_tests" is kept, so the label does not become empty.
  if (name.size() > 6 && name.compare(name.size() - 6, 6, "_tests") == 0) name.resize(name.size() - 6);
  return name;
}

// The test running now ("Suite.Name"), or the suite while a suite's set-up
// or tear-down runs; "-" outside tests.
std::string current_test() {
  auto* unit = ::testing::UnitTest::GetInstance();
  if (const auto* info = unit->current_test_info())
    return std::string(info->test_suite_name()) + "." + info->name();
  if (const auto* suite = unit->current_test_suite()) return suite->name();
  return "-";
}

// Tells check_schema() whether a gtest failure would have a test or suite to belong to; otherwise
// it writes to standard error.
bool in_test() {
  auto* unit = ::testing::UnitTest::GetInstance();
  return unit->current_test_info() || unit->current_test_suite();
}

}  // namespace

Vsim::Vsim(std::vector<std::string> flags) {
  // Must come before the fork: the child inherits the network the process is in at that moment.
  enter_private_network();
  std::string tmpl = (fs::temp_directory_path() / "vsim-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  log_file_ = dir_ + "/vsim.log";
  if (!flag_value(flags, "-ca-out", ca_file_)) {
    ca_file_ = dir_ + "/ca.pem";
    flags.insert(flags.begin(), {"-ca-out", ca_file_});
  }
  std::string root;
  if (!flag_value(flags, "-datastore-root", root)) {
    // Inside the fixture's directory, so that nothing stays behind even if
    // the simulator has to be killed.
    flags.insert(flags.begin(), {"-datastore-root", dir_});
  }
  // The results are ignored on purpose: without the flag, the member keeps its default from the
  // header.
  flag_value(flags, "-user", user_);
  flag_value(flags, "-password", password_);
  flags.push_back("-stdin-exit");

  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of other programs the test starts. A stray copy of
  // in[1] would keep the simulator from seeing end of file on its standard input once stop()
  // closes ours.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int log_fd = open(log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) throw std::runtime_error("cannot create " + log_file_);
  std::vector<std::string> argv{OSTREL_VSIM};
  argv.insert(argv.end(), flags.begin(), flags.end());
  pid_ = fork();
  if (pid_ == 0) {
    // Copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 survive the exec while the
    // originals vanish.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(log_fd, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers inherited
    // from the test process; the parent then reads end of file and reports a failed start.
    _exit(127);
  }
  // The parent drops the child's ends. With out[1] still open here, a simulator that died early
  // would give no end of file, and the loop below would wait out the whole limit.
  close(in[0]);
  close(out[1]);
  close(log_fd);
  stdin_fd_ = in[1];

  // Read the URL line, bounded.
  std::string line;
  // One deadline covers all the reads, so output trickling in does not extend it.
  auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);  // vsim prints nothing more on standard output
  const std::string prefix = "VSIM_URL=";
  auto at = line.find(prefix);
  auto nl = line.find('\n');
  if (at == std::string::npos || nl == std::string::npos) {
    // The log has to be read before stop() deletes it. stop() is called by hand because a
    // constructor that throws gets no destructor call.
    std::string why = log();
    stop();
    throw std::runtime_error("vsim did not start: " + why);
  }
  url_ = line.substr(at + prefix.size(), nl - at - prefix.size());
  // https://HOST:PORT/sdk
  auto host_start = url_.find("://") + 3;
  auto colon = url_.rfind(':');
  auto slash = url_.find('/', colon);
  host_ = url_.substr(host_start, colon - host_start);
  port_ = std::stoi(url_.substr(colon + 1, slash - colon - 1));
}

Vsim::~Vsim() {
  check_schema();
  stop();
}

void Vsim::check_schema() {
  if (pid_ <= 0) return;
  nlohmann::json schema;
  try {
    schema = get_json("/vsim/schema");
  } catch (const std::exception& e) {
    // A simulator the test killed answers nothing more; it may still be
    // on its way out when its port is closed already.
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      // Nonzero means the child was reaped here or is no longer ours to wait for. Clearing pid_
      // keeps stop() from signalling a number the system may have reused. After about a second of
      // polling a process still running is reported as a failure, and pid_ stays set for stop().
      if (waitpid(pid_, &status, WNOHANG) != 0) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (in_test())
      ADD_FAILURE() << "reading the simulator's schema check: " << e.what();
    else
      std::cerr << "reading the simulator's schema check: " << e.what() << "\n";
    return;
  }
  const int checked = schema.value("checked", 0);
  const nlohmann::json violations = schema.value("violations", nlohmann::json::array());
  // Stays above the early return below, which leaves when violations are empty or allowed.
  if (const char* tally = std::getenv("OSTREL_SCHEMA_TALLY"); tally && *tally) {
    // One short line per write, appended: lines of tests run at once stay whole.
    std::string line = test_label() + " " + current_test() + " checked=" + std::to_string(checked) +
                       " violations=" + std::to_string(violations.size()) + "\n";
    int fd = ::open(tally, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (violations.empty() || schema_violations_allowed_) return;
  std::string text;
  for (const auto& v : violations) {
    text += "  request " + std::to_string(v.value("seq", 0)) + " (" + v.value("method", std::string()) + "):\n";
    for (const auto& p : v["problems"]) text += "    " + p.get<std::string>() + "\n";
  }
  if (in_test())
    ADD_FAILURE() << "the simulator refused " << violations.size() << " of " << checked
                  << " requests that break the vim25 schema:\n"
                  << text;
  else
    std::cerr << "the simulator refused requests that break the vim25 schema:\n" << text;
}

// Each step resets its member, so a second call does nothing. Both the destructor and a failed
// start come through here.
void Vsim::stop() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + STOP_LIMIT;
    int status = 0;
    // Zero means still running. Collecting the exit status also keeps a zombie from staying
    // behind.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        // Can block without a limit of its own, since SIGKILL cannot be caught or ignored.
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // Done after the process has ended. The error_code overload reports failure without a
    // filesystem exception, which matters because this runs from a destructor.
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::string Vsim::get(const std::string& inspection_path) const {
  std::string body;
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  // Built from host and port because url_ already ends in the SDK path.
  std::string target = "https://" + host_ + ":" + std::to_string(port_) + inspection_path;
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  // The inspection channel is the harness's own; the certificate is what the
  // tests under study check, not this.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps curl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Checked before the status: without an answer the status is still 0, and curl's own reason says
  // more.
  if (rc != CURLE_OK) throw std::runtime_error("GET " + target + ": " + curl_easy_strerror(rc));
  if (status != 200) throw std::runtime_error("GET " + target + ": status " + std::to_string(status));
  return body;
}

namespace {

// POSTs `body` to `target` with the given headers (the simulator's
// certificate unchecked); answers the status and the body of the answer.
std::pair<long, std::string> post_to(const std::string& target, const std::vector<std::string>& header_lines,
                                     const std::string& body) {
  std::string answer;
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  curl_slist* headers = nullptr;
  for (const auto& line : header_lines) headers = curl_slist_append(headers, line.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  // curl does not copy the body, so it must outlive the transfer. The explicit size sends it whole
  // even with zero bytes inside, where curl would otherwise stop at the first.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // The handle only borrows the header list, so it is freed after the transfer and the handle's
  // cleanup.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) throw std::runtime_error("POST " + target + ": " + curl_easy_strerror(rc));
  // Unlike get(), any status is returned, so a test can examine an error answer.
  return {status, answer};
}

}  // namespace

std::pair<long, std::string> Vsim::post_sdk(const std::string& envelope) const {
  return post_to(url_, {"Content-Type: text/xml; charset=\"utf-8\"", "SOAPAction: urn:vim25/7.0"}, envelope);
}

std::pair<long, std::string> Vsim::post(const std::string& path, const std::string& json) const {
  return post_to("https://" + host_ + ":" + std::to_string(port_) + path, {"Content-Type: application/json"}, json);
}

nlohmann::json Vsim::get_json(const std::string& inspection_path) const {
  // Malformed JSON throws as well, and check_schema() handles that like a failed transfer.
  return nlohmann::json::parse(get(inspection_path));
}

nlohmann::json Vsim::machine(const std::string& name) const {
  for (const auto& vm : get_json("/vsim/vms"))
    if (vm["name"] == name) return vm;
  return nullptr;
}

std::vector<std::string> Vsim::changes() const {
  static const std::set<std::string> reads = {"RetrieveServiceContent", "Login", "Logout",
                                              "RetrievePropertiesEx", "ContinueRetrievePropertiesEx",
                                              "CreateContainerView", "DestroyView", "CurrentTime"};
  std::vector<std::string> out;
  for (const auto& call : get_json("/vsim/trace")) {
    std::string method = call["method"];
    // A method not in the list counts as a change, so a new read-only call shows up until it is
    // added there.
    if (reads.count(method)) continue;
    std::string arg = call.value("arg", "");
    // "Destroy_Task" with arg "web-1" becomes "Destroy_Task web-1"; without an arg there is no
    // trailing space.
    out.push_back(arg.empty() ? method : method + " " + arg);
  }
  return out;
}

// The file lies in dir_, so it has to be read before stop() removes that directory.
std::string Vsim::log() const { return log_file_.empty() ? "" : read_file(log_file_); }

}  // namespace ostrel::test
