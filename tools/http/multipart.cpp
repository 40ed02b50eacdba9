/*
 * Parses multipart/form-data either by streaming a body into a form or by slicing the first part
 * out of a body in memory. For a stream, BufferedBody offers a window of unconsumed bytes, which
 * MultipartFormReader scans for boundaries, part headers and content. Content goes piece by piece
 * to a sink, which builds a value, keeps file bytes in memory, writes them to a temporary file, or
 * only notes where they lie in the body's own spool file. The parts of one body share the memory
 * budgets, so earlier parts affect whether later ones are spooled. FormFile::Open then picks the
 * matching reader.
 */
#include "tools/http/multipart.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

namespace tools::http {

namespace {

constexpr std::int64_t kValueSlackBytes = 10 << 20;
constexpr std::size_t kMaxLineBytes = 64 * 1024;
// Applies to the header lines of one part added together, without their line breaks.
constexpr std::size_t kMaxPartHeaderBytes = 1 << 20;
constexpr std::size_t kReadChunk = 64 * 1024;

Error Malformed(std::string_view what) {
  return Error("multipart: " + std::string(what));
}

// Line breaks are cut only at the end, not at the front. The result points into the caller's text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The last element of a slash path, as the standard base-name rule gives it.
std::string BaseName(std::string_view name) {
  // Trailing separators go first, so "dir/sub/" gives "sub" and not an empty name. The size checks
  // keep a lone "/" as it is.
  while (name.size() > 1 && (name.back() == '/' || name.back() == '\\'))
    name.remove_suffix(1);
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos && name.size() > 1)
    name = name.substr(slash + 1);
  return std::string(name);
}

// Adds one "Name: value" line of a part's header, counting its bytes against the limit.
Status AddHeaderLine(Headers& headers, std::string_view line, std::size_t& header_bytes) {
  // The caller holds the running total, so the limit covers all lines of one header and is tested
  // before the line is stored.
  header_bytes += line.size();
  if (header_bytes > kMaxPartHeaderBytes)
    return Malformed("message too large");
  auto colon = line.find(':');
  if (colon == std::string_view::npos)
    return Malformed("malformed MIME header line: " + std::string(line));
  headers.Add(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  return Ok();
}

// Pulls body bytes on demand and keeps the unconsumed rest.
class BufferedBody {
 public:
  explicit BufferedBody(BodyReader& body) : body_(body) {}

  // The view points into buf_, which More() may shift or replace, so callers must take a fresh
  // view after calling it.
  std::string_view View() const { return {buf_.get() + pos_, size_ - pos_}; }
  // How far into the body View() starts.
  std::uint64_t ViewOffset() const { return read_ - (size_ - pos_); }
  bool eof() const { return eof_; }
  void Consume(std::size_t n) { pos_ += n; }

  // Reads more input. Returns false at the end of the body.
  Result<bool> More() {
    if (eof_)
      return false;
    // Unread bytes move to the front only once about half the buffer is consumed, which keeps
    // copying in proportion to the input. With size_ 100 and pos_ 60, 40 bytes move. Both fields
    // drop by 60, so ViewOffset() is unchanged.
    if (pos_ > 0 && pos_ >= size_ / 2) {
      std::memmove(buf_.get(), buf_.get() + pos_, size_ - pos_);
      size_ -= pos_;
      pos_ = 0;
    }
    Reserve(size_ + kReadChunk);
    auto n = body_.Read(buf_.get() + size_, kReadChunk);
    if (!n)
      return n.error();
    size_ += *n;
    read_ += *n;
    if (*n == 0)
      eof_ = true;
    return *n > 0;
  }

  // The next line without its line break, or an error at the end of input.
  Result<std::string> Line() {
    while (true) {
      auto view = View();
      auto nl = view.find('\n');
      if (nl != std::string_view::npos) {
        // Copied out, because a later More() may overwrite the buffer.
        std::string line(view.substr(0, nl));
        Consume(nl + 1);
        if (!line.empty() && line.back() == '\r')
          line.pop_back();
        return line;
      }
      // Reached only when no line feed is in view, so input without line breaks cannot make the
      // buffer grow without end.
      if (view.size() > kMaxLineBytes)
        return Malformed("line too long");
      auto more = More();
      if (!more)
        return more.error();
      if (!*more)
        return Malformed("NextPart: EOF");
    }
  }

 private:
  // Room for `bytes` in all, keeping what is held. The room is not cleared: only bytes that
  // were read into it are ever looked at.
  void Reserve(std::size_t bytes) {
    if (bytes <= capacity_)
      return;
    // Doubling keeps repeated growth cheap. Consumed bytes are copied along, so pos_ stays valid.
    const std::size_t capacity = std::max(bytes, 2 * capacity_);
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0)
      std::memcpy(bigger.get(), buf_.get(), size_);
    buf_ = std::move(bigger);
    capacity_ = capacity;
  }

  BodyReader& body_;
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;  // bytes held in buf_, View() and the consumed ones before it
  std::size_t pos_ = 0;
  std::uint64_t read_ = 0;  // bytes taken from body_ so far
  bool eof_ = false;
};

class MemoryPartReader : public FilePartReader {
 public:
  // Refers to the FormFile's own string, so the FormFile must outlive this reader.
  explicit MemoryPartReader(const std::string& data) : data_(data) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t take = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  const std::string& data_;
  std::size_t pos_ = 0;
};

// Reads the `size` bytes at `offset` of a spool file.
class SpoolPartReader : public FilePartReader {
 public:
  SpoolPartReader(std::shared_ptr<const SpoolFile> spool, std::uint64_t offset, std::uint64_t size)
      : spool_(std::move(spool)), offset_(offset), end_(offset + size) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // The cap at end_ matters when the spool holds the whole body: without it a read would run on
    // into the next delimiter and part.
    auto got = spool_->ReadAt(buf, std::min<std::uint64_t>(n, end_ - offset_), offset_);
    if (got)
      offset_ += *got;
    return got;
  }

