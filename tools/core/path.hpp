// Slash-separated path joining and cleaning for storage paths and relative paths.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tools {

// Lexically cleans a slash path: repeated slashes folded, "." dropped, ".." resolved against the
// preceding element (kept at the start of a relative path, dropped at the root), no trailing
// slash. An empty result becomes ".".
std::string CleanPath(std::string_view path);

// Joins the pieces with "/", dropping empty pieces, and cleans the result. All pieces empty
// gives the empty text.
std::string JoinPath(std::initializer_list<std::string_view> pieces);

// What follows the last slash: the whole path when it has none, empty when it ends in a slash.
// Purely textual; clean the path first where "." or ".." may end it.
std::string_view LastPathElement(std::string_view path);

// What precedes the last slash: empty when the path has none (and for "/name").
std::string_view ParentPath(std::string_view path);

}  // namespace tools
