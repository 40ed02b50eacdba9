/*
 * Handles slash-separated paths purely as text, without consulting the file system, so symbolic
 * links are not considered. JoinPath builds on CleanPath, while the two element functions return
 * views into their argument, which must outlive them.
 */
#include "tools/core/path.hpp"

#include <vector>

namespace tools {

std::string CleanPath(std::string_view path) {
  if (path.empty())
    return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdot_prefix = 0;  // leading ".." elements of a relative path
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos)
      j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".")
      continue;
    if (elem == "..") {
      // Only a real name can be cancelled, never a kept "..": "../a/../../b" drops "a", keeps the
      // second ".." and gives "../../b". At the root nothing is left to remove and the element is
      // ignored.
      if (parts.size() > dotdot_prefix) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdot_prefix;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted)
    out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0)
      out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty())
    return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> pieces) {
  std::string joined;
  for (std::string_view p : pieces) {
    if (p.empty())
      continue;
    if (!joined.empty())
      joined.push_back('/');
    joined.append(p);
  }
  // CleanPath would turn the empty text into ".".
  if (joined.empty())
    return "";
  return CleanPath(joined);
}

std::string_view LastPathElement(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view ParentPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

}  // namespace tools
