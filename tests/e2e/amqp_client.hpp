// Runs tests/e2e/amqp/storage_client.py, an independent AMQP client (Python pika), against the
// test broker: another platform service talking to the storage message API.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/harness/json_lines.hpp"

namespace file_storage::testing {

// One JSON object per reply received (or per failed step).
using ClientRun = JsonLinesRun;

// Runs the client with `steps` (see the script) on EXCHANGE and REPLY_QUEUE.
ClientRun RunAmqpClient(const std::string& exchange, const std::string& reply_queue,
                        const std::vector<nlohmann::json>& steps);

// A multipart/form-data body with one file part and its content type.
struct MultipartBody {
  std::string content_type;
  std::string body;
};
MultipartBody FilePart(const std::string& filename, const std::string& content);

}  // namespace file_storage::testing
