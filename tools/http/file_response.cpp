/*
 * Answers a request from a content object: the whole of it, one byte range, or several as
 * multipart/byteranges. ServeContent drives the steps: it evaluates the preconditions, settles the
 * content type, parses the ranges, announces the length and then lets the content send itself. The
 * response headers are also input: an ETag or Content-Type must already be set on the writer to
 * take part in the comparisons or to override the type detection. ByteRange values carry start and
 * length from ParseRange to the part headers and the sends.
 */
#include "tools/http/file_response.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <random>

#include "tools/core/fd_io.hpp"
#include "tools/core/format.hpp"
#include "tools/http/media_types.hpp"

namespace tools::http {

namespace {

using Clock = std::chrono::system_clock;

// Outcome of one precondition header.
enum class Cond { kNone, kTrue, kFalse };

// The most bytes read from the front of the content when its type has to be detected from the
// data.
constexpr std::size_t kSniffLen = 512;
// More ranges than this in one request are answered with the whole content: every range costs a
// part header and a send of its own, so thousands of tiny ranges would multiply the work (and the
// memory of an answer held on an I/O thread) for a few bytes of content.
constexpr std::size_t kMaxRanges = 200;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The epoch itself stands for an unknown modification time: no Last-Modified is sent then, and the
// date conditions do not hold anything back.
bool IsZeroTime(Clock::time_point t) {
  return t.time_since_epoch().count() == 0;
}

// HTTP dates carry whole seconds. Without the rounding, content modified at 10.7 s would look
// newer than the 10 s its own Last-Modified announced, and a client sending that date back would
// never get a 304.
std::int64_t UnixSeconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// One entity tag at the front of s ("xyz" or W/"xyz") and the rest after it; an empty tag when
// s does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimSpace(s);
  std::size_t start = 0;
  if (s.substr(0, 2) == "W/")
    start = 2;
  // The subtraction cannot wrap: start is 2 only when both characters of the prefix are there. The
  // check also guarantees that s[start] exists.
  if (s.size() - start < 2 || s[start] != '"')
    return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The tag is returned with its quotes and any W/ prefix, which the strong match needs to tell
    // weak tags apart. There are no escapes: the next quote ends the tag.
    if (c == '"')
      return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80))
      return {};
  }
  return {};
}

// A weak tag starts with W, not a quote, so it fails here even against itself. When the answer has
// no ETag, the comparison fails too, since a scanned tag is not empty.
bool ETagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

// Weakness is ignored on both sides: W/"a" matches "a".
bool ETagWeakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/")
    a.remove_prefix(2);
  if (b.substr(0, 2) == "W/")
    b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags: "*" or a tag for which `match` holds gives `on_match`.
template <class Match>
Cond EvalETagList(std::string_view list, Match match, Cond on_match) {
  // A missing or blank header sets no condition, which callers must tell apart from a list without
  // a match.
  if (TrimSpace(list).empty())
    return Cond::kNone;
  while (true) {
    list = TrimSpace(list);
    if (list.empty())
      break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*')
      return on_match;
    auto [etag, rest] = ScanETag(list);
    // A malformed tag ends the walk. Tags before it were already compared; whatever follows is
    // ignored.
    if (etag.empty())
      break;
    if (match(etag))
      return on_match;
    list = rest;
  }
  // No match gives the opposite of on_match: If-Match passes kTrue, so a miss is kFalse, while
  // If-None-Match passes kFalse, so a miss is kTrue.
  return on_match == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
}

bool IsGetOrHead(const Request& r) {
  return r.Method() == "GET" || r.Method() == "HEAD";
}

Cond CheckIfMatch(ResponseWriter& w, const Request& r) {
  std::string etag = w.Header().Get("ETag");
  return EvalETagList(
      r.Header().Get("If-Match"), [&](std::string_view t) { return ETagStrongMatch(t, etag); },
      Cond::kTrue);
}

