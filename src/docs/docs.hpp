// The API description served under /swagger, compiled into the binary from src/docs.
#pragma once

#include <string_view>

namespace file_storage::docs {

// The OpenAPI 2.0 document (doc.json).
std::string_view SwaggerDoc();
// The page that renders it (index.html).
std::string_view SwaggerIndexHtml();

}  // namespace file_storage::docs
