/*
 * Names a media type in two separate ways: by looking up a file name's extension in a fixed table,
 * or by testing the first bytes of content against known patterns. Extension's result can go
 * straight into TypeByExtension, whose empty answer means that no type is known. DetectContentType
 * tries its tests in order and returns at the first match, ending with a scan that settles on text
 * or binary, so it has an answer for any input. The tables do not change once built.
 */
#include "tools/http/media_types.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

namespace tools::http {

namespace {

// ASCII only and independent of the locale: bytes outside A to Z, those of UTF-8 sequences
// included, come back unchanged.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Built on the first call and read-only afterwards. Keys need the leading dot and lower case,
// since TypeByExtension looks them up in that form; a key such as ".PNG" would never be found.
const std::unordered_map<std::string_view, std::string_view>& ExtensionTypes() {
  static const std::unordered_map<std::string_view, std::string_view> types = {
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".rar", "application/vnd.rar"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "text/xml; charset=utf-8"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".zip", "application/zip"},
  };
  return types;
}

constexpr std::size_t kSniffLen = 512;

// The vertical tab (0x0B) is left out; IsBinaryByte counts it as binary instead.
bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// A byte that marks content as binary (WHATWG "binary data byte").
bool IsBinaryByte(unsigned char c) {
  // The gaps are tab, line feed, form feed, carriage return and escape (0x1B), which can occur in
  // text. Bytes from 0x20 up pass as well, so UTF-8 text is not taken for binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

std::string_view SkipWhitespace(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i])))
    ++i;
  return data.substr(i);
}

// An HTML tag at the start (after whitespace), letters compared without case and followed by a
// space or ">".
bool MatchesHtmlTag(std::string_view data, std::string_view tag) {
  data = SkipWhitespace(data);
  // One byte more than the tag, for the terminator: content that is just "<B" does not match, and
  // the read of data[tag.size()] below stays in range.
  if (data.size() < tag.size() + 1)
    return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (Lower(data[i]) != Lower(tag[i]))
      return false;
  }
  // The terminator keeps a short tag from matching a longer name: "<A" does not match "<ARTICLE>",
  // and "<BODY" needs its own entry besides "<B".
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// Exact bytes with "." standing for any byte.
bool MatchesMasked(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size())
    return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A dot in the pattern cannot ask for a literal dot. "RIFF....WEBPVP" accepts any bytes at 4
    // to 7 and needs at least 14 bytes of data.
    if (pattern[i] != '.' && data[i] != pattern[i])
      return false;
  }
  return true;
}

bool StartsWith(std::string_view data, std::string_view prefix) {
  // substr clamps to the length of the data, so data shorter than the prefix compares unequal.
  return data.substr(0, prefix.size()) == prefix;
}

// Looks for a brand starting with "mp4" in a leading "ftyp" box, whose size is big-endian. With a
// box size of 24 the brands read are at 8, 16 and 20.
bool IsMp4(std::string_view data) {
  if (data.size() < 12)
    return false;
  auto byte = [&](std::size_t i) {
    // Through unsigned char first: where char is signed, a byte such as 0x80 would otherwise widen
    // to 0xFFFFFF80 and spoil the size.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  std::uint32_t box = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must lie within the data, which bounds the reads in the loop. DetectContentType
  // passes at most 512 bytes, so a longer box is not recognised.
  if (box < 12 || box % 4 != 0 || data.size() < box || data.substr(4, 4) != "ftyp")
    return false;
  for (std::size_t at = 8; at + 3 <= box; at += 4) {
    if (at == 12)
      continue;  // the minor version, not a brand
    if (data.substr(at, 3) == "mp4")
      return true;
  }
  return false;
}

struct Signature {
  // A pattern for MatchesMasked, tested at the very start of the content without skipping
  // whitespace.
  std::string_view bytes;
  std::string_view type;
};

}  // namespace

// The result is a view into `name`, valid only as long as its characters are. "a.tar.gz" gives
// ".gz", "v1.2/readme" gives "" because the slash ends the search, and ".profile" counts as an
// extension as a whole.
std::string_view Extension(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/')
      break;
    if (c == '.')
      return name.substr(i - 1);
  }
  return {};
}