Cond CheckIfNoneMatch(ResponseWriter& w, const Request& r) {
  std::string etag = w.Header().Get("ETag");
  return EvalETagList(
      r.Header().Get("If-None-Match"), [&](std::string_view t) { return ETagWeakMatch(t, etag); },
      Cond::kFalse);
}

// kTrue means the content is unchanged since the given date. A date that does not parse counts as
// no condition.
Cond CheckIfUnmodifiedSince(const Request& r, Clock::time_point modtime) {
  std::string ius = r.Header().Get("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(modtime))
    return Cond::kNone;
  auto t = ParseHTTPDate(ius);
  if (!t)
    return Cond::kNone;
  return UnixSeconds(modtime) <= UnixSeconds(*t) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfModifiedSince(const Request& r, Clock::time_point modtime) {
  if (!IsGetOrHead(r))
    return Cond::kNone;
  std::string ims = r.Header().Get("If-Modified-Since");
  if (ims.empty() || IsZeroTime(modtime))
    return Cond::kNone;
  auto t = ParseHTTPDate(ims);
  if (!t)
    return Cond::kNone;
  // The reverse of If-Unmodified-Since: unchanged content gives kFalse, which the caller turns
  // into a 304.
  return UnixSeconds(modtime) <= UnixSeconds(*t) ? Cond::kFalse : Cond::kTrue;
}

// A false result refuses nothing; it only makes the caller drop the Range, so a client holding an
// outdated part gets the whole content. The value is tried as an entity tag first and as a date
// only if that scan fails.
Cond CheckIfRange(ResponseWriter& w, const Request& r, Clock::time_point modtime) {
  if (!IsGetOrHead(r))
    return Cond::kNone;
  std::string ir = r.Header().Get("If-Range");
  if (ir.empty())
    return Cond::kNone;
  auto [etag, rest] = ScanETag(ir);
  if (!etag.empty()) {
    std::string own = w.Header().Get("ETag");
    return ETagStrongMatch(etag, own) ? Cond::kTrue : Cond::kFalse;
  }
  // A date validator holds only when it names the exact second of the modification.
  if (IsZeroTime(modtime))
    return Cond::kFalse;
  auto t = ParseHTTPDate(ir);
  if (!t)
    return Cond::kFalse;
  return UnixSeconds(*t) == UnixSeconds(modtime) ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  // A 304 describes the selected representation without its body-specific fields.
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // The ETag is enough for the client to validate its copy, so the date goes when both are
  // present.
  if (h.Has("ETag"))
    h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Evaluates the preconditions in the order RFC 9110 section 13.2.2 gives. Returns true when the
// answer was written; otherwise `range` is the "Range" value still to be served.
bool CheckPreconditions(ResponseWriter& w, const Request& r, Clock::time_point modtime,
                        std::string& range) {
  // The entity tag outranks the date in both pairs: If-Unmodified-Since counts only without an
  // If-Match, and If-Modified-Since only when If-None-Match gave no condition.
  Cond c = CheckIfMatch(w, r);
  if (c == Cond::kNone)
    c = CheckIfUnmodifiedSince(r, modtime);
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::kFalse:
      if (IsGetOrHead(r))
        WriteNotModified(w);
      else
        w.WriteHeader(412);
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, modtime) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  range = r.Header().Get("Range");
  // Without an If-Range the result is kNone and the Range stays. An empty range makes ServeContent
  // send the whole content.
  if (!range.empty() && CheckIfRange(w, r, modtime) == Cond::kFalse)
    range.clear();
  return false;
}

void WriteError(ResponseWriter& w, int status, std::string_view text) {
  Headers& h = w.Header();
  // A length set earlier would describe the content, not this message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

// Accepts plain decimal digits only: from_chars takes no sign or blanks for an unsigned value,
// trailing characters leave `end` short of the text, and a number beyond 64 bits sets `ec`.
std::optional<std::uint64_t> ParseDigits(std::string_view s) {
  if (s.empty())
    return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size())
    return std::nullopt;
  return v;
}

// The last position is inclusive: start 0 and length 100 of 500 bytes give "bytes 0-99/500". The
// length must be at least 1, which holds for the ranges ParseRange returns.
std::string ContentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// The boundary must not occur in the data it separates. The content is not searched for it; 30
// random bytes, written as 60 hex digits, make a collision practically impossible.
std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; ++i) {
    unsigned v = rd() & 0xFF;
    b.push_back(kHex[v >> 4]);
    b.push_back(kHex[v & 0xF]);
  }
  return b;
}