 private:
  // Shared ownership keeps the spool file available even if the FormFile is destroyed first.
  std::shared_ptr<const SpoolFile> spool_;
  std::uint64_t offset_;
  const std::uint64_t end_;
};

}  // namespace

Result<std::unique_ptr<FilePartReader>> FormFile::Open() const {
  // An empty file part has no spool either; it is read from the empty memory_ and ends at once.
  if (spool_ == nullptr)
    return std::unique_ptr<FilePartReader>(std::make_unique<MemoryPartReader>(memory_));
  return std::unique_ptr<FilePartReader>(
      std::make_unique<SpoolPartReader>(spool_, spool_offset_, static_cast<std::uint64_t>(size_)));
}

// Works from left to right, with rest as the text still to parse. The value form-data; name="a;b";
// filename*=UTF-8''x%20y gives name "a;b" and filename "x y". The media type is filled in even
// when a parameter then fails.
Result<std::map<std::string, std::string>> ParseHeaderParams(std::string_view value,
                                                             std::string* media_type) {
  std::map<std::string, std::string> params;
  auto semi = value.find(';');
  if (media_type != nullptr)
    *media_type = Lower(Trim(value.substr(0, semi)));
  if (semi == std::string_view::npos)
    return params;
  std::string_view rest = value.substr(semi + 1);
  while (true) {
    rest = Trim(rest);
    if (rest.empty())
      break;
    auto eq = rest.find('=');
    if (eq == std::string_view::npos)
      return Error("mime: invalid media parameter");
    std::string key = Lower(Trim(rest.substr(0, eq)));
    rest = Trim(rest.substr(eq + 1));
    std::string val;
    // Inside quotes a semicolon is plain text, and a backslash makes the next character literal.
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size())
          ++i;
        val.push_back(rest[i]);
      }
      if (i >= rest.size())
        return Error("mime: invalid media parameter");
      rest = rest.substr(i + 1);
    } else {
      auto end = rest.find(';');
      val = std::string(Trim(rest.substr(0, end)));
      // Leaves the semicolon in place, so quoted and bare values pass the same separator check
      // below.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    rest = Trim(rest);
    if (!rest.empty()) {
      if (rest.front() != ';')
        return Error("mime: invalid media parameter");
      rest.remove_prefix(1);
    }
    if (key.size() > 1 && key.back() == '*') {
      // RFC 2231: charset'language'percent-encoded; only UTF-8 and ASCII are understood.
      key.pop_back();
      auto q1 = val.find('\'');
      auto q2 = q1 == std::string::npos ? std::string::npos : val.find('\'', q1 + 1);
      // An extended value that cannot be read is skipped without an error, so a plain parameter of
      // the same name still counts.
      if (q2 == std::string::npos)
        continue;
      std::string charset = Lower(val.substr(0, q1));
      if (charset != "utf-8" && charset != "us-ascii")
        continue;
      auto decoded = PercentDecode(val.substr(q2 + 1), false);
      if (!decoded)
        continue;
      // Replaces an earlier plain value, and the check below stops a later plain one from
      // replacing it, so the extended form wins in either order. Among plain duplicates the first
      // wins.
      params[key] = *decoded;
      continue;
    }
    if (!params.contains(key))
      params[key] = std::move(val);
  }
  return params;
}

