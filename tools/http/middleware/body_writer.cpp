/*
 * Captures a body block and then forwards it, so the text is kept even if the inner write fails.
 */
#include "tools/http/middleware/body_writer.hpp"

namespace tools::http::middleware {

Result<std::size_t> BodyWriter::Write(std::string_view data) {
  capture_.append(data);
  auto written = inner_.Write(data);
  if (!written)
    return Wrap(written.error(), "tools module BodyWriter Write Write failed");
  return written;
}

}  // namespace tools::http::middleware