// The header of one part of a multipart/byteranges body; parts after the first begin with the
// line break that ends the previous part's data.
std::string PartHeader(bool first, std::string_view boundary, const ByteRange& r,
                       std::uint64_t size, std::string_view ctype) {
  std::string h = first ? "" : "\r\n";
  h += "--";
  h += boundary;
  h += "\r\nContent-Range: " + ContentRange(r, size) + "\r\nContent-Type: ";
  h += ctype;
  h += "\r\n\r\n";
  return h;
}

std::string Closing(std::string_view boundary) {
  return "\r\n--" + std::string(boundary) + "--\r\n";
}

}  // namespace

Result<std::size_t> FileContent::ReadAt(char* buf, std::size_t n, std::uint64_t offset) const {
  return ReadFullAt(fd_, {buf, n}, offset, "");
}

// One SendFile may send less than asked, so offset and count advance by what went out. Zero bytes
// without an error mean the file is shorter than announced; returning there keeps the loop from
// spinning forever.
Status FileContent::SendTo(ResponseWriter& w, std::uint64_t offset, std::uint64_t count) const {
  while (count > 0) {
    auto sent = w.SendFile(fd_, offset, count);
    if (!sent)
      return sent.error();
    if (*sent == 0)
      return Error("file ended before the announced length");
    offset += *sent;
    count -= *sent;
  }
  return Ok();
}

Result<std::size_t> MemoryContent::ReadAt(char* buf, std::size_t n, std::uint64_t offset) const {
  // std::string::copy throws for a position past the end, so a read there yields 0 bytes instead.
  // Near the end, copy itself shortens the read.
  if (offset >= data_.size())
    return std::size_t{0};
  return data_.copy(buf, n, static_cast<std::size_t>(offset));
}

Status MemoryContent::SendTo(ResponseWriter& w, std::uint64_t offset, std::uint64_t count) const {
  // substr would throw past the end. An offset equal to the size is allowed and sends an empty
  // piece.
  if (offset > data_.size())
    return Error("range past the end of the content");
  auto written = w.Write(std::string_view(data_).substr(offset, count));
  if (!written)
    return written.error();
  return Ok();
}