Result<std::string> MultipartBoundary(std::string_view content_type) {
  std::string media;
  auto params = ParseHeaderParams(content_type, &media);
  if (!params)
    return params.error();
  if (media != "multipart/form-data")
    return Error("request Content-Type isn't multipart/form-data");
  auto it = params->find("boundary");
  if (it == params->end() || it->second.empty())
    return Error("no multipart boundary param in Content-Type");
  return it->second;
}

// The reading state of one body.
class MultipartFormReader {
 public:
  // The spool position is taken before in_ has read anything, because ViewOffset() counts from
  // that point. With max_memory at 32 MiB, a declared body of 40 MiB sets file_budget_ to 0, while
  // value_budget_ is 42 MiB either way.
  MultipartFormReader(BodyReader& body, std::string boundary, const MultipartLimits& limits)
      : in_(body),
        body_spool_(body.Spooled()),
        dash_boundary_("--" + boundary),
        delimiter_("\r\n--" + boundary),
        limits_(limits),
        file_budget_(limits.body_length &&
                             *limits.body_length > static_cast<std::uint64_t>(limits.max_memory)
                         ? 0
                         : limits.max_memory),
        value_budget_(limits.max_memory + kValueSlackBytes) {}

  // Can be used once per reader, since it consumes the body and moves form_ out.
  Result<MultipartForm> Read() {
    // Skip any preamble up to the first boundary line.
    while (true) {
      auto line = in_.Line();
      if (!line)
        return line.error();
      std::string_view l = Trim(*line);
      // A closing boundary before any part gives an empty form, not an error.
      if (l == dash_boundary_ + "--")
        return std::move(form_);
      if (l == dash_boundary_)
        break;
    }
    for (std::size_t parts = 0;; ++parts) {
      // With max_parts at 1000, the boundary that opens part 1001 fails before that part is read.
      if (parts >= limits_.max_parts)
        return Malformed("message too large");
      auto last = ReadPart();
      if (!last)
        return last.error();
      if (*last)
        return std::move(form_);
    }
  }

