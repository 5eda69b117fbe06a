#include "guest/question_probe.h"

#include <fmt/format.h>

#include "common/log.h"

namespace ostrel::ssh::question {
namespace {

// %SID% stands for the session id. The system call numbers are the
// architecture's own: rd is read, pl poll and ppoll (whose second argument is
// the number of descriptors), sl select and pselect6 (whose first argument is
// one more than the highest descriptor: 1 watches standard input alone). Field numbers of /proc/PID/stat count from the
// one after the command name: state, ppid, pgrp, session, tty_nr.
constexpr std::string_view SCRIPT = R"sh(s=%SID%
read -r x < /proc/$s/syscall 2>/dev/null || { echo unknown; exit 0; }
case $(uname -m) in
  x86_64) rd=0 pl=' 7 271 ' sl=' 23 270 ';;
  aarch64|riscv64) rd=63 pl=' 73 ' sl=' 72 ';;
  i?86) rd=3 pl=' 168 309 ' sl=' 142 308 ';;
  arm*) rd=3 pl=' 168 336 ' sl=' 142 335 ';;
  *) echo unknown; exit 0;;
esac
waits() {
  for t in "$1"/task/[0-9]*; do
    read -r nr a0 a1 rest < "$t/syscall" || continue
    if [ "$nr" = "$rd" ]; then
      f=$((a0))
    else
      case $pl$sl in *" $nr "*) ;; *) continue;; esac
      case $sl in *" $nr "*) c=$((a0));; *) c=$((a1));; esac
      [ "$c" = 1 ] || continue
      f=0
    fi
    case $(readlink "$1/fd/$f") in /dev/pts/*|/dev/tty*|/dev/console) return 0;; esac
  done
  return 1
}
below() {
  p=$1 n=0
  while [ "$p" -gt 1 ] && [ "$n" -lt 64 ]; do
    [ "$p" = "$s" ] && return 0
    read -r st < "/proc/$p/stat" || return 1
    set -- ${st##*) }
    p=$2 n=$((n + 1))
  done
  return 1
}
for d in /proc/[0-9]*; do
  read -r st < "$d/stat" || continue
  set -- ${st##*) }
  if [ "$4" = "$s" ]; then
    waits "$d" && { echo input; exit 0; }
  elif [ "$5" != 0 ] && waits "$d" && below "${d#/proc/}"; then
    echo input; exit 0
  fi
done 2>/dev/null
echo busy
)sh";

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// At most 80 bytes of a reply, control characters shown as '?', for a record.
std::string excerpt(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 80)) out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  return out;
}

}  // namespace

std::string command(long session_id) {
  std::string script(SCRIPT);
  script.replace(script.find("%SID%"), 5, std::to_string(session_id));
  return "exec /bin/sh -c " + single_quoted(script);
}

std::optional<Answer> parse(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' '))
    output.remove_suffix(1);
  size_t line = output.rfind('\n');
  std::string_view last = line == std::string_view::npos ? output : output.substr(line + 1);
  if (last == "input") return Answer::Input;
  if (last == "busy") return Answer::Busy;
  if (last == "unknown") return Answer::Unknown;
  return std::nullopt;
}

Probe::Probe(std::string tag, long session_id) : tag_(std::move(tag)), session_id_(session_id) {}

Answer Probe::ask(const Run& run) {
  if (!on_) return Answer::Unknown;
  if (session_id_ <= 0) {
    switch_off("the shell's process id is not known");
    return Answer::Unknown;
  }
  Reply reply = run(command(session_id_));
  std::string why;
  if (reply.ran) {
    auto answer = parse(reply.text);
    if (answer == Answer::Unknown) {
      switch_off("the guest does not show what its processes wait for");
      return Answer::Unknown;
    }
    if (answer) {
      failures_ = 0;
      return *answer;
    }
    why = "it printed '" + excerpt(reply.text) + "'";
  } else {
    why = reply.text;
  }
  ++failures_;
  log::debug(tag_ + "the question probe failed (" + log::outside(why) + "); the quiet time alone decides this time");
  if (failures_ >= MAX_FAILURES) switch_off(fmt::format("{} failures in a row", MAX_FAILURES));
  return Answer::Unknown;
}

void Probe::switch_off(const std::string& why) {
  on_ = false;
  log::debug(fmt::format(
      "{}the question probe is off for the rest of the session ({}); a command silent for the "
      "quiet time counts as waiting for input",
      tag_, why));
}

}  // namespace ostrel::ssh::question
