// The HTTP handlers of the storage operations: each binds its input through the rest service,
// calls one use case and answers with JSON or an empty 200.
#pragma once

#include <memory>

#include "src/api/http/rest_service/rest_service.hpp"
#include "src/api/http/storage/requests.hpp"
#include "src/usecases/use_case.hpp"
#include "tools/http/exchange.hpp"

namespace file_storage::api::http::storage {

class Handler {
 public:
  // Both must outlive the handler.
  Handler(const Service& rest, const usecases::UseCase& use_case)
      : rest_(rest), use_case_(use_case) {}

  void DeleteFile(tools::http::Exchange& ex) const;
  void GetFileMeta(tools::http::Exchange& ex) const;
  void MakePermanent(tools::http::Exchange& ex) const;
  void MakeTemporary(tools::http::Exchange& ex) const;
  void MoveToStatic(tools::http::Exchange& ex) const;
  void PutFile(tools::http::Exchange& ex) const;
  void PutFileTmp(tools::http::Exchange& ex) const;
  void SaveToBucket(tools::http::Exchange& ex) const;
  void UnpackZip(tools::http::Exchange& ex) const;

 private:
  // Binds the relative path of the route; a path holding NUL is not found.
  tools::Status bindPath(tools::http::Exchange& ex, RequestURIFilePath& uri) const;
  void Upload(tools::http::Exchange& ex, const std::shared_ptr<tools::http::FormFile>& file,
              bool temporary, std::int64_t time_to_live_ns) const;

  const Service& rest_;
  const usecases::UseCase& use_case_;
};

}  // namespace file_storage::api::http::storage
