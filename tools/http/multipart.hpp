// Reading of "multipart/form-data" bodies as they stream in: value parts are kept in memory.
// File parts of a body the server spooled are read in place from its spool file later. Other
// file parts are kept in memory while they fit into the request's and the server's memory
// budgets, and larger ones are spooled to unnamed temporary files. Spool files disappear with
// their last handle, whatever happens.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/core/error.hpp"
#include "tools/http/headers.hpp"
#include "tools/http/request.hpp"
#include "tools/http/spool.hpp"

namespace tools::http {

// A reader of one uploaded file's content.
class FilePartReader {
 public:
  virtual ~FilePartReader() = default;
  // Fills up to n bytes; 0 at the end.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// One uploaded file part.
class FormFile {
 public:
  FormFile(std::string filename, Headers header)
      : filename_(std::move(filename)), header_(std::move(header)) {}
  FormFile(const FormFile&) = delete;
  FormFile& operator=(const FormFile&) = delete;

  // The part's file name reduced to its last path element ("dir/sub/a.txt" gives "a.txt").
  const std::string& Filename() const { return filename_; }
  const Headers& Header() const { return header_; }
  std::int64_t Size() const { return size_; }
  // True when the content is in a temporary file (its own, or the spooled body's).
  bool Spooled() const { return spool_ != nullptr; }

  // A reader from the start of the content; several readers may exist at once.
  Result<std::unique_ptr<FilePartReader>> Open() const;

 private:
  friend class MultipartFormReader;
  std::string filename_;
  Headers header_;
  std::int64_t size_ = 0;
  std::string memory_;
  BudgetShare memory_share_;  // what memory_ holds of the server's budget
  std::shared_ptr<const SpoolFile> spool_;
  std::uint64_t spool_offset_ = 0;  // where the content starts in spool_
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::vector<std::shared_ptr<FormFile>>> files;
};

struct MultipartLimits {
  // Memory for file contents; a file part that does not fit is spooled. Value parts may use
  // this plus 10 MiB in all.
  std::int64_t max_memory = 32 << 20;
  // Parts in one body.
  std::size_t max_parts = 1000;
  // Directory of the spool files (empty: $TMPDIR or /tmp).
  std::string temp_dir = {};
  // The memory all requests together may hold (none: only max_memory bounds it); a file part
  // that does not fit is spooled.
  MemoryBudget* budget = nullptr;
  // The length of the whole body when the request gave it. A body longer than max_memory spools
  // its file parts from their first byte: holding the start of a large file in memory only to
  // copy it to the spool later would cost max_memory of memory per upload for nothing.
  std::optional<std::uint64_t> body_length = std::nullopt;
};

// The boundary of a "multipart/form-data" content type; fails for any other type.
Result<std::string> MultipartBoundary(std::string_view content_type);

// Reads the whole body into a form. Fails on malformed input, on value parts over the limit
// ("multipart: message too large") and on read or spool failures.
Result<MultipartForm> ReadMultipartForm(BodyReader& body, std::string_view content_type,
                                        const MultipartLimits& limits = {});

// The first part of a whole multipart body held in memory. Its content is a view into the body,
// not a copy.
struct MultipartPart {
  // The Content-Disposition "filename" reduced to its last path element; empty when missing.
  std::string filename;
  std::string_view content;
};

// Finds the first part of `body` delimited by `boundary`. Fails on malformed input.
Result<MultipartPart> FirstPart(std::string_view body, std::string_view boundary);

// The parameters of a header value such as Content-Disposition ("form-data; name=\"a\"").
// Keys are lower case; "filename*" style values (RFC 2231 with UTF-8) are decoded into their
// plain key.
Result<std::map<std::string, std::string>> ParseHeaderParams(std::string_view value,
                                                             std::string* media_type = nullptr);

}  // namespace tools::http
