// Media types of file responses: the type registered for a file name's extension, and the type
// recognised from the first bytes of content when the name tells nothing.
#pragma once

#include <string>
#include <string_view>

namespace tools::http {

// The extension of the last path element, with its dot (".png"), or "" when it has none.
std::string_view Extension(std::string_view name);

// The media type registered for an extension (".html" or "html"; letter case ignored), text
// types with their charset; "" when the extension is unknown.
std::string TypeByExtension(std::string_view extension);

// The media type recognised from the first bytes of content (at most 512 are looked at), in the
// manner of the WHATWG MIME sniffing rules: signatures of HTML, XML, PDF, images, audio, video,
// fonts and archives ("application/zip" for a zip archive), else text or binary by the bytes.
std::string DetectContentType(std::string_view data);

}  // namespace tools::http