// Ranges come back in the order asked, neither sorted nor merged. One malformed element
// invalidates the whole header, whereas one that lies outside the content is just left out. An
// empty header gives no ranges and no error, which means the whole content.
ParsedRanges ParseRange(std::string_view header, std::uint64_t size) {
  ParsedRanges out;
  if (header.empty())
    return out;
  constexpr std::string_view kPrefix = "bytes=";
  auto Invalid = [] { return ParsedRanges{{}, RangeError::kInvalid}; };
  if (header.substr(0, kPrefix.size()) != kPrefix)
    return Invalid();
  bool no_overlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view range_spec = TrimSpace(rest.substr(0, comma));
    if (!range_spec.empty()) {
      std::size_t dash = range_spec.find('-');
      if (dash == std::string_view::npos)
        return Invalid();
      std::string_view first = TrimSpace(range_spec.substr(0, dash));
      std::string_view last = TrimSpace(range_spec.substr(dash + 1));
      if (first.empty()) {
        // A suffix: the last N bytes.
        auto n = ParseDigits(last);
        if (!n)
          return Invalid();
        if (*n == 0 || size == 0) {
          no_overlap = true;
        } else {
          // Of 1000 bytes, "-200" starts at 800 with length 200; "-5000" asks for more than there
          // is and gets all 1000 from 0.
          std::uint64_t start = *n > size ? 0 : size - *n;
          out.ranges.push_back(ByteRange{start, size - start});
        }
      } else {
        auto s = ParseDigits(first);
        if (!s)
          return Invalid();
        if (*s >= size) {
          no_overlap = true;
        } else {
          // An open end such as "500-" runs to the last byte. size - 1 cannot wrap, because *s <
          // size makes the size at least 1.
          auto e = last.empty() ? std::optional<std::uint64_t>(size - 1) : ParseDigits(last);
          if (!e || *s > *e)
            return Invalid();
          // An end past the content is clipped: "900-4999" of 1000 bytes becomes start 900, length
          // 100.
          out.ranges.push_back(ByteRange{*s, std::min(*e, size - 1) - *s + 1});
        }
      }
    }
    if (comma == std::string_view::npos)
      break;
    rest = rest.substr(comma + 1);
  }
  // Only a request with nothing left to serve fails: of 1000 bytes, "bytes=0-9,5000-" still yields
  // its first range.
  if (no_overlap && out.ranges.empty())
    out.error = RangeError::kNoOverlap;
  return out;
}

std::string FormatHTTPDate(Clock::time_point t) {
  using namespace std::chrono;
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The calendar of <chrono>, not gmtime_r: that takes the C library's time-zone lock, which
  // every I/O thread would share for the Last-Modified of each download.
  const sys_seconds at{seconds(UnixSeconds(t))};
  // Rounding down to the day keeps the time of day between 0 and 24 hours for dates before 1970 as
  // well.
  const sys_days day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(at - day);
  std::string out;
  out.reserve(29);
  // c_encoding counts from Sunday as 0, the order of kDays; months count from 1, hence the - 1
  // below.
  out.append(kDays[weekday(day).c_encoding()]);
  out.append(", ");
  AppendZeroPadded(out, static_cast<long>(static_cast<unsigned>(date.day())), 2);
  out.push_back(' ');
  out.append(kMonths[static_cast<unsigned>(date.month()) - 1]);
  out.push_back(' ');
  AppendZeroPadded(out, static_cast<int>(date.year()), 4);
  out.push_back(' ');
  AppendZeroPadded(out, time.hours().count(), 2);
  out.push_back(':');
  AppendZeroPadded(out, time.minutes().count(), 2);
  out.push_back(':');
  AppendZeroPadded(out, static_cast<long>(time.seconds().count()), 2);
  out.append(" GMT");
  return out;
}

// Tries the three date forms in turn and accepts one only if it uses up the whole text.
std::optional<Clock::time_point> ParseHTTPDate(std::string_view text) {
  static constexpr std::array<const char*, 3> kFormats = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // obsolete RFC 850 form
      "%a %b %e %H:%M:%S %Y",       // obsolete asctime() form
  };
  std::string s(TrimSpace(text));
  for (const char* format : kFormats) {
    // Cleared for each format, since a failed strptime may leave fields half filled.
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    if (end == nullptr || *end != '\0')
      continue;
    // timegm reads the fields as UTC; mktime would shift them by the server's time zone.
    std::time_t secs = ::timegm(&tm);
    return Clock::time_point(std::chrono::seconds(secs));
  }
  return std::nullopt;
}