 private:
  // Reads one part after its boundary line; returns true when it was the last one.
  Result<bool> ReadPart() {
    Headers headers;
    std::size_t header_bytes = 0;
    while (true) {
      auto line = in_.Line();
      if (!line)
        return line.error();
      if (line->empty())
        break;
      if (Status added = AddHeaderLine(headers, *line, header_bytes); !added.ok())
        return added.error();
    }
    std::string name;
    std::string filename;
    std::string disposition_type;
    auto params = ParseHeaderParams(headers.Get("Content-Disposition"), &disposition_type);
    if (params && disposition_type == "form-data") {
      // A missing parameter becomes an empty string. An empty name makes the sink drop the
      // content, and an empty filename makes the part a value.
      name = (*params)["name"];
      filename = (*params)["filename"];
    }

    std::shared_ptr<FormFile> file;
    std::shared_ptr<SpoolFile> spool;
    std::string value;
    if (!filename.empty()) {
      file = std::make_shared<FormFile>(BaseName(filename), headers);
      file->memory_share_ = BudgetShare(limits_.budget);
    }
    Status sink_status;
    auto sink = [&](std::string_view data) -> Status {
      if (data.empty())
        return Ok();
      if (name.empty())
        return Ok();  // parts without a name are read and dropped
      if (!file) {
        // Charged before the append, so the values of all parts together stay within the budget.
        value_budget_ -= static_cast<std::int64_t>(data.size());
        if (value_budget_ < 0)
          return Malformed("message too large");
        value.append(data);
        return Ok();
      }
      if (body_spool_) {
        // The content is read from the body's own spool file later, where it lies.
        if (file->size_ == 0) {
          // Empty pieces returned above, so size_ is 0 only for the first piece. That piece starts
          // where View() starts, because ReadBody consumes it only after this call. If the body
          // began at offset 100 of the file and 250 bytes are consumed, the content starts at 350.
          // Later pieces follow directly, so only size_ has to grow.
          file->spool_ = body_spool_->file;
          file->spool_offset_ = body_spool_->offset + in_.ViewOffset();
        }
        file->size_ += static_cast<std::int64_t>(data.size());
        return Ok();
      }
      file->size_ += static_cast<std::int64_t>(data.size());
      // size_ already includes this piece, so the whole file so far must fit. TryGrow comes last,
      // so the shared budget is asked only for bytes that pass the request's own. Once spool is
      // set, later pieces go straight to it.
      if (spool == nullptr && file->size_ <= file_budget_ &&
          file->memory_share_.TryGrow(data.size())) {
        file->memory_.append(data);
        return Ok();
      }
      if (spool == nullptr) {
        auto opened = SpoolFile::Open(limits_.temp_dir);
        if (!opened)
          return opened.error();
        spool = std::make_shared<SpoolFile>(std::move(*opened));
        // The bytes held so far go in first, so the content lies in order from offset 0, where
        // spool_offset_ stays.
        if (auto s = spool->Append(file->memory_); !s.ok())
          return s;
        // The swap frees the string's storage, which clear() need not do, before its share of the
        // budget is given back.
        std::string().swap(file->memory_);
        file->memory_share_.Release();
      }
      return spool->Append(data);
    };

    auto last = ReadBody(sink);
    if (!last)
      return last.error();
    if (!name.empty()) {
      if (file) {
        if (spool != nullptr)
          file->spool_ = std::move(spool);
        // Only content left in memory uses up the budget. With 32 MiB left, a 20 MiB file leaves
        // 12 MiB, so a 15 MiB file after it is spooled.
        if (!file->Spooled())
          file_budget_ -= file->size_;
        form_.files[name].push_back(std::move(file));
      } else {
        form_.values[name].push_back(std::move(value));
      }
    }
    return *last;
  }

  // Streams the part's content to `sink` up to the next delimiter; returns true after the
  // closing delimiter.
  template <class Sink>
  Result<bool> ReadBody(Sink& sink) {
    while (true) {
      std::string_view view = in_.View();
      // The delimiter begins with a line break, so the one before a boundary is not part of the
      // content.
      auto found = view.find(delimiter_);
      if (found != std::string_view::npos) {
        if (auto s = sink(view.substr(0, found)); !s.ok())
          return s.error();
        in_.Consume(found + delimiter_.size());
        return AfterDelimiter();
      }
      // Keep what could be the start of a delimiter split across reads.
      std::size_t keep = std::min(view.size(), delimiter_.size() - 1);
      // An unmatched delimiter of 5 bytes can have at most 4 of them in view. With 10 bytes in
      // view, 6 are passed on and 4 wait for the next read.
      std::size_t emit = view.size() - keep;
      if (emit > 0) {
        if (auto s = sink(view.substr(0, emit)); !s.ok())
          return s.error();
        in_.Consume(emit);
      }
      auto more = in_.More();
      if (!more)
        return more.error();
      if (!*more)
        return Malformed("NextPart: EOF");
    }
  }

