// The API descriptions and their viewer served under /swagger, compiled into the binary: the
// platform's template document (doc.json), the description of every route (api.json), the
// viewer's page (index.html) and its assets from swagger-ui-dist.
#pragma once

#include <string_view>

namespace file_storage::docs {

// The file served as /swagger/<name>; empty for an unknown name.
std::string_view SwaggerFile(std::string_view name);

// The OpenAPI 2.0 document (doc.json).
inline std::string_view SwaggerDoc() {
  return SwaggerFile("doc.json");
}

}  // namespace file_storage::docs