std::string TypeByExtension(std::string_view extension) {
  if (extension.empty())
    return {};
  std::string key;
  // "PNG" and ".png" both become the key ".png".
  if (extension.front() != '.')
    key.push_back('.');
  for (char c : extension)
    key.push_back(Lower(c));
  const auto& types = ExtensionTypes();
  auto it = types.find(key);
  return it == types.end() ? std::string() : std::string(it->second);
}

std::string DetectContentType(std::string_view data) {
  using namespace std::string_view_literals;
  data = data.substr(0, kSniffLen);

  static constexpr std::array kHtmlTags = {"<!DOCTYPE HTML"sv,
                                           "<HTML"sv,
                                           "<HEAD"sv,
                                           "<SCRIPT"sv,
                                           "<IFRAME"sv,
                                           "<H1"sv,
                                           "<DIV"sv,
                                           "<FONT"sv,
                                           "<TABLE"sv,
                                           "<A"sv,
                                           "<STYLE"sv,
                                           "<TITLE"sv,
                                           "<B"sv,
                                           "<BODY"sv,
                                           "<BR"sv,
                                           "<P"sv,
                                           "<!--"sv};
  for (auto tag : kHtmlTags) {
    if (MatchesHtmlTag(data, tag))
      return "text/html; charset=utf-8";
  }
  // Unlike the HTML tags, this is compared with case and needs no terminator.
  if (StartsWith(SkipWhitespace(data), "<?xml"))
    return "text/xml; charset=utf-8";

  // The sv suffix keeps the zero bytes in the patterns; a view made from a plain char pointer
  // would end at the first one. "asm" is a literal of its own because the hex escape before it
  // would otherwise take in the "a" as a further digit.
  static constexpr std::array kSignatures = {
      Signature{"%PDF-"sv, "application/pdf"sv},
      Signature{"%!PS-Adobe-"sv, "application/postscript"sv},
      Signature{"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
      Signature{"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
      Signature{"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
      Signature{"\x00\x00\x01\x00"sv, "image/x-icon"sv},
      Signature{"\x00\x00\x02\x00"sv, "image/x-icon"sv},
      Signature{"BM"sv, "image/bmp"sv},
      Signature{"GIF87a"sv, "image/gif"sv},
      Signature{"GIF89a"sv, "image/gif"sv},
      Signature{"RIFF....WEBPVP"sv, "image/webp"sv},
      Signature{"\x89PNG\r\n\x1A\n"sv, "image/png"sv},
      Signature{"\xFF\xD8\xFF"sv, "image/jpeg"sv},
      Signature{"FORM....AIFF"sv, "audio/aiff"sv},
      Signature{"ID3"sv, "audio/mpeg"sv},
      Signature{"OggS\x00"sv, "application/ogg"sv},
      Signature{"MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
      Signature{"RIFF....AVI "sv, "video/avi"sv},
      Signature{"RIFF....WAVE"sv, "audio/wave"sv},
      Signature{"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
      Signature{"\x00\x01\x00\x00"sv, "font/ttf"sv},
      Signature{"OTTO"sv, "font/otf"sv},
      Signature{"ttcf"sv, "font/collection"sv},
      Signature{"wOFF"sv, "font/woff"sv},
      Signature{"wOF2"sv, "font/woff2"sv},
      Signature{"\x1F\x8B\x08"sv, "application/x-gzip"sv},
      Signature{"PK\x03\x04"sv, "application/zip"sv},
      // An archive without entries is only its end-of-central-directory record.
      Signature{"PK\x05\x06"sv, "application/zip"sv},
      Signature{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
      Signature{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
      Signature{"\x00"
                "asm"sv,
                "application/wasm"sv},
  };
  // This has to come before the binary scan: a byte-order mark identifies UTF-16 text, whose zero
  // bytes would otherwise make it binary.
  for (const auto& sig : kSignatures) {
    if (MatchesMasked(data, sig.bytes))
      return std::string(sig.type);
  }
  if (IsMp4(data))
    return "video/mp4";
  // Empty content has no binary byte, so it comes out as plain text.
  if (std::none_of(data.begin(), data.end(),
                   [](char c) { return IsBinaryByte(static_cast<unsigned char>(c)); }))
    return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace tools::http