void ServeContent(ResponseWriter& w, const Request& request, std::string_view name,
                  Clock::time_point modtime, const Content& content) {
  // Set before the preconditions are checked, so that a 412, or a 304 without an ETag, carries the
  // date too.
  if (!IsZeroTime(modtime))
    w.Header().Set("Last-Modified", FormatHTTPDate(modtime));
  std::string range;
  if (CheckPreconditions(w, request, modtime, range))
    return;

  const std::uint64_t size = content.Size();
  std::string ctype;
  if (w.Header().Has("Content-Type")) {
    ctype = w.Header().Get("Content-Type");
  } else {
    ctype = TypeByExtension(Extension(name));
    if (ctype.empty()) {
      // Neither the headers nor the name gave a type, so it is detected from the first bytes.
      // Shorter content gives a shorter view, and the unused zeros of the buffer stay out of it.
      std::array<char, kSniffLen> head{};
      auto n = content.ReadAt(head.data(), head.size(), 0);
      if (!n) {
        WriteError(w, 500, "seeker can't seek");
        return;
      }
      ctype = DetectContentType(std::string_view(head.data(), *n));
    }
    w.Header().Set("Content-Type", ctype);
  }

  int code = 200;
  std::uint64_t send_size = size;
  ParsedRanges parsed = ParseRange(range, size);
  if (parsed.error) {
    if (*parsed.error == RangeError::kNoOverlap) {
      // Tells the client the actual size, so that it can ask again for a range that exists.
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      WriteError(w, 416, "invalid range: failed to overlap");
    } else {
      WriteError(w, 416, "invalid range");
    }
    return;
  }
  std::uint64_t ranges_total = 0;
  // Overlapping ranges count twice: of 1000 bytes, "0-999,0-0" adds up to 1001 and is answered
  // with the whole content.
  for (const auto& r : parsed.ranges)
    ranges_total += r.length;
  // Ranges that add up to more than the whole are a waste (or an attack): send the whole once.
  if (ranges_total > size || parsed.ranges.size() > kMaxRanges)
    parsed.ranges.clear();

  std::string boundary;
  // A single range is sent as plain content with its own Content-Range; only several need the
  // multipart framing.
  if (parsed.ranges.size() == 1) {
    code = 206;
    send_size = parsed.ranges[0].length;
    w.Header().Set("Content-Range", ContentRange(parsed.ranges[0], size));
  } else if (parsed.ranges.size() > 1) {
    code = 206;
    boundary = RandomBoundary();
    send_size = 0;
    // The length is announced before the body, so the framing is counted with the same PartHeader
    // and Closing calls that write it later. The arguments must stay identical in both loops, or
    // the body will not match the Content-Length. With a 60-character boundary, the closing line
    // alone adds 68 bytes.
    for (std::size_t i = 0; i < parsed.ranges.size(); ++i)
      send_size += PartHeader(i == 0, boundary, parsed.ranges[i], size, ctype).size() +
                   parsed.ranges[i].length;
    send_size += Closing(boundary).size();
    // Replaces the type on the outer answer only; `ctype` keeps the content's own type for the
    // part headers.
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }

  w.Header().Set("Accept-Ranges", "bytes");
  // send_size counts the content's own bytes, which need not be the length of an encoded body, so
  // it is announced only when no encoding is set.
  if (w.Header().Get("Content-Encoding").empty())
    w.Header().Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(code);
  // HEAD gets the same status and headers as GET, length included, but no body.
  if (request.Method() == "HEAD")
    return;

  // A failed send means the client went away; the connection is dropped by the server.
  if (parsed.ranges.size() == 1) {
    (void)content.SendTo(w, parsed.ranges[0].start, parsed.ranges[0].length);
  } else if (parsed.ranges.empty()) {
    (void)content.SendTo(w, 0, size);
  } else {
    // Header and data of each part go out in turn. The first failure ends the answer without the
    // closing boundary, so a cut-off body does not look complete.
    for (std::size_t i = 0; i < parsed.ranges.size(); ++i) {
      const ByteRange& r = parsed.ranges[i];
      if (!w.Write(PartHeader(i == 0, boundary, r, size, ctype)) ||
          !content.SendTo(w, r.start, r.length).ok())
        return;
    }
    (void)w.Write(Closing(boundary));
  }
}

}  // namespace tools::http
