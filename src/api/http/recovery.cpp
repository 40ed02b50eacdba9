/*
 * Answers with a fixed body, leaving the failure text unused.
 */
#include "src/api/http/recovery.hpp"

namespace file_storage::api::http {

void Recovery(tools::http::Exchange& ex, const std::string&) {
  ex.JSON(500, R"({"Message":"internal server error"})");
  ex.Abort();
}

}  // namespace file_storage::api::http
