/*
 * Cleans up path texts and makes them absolute without looking at the file system, except to ask
 * for the current directory. absolute_from_cwd joins the two and passes the result through
 * normal_form.
 */
#include "common/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/failure.h"

namespace ostrel {

std::string normal_form(std::string_view path) {
  if (path.empty()) return ".";
  bool absolute = path.front() == '/';
  // POSIX keeps exactly two leading slashes apart; one or three and more are "/".
  bool two = path.size() >= 2 && path[0] == '/' && path[1] == '/' &&
             (path.size() == 2 || path[2] != '/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // ".." stays because removing it with the component before it could change the meaning when
    // that component is a symbolic link.
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  std::string out = absolute ? (two ? "//" : "/") : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    // The first part gets no separator, as any leading slash is already in out.
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string current_directory() {
  std::vector<char> buf(4096);
  while (!::getcwd(buf.data(), buf.size())) {
    // ERANGE means only that the buffer is too small, so it is doubled and the call repeated;
    // other errors are final.
    if (errno != ERANGE) throw FileError(std::string("getcwd: ") + std::strerror(errno));
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

std::string absolute_from_cwd(std::string_view value) {
  if (!value.empty() && value.front() == '/') return normal_form(value);
  std::string joined = current_directory();
  if (!value.empty()) joined += "/" + std::string(value);
  return normal_form(joined);
}

}  // namespace ostrel