  Result<bool> AfterDelimiter() {
    // Two bytes are needed to tell the closing "--" from a line break, and a read may have ended
    // between them.
    while (in_.View().size() < 2) {
      auto more = in_.More();
      if (!more)
        return more.error();
      if (!*more)
        return Malformed("NextPart: EOF");
    }
    if (in_.View().starts_with("--")) {
      in_.Consume(2);
      return true;
    }
    auto line = in_.Line();  // transport padding up to the line break
    if (!line)
      return line.error();
    // With boundary "ab", a line "--abc" matches the delimiter but leaves "c", which fails here.
    if (!Trim(*line).empty())
      return Malformed("expected boundary line");
    return false;
  }

  BufferedBody in_;
  const std::optional<BodyReader::SpooledBody> body_spool_;
  std::string dash_boundary_;
  std::string delimiter_;
  MultipartLimits limits_;
  std::int64_t file_budget_;
  std::int64_t value_budget_;
  MultipartForm form_;
};

Result<MultipartPart> FirstPart(std::string_view body, std::string_view boundary) {
  const std::string dash_boundary = "--" + std::string(boundary);
  // The first boundary line opens the body or follows a preamble's line break.
  std::size_t at = body.starts_with(dash_boundary) ? 0 : body.find("\r\n" + dash_boundary);
  if (at == std::string_view::npos)
    return Malformed("NextPart: EOF");
  if (at != 0)
    at += 2;
  std::string_view rest = body.substr(at + dash_boundary.size());
  // No part follows a closing boundary. That is an error here, whereas the streaming reader
  // returns an empty form.
  if (rest.starts_with("--"))
    return Malformed("NextPart: EOF");
  // Takes lines off the front of rest, which therefore starts at the content once the blank line
  // is read. Only CRLF ends a line here, while BufferedBody also accepts a bare line feed.
  const auto next_line = [&]() -> std::optional<std::string_view> {
    auto end = rest.find("\r\n");
    if (end == std::string_view::npos || end > kMaxPartHeaderBytes)
      return std::nullopt;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    return line;
  };
  auto boundary_end = next_line();  // transport padding up to the line break
  if (!boundary_end || !Trim(*boundary_end).empty())
    return Malformed("expected boundary line");
  Headers headers;
  std::size_t header_bytes = 0;
  while (true) {
    auto line = next_line();
    if (!line)
      return Malformed("NextPart: EOF");
    if (line->empty())
      break;
    if (Status added = AddHeaderLine(headers, *line, header_bytes); !added.ok())
      return added.error();
  }
  MultipartPart part;
  // A missing or unreadable Content-Disposition is no error; the filename just stays empty.
  auto params = ParseHeaderParams(headers.Get("Content-Disposition"));
  if (params && params->contains("filename"))
    part.filename = BaseName((*params)["filename"]);
  auto end = rest.find("\r\n" + dash_boundary);
  if (end == std::string_view::npos)
    return Malformed("NextPart: EOF");
  // Points into the caller's body, which must outlive the returned part.
  part.content = rest.substr(0, end);
  return part;
}

Result<MultipartForm> ReadMultipartForm(BodyReader& body, std::string_view content_type,
                                        const MultipartLimits& limits) {
  // Done first, so a wrong content type fails before any of the body is read.
  auto boundary = MultipartBoundary(content_type);
  if (!boundary)
    return boundary.error();
  return MultipartFormReader(body, *boundary, limits).Read();
}

}  // namespace tools::http
