/*
 * Hands steps to the Python client through a temporary file on its standard input, and builds the
 * upload bodies that such steps carry.
 */
#include "tests/e2e/amqp_client.hpp"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace file_storage::testing {

ClientRun RunAmqpClient(const std::string& exchange, const std::string& reply_queue,
                        const std::vector<nlohmann::json>& steps) {
  // mkstemp overwrites the X characters in place, so this must be a writable array.
  char path[] = "/tmp/fs-amqp-steps-XXXXXX";
  const int fd = ::mkstemp(path);
  ::close(fd);
  {
    // The inner scope closes the stream, so the steps are flushed before the client reads them.
    std::ofstream out(path);
    for (const auto& step : steps)
      out << step.dump() << "\n";
  }
  const char* src = std::getenv("FS_SOURCE_DIR");
  const char* url = std::getenv("FS_TEST_AMQP_URL");
  const std::string cmd = std::string("/usr/bin/python3 ") + (src ? src : ".") +
                          "/tests/e2e/amqp/storage_client.py '" + (url ? url : "") + "' '" +
                          exchange + "' '" + reply_queue + "' < " + path;
  ClientRun run = RunJsonLines(cmd);
  std::remove(path);
  return run;
}

// The content must not contain the boundary line, or the part would end early.
MultipartBody FilePart(const std::string& filename, const std::string& content) {
  const std::string boundary = "e2eBoundary7MA4YWxk";
  return {"multipart/form-data; boundary=" + boundary,
          "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
              filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
              "\r\n--" + boundary + "--\r\n"};
}

}  // namespace file_storage::testing
