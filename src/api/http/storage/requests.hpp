// The request records of the storage endpoints, with their binding names and rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/http/binding.hpp"

namespace file_storage::api::http::storage {

// The time to live of a temporary upload that names none: two hours.
inline constexpr std::int64_t kUploadTimeToLiveNs = 7200000000000;

// Filled from the route alone, since the field has only a uri name. The ltrim rule strips leading
// slashes: "/a/b.txt" binds as "a/b.txt".
struct RequestURIFilePath : tools::http::Bindable {
  std::string RelativePath;

  std::string_view TypeName() const override { return "RequestURIFilePath"; }
  void VisitFields(tools::http::FieldVisitor& v) override {
    v.Text({.name = "RelativePath", .uri = "relative_path", .mod = "ltrim=/"}, RelativePath);
  }
};

struct RequestPutFile : tools::http::Bindable {
  // Null until the form is bound; the required rule is what lets Handler::Upload dereference it.
  std::shared_ptr<tools::http::FormFile> File;

  std::string_view TypeName() const override { return "RequestPutFile"; }
  void VisitFields(tools::http::FieldVisitor& v) override {
    v.File({.name = "File", .form = "file", .binding = "required"}, File);
  }
};

struct RequestPutFileTmp : tools::http::Bindable {
  RequestPutFile Put;
  // The default must be in place before binding, which replaces it when the form names a value:
  // 60000000000 gives one minute.
  std::int64_t TimeToLiveNanoseconds = kUploadTimeToLiveNs;

  std::string_view TypeName() const override { return "RequestPutFileTmp"; }
  void VisitFields(tools::http::FieldVisitor& v) override {
    // Reuses the field rules of RequestPutFile, so a change to the file field there applies to
    // both uploads.
    v.Embedded(Put);
    v.Int64({.name = "TimeToLiveNanoseconds", .form = "time_to_live_nanoseconds"},
            TimeToLiveNanoseconds);
  }
};

// The member name is matched without regard to letter case ("timeToLiveNanoseconds" binds).
struct RequestMakeTemporary : tools::http::Bindable {
  // Zero, not the two-hour default of uploads, is what remains when binding sets nothing.
  std::int64_t TimeToLiveNanoseconds = 0;

  std::string_view TypeName() const override { return "RequestMakeTemporary"; }
  void VisitFields(tools::http::FieldVisitor& v) override {
    v.Int64({.name = "TimeToLiveNanoseconds"}, TimeToLiveNanoseconds);
  }
};

struct RequestMoveToStatic : tools::http::Bindable {
  std::string BucketName;
  std::string FileName;

  std::string_view TypeName() const override { return "RequestMoveToStatic"; }
  void VisitFields(tools::http::FieldVisitor& v) override {
    // Both names are required, because the handler passes them straight to the use case without a
    // fallback.
    v.Text({.name = "BucketName", .json = "bucket_name", .binding = "required"}, BucketName);
    v.Text({.name = "FileName", .json = "file_name", .binding = "required"}, FileName);
  }
};

}  // namespace file_storage::api::http::storage
