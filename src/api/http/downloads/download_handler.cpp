#include "src/api/http/downloads/download_handler.hpp"

#include "src/repository/fs_repo.hpp"
#include "tools/core/path.hpp"
#include "tools/http/binding.hpp"
#include "tools/http/file_response.hpp"
#include "tools/http/media_types.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::api::http {

namespace {

using tools::http::Exchange;

// The query of a download.
struct RequestStaticQuery : tools::http::Bindable {
  bool Zip = false;

  std::string_view TypeName() const override { return "RequestStaticQuery"; }
  void VisitFields(tools::http::FieldVisitor& visitor) override {
    visitor.Bool({.name = "Zip", .form = "zip"}, Zip);
  }
};

// A file served as it is takes no worker: the server sends it from the I/O thread that read the
// request without waiting for the client. Packing and rewriting are built on a worker.
bool ServedWithoutBlocking(const tools::http::Request& request) {
  RequestStaticQuery query;
  auto values = request.Query();
  if (!values.ok() || !tools::http::BindQuery(*values, query).ok())
    return true;  // answered 500 at once
  auto name = tools::http::PercentDecode(request.Path(), true);
  return !name.ok() || !usecases::ModifiesContent(*name, query.Zip);
}

std::string WithoutLastExtension(const std::string& name) {
  return name.substr(0, name.size() - tools::http::Extension(name).size());
}

void ServeDownload(Exchange& ex, const services::FileSystem& fs, const ModifyFileFunc& modify) {
  // The router has unescaped the path once; names are escaped once more, as query components.
  auto name = tools::http::PercentDecode(ex.Param("filepath"), true);
  if (!name.ok())
    return ex.Status(500);
  // A NUL in the name (from either decoding) names no file: opening would stop at it while the
  // content type came from the whole name, serving a stored file as any type the caller likes.
  if (name->find('\0') != std::string::npos)
    return ex.Status(404);
  auto opened = fs.Open(*name);
  if (!opened.ok())
    return ex.Status(404);
  auto info = opened->File->Stat();
  if (!info.ok())
    return ex.Status(500);
  RequestStaticQuery query;
  auto values = ex.request().Query();
  if (!values.ok() || !tools::http::BindQuery(*values, query).ok())
    return ex.Status(500);

  usecases::RequestModifyFile request;
  request.Zip = query.Zip;
  request.FilePath = *name;
  request.Fs = &fs;
  request.FileWrapper = &*opened;
  usecases::ModifiedFile modified = modify(request);
  if (modified.Error)
    return ex.Status(modified.Status);

  auto& w = ex.writer();
  const std::string ctype = tools::http::TypeByExtension(tools::http::Extension(*name));
  if (modified.Content == nullptr) {
    // A directory is only ever served packed.
    if (info->IsDir)
      return ex.Status(404);
    w.Header().Set("Content-Type", ctype);
    tools::http::FileContent file(opened->File->fd(), static_cast<std::uint64_t>(info->Size));
    return tools::http::ServeContent(w, ex.request(), info->Name, info->ModTime, file);
  }
  if (query.Zip)
    return tools::http::ServeContent(w, ex.request(), WithoutLastExtension(info->Name),
                                     info->ModTime, *modified.Content);
  w.Header().Set("Content-Type", ctype);
  tools::http::ServeContent(w, ex.request(), info->Name, info->ModTime, *modified.Content);
}

// The storage root as downloads see it: the service's own temporary directory (uploads and
// archives in progress) is not part of it.
class StorageRootFS final : public services::FileSystem {
 public:
  explicit StorageRootFS(const std::string& root_path) : fs_(std::vector<std::string>{root_path}) {}

  tools::Result<services::HttpFileWrapper> Open(std::string_view name) const override {
    const std::string cleaned = tools::CleanPath("/" + std::string(name));
    const std::string hidden = "/" + std::string(repository::kTemporaryDirName);
    if (cleaned == hidden || cleaned.starts_with(hidden + "/"))
      return tools::Error("open " + cleaned + ": file does not exist",
                          std::make_shared<tools::NotExistDetail>());
    return fs_.Open(name);
  }

 private:
  services::MultiDirFS fs_;
};

std::string CatchAllPattern(std::string_view route) {
  if (route.find(':') != std::string_view::npos || route.find('*') != std::string_view::npos)
    tools::logging::DefaultSystemLogger().Panic(
        "URL parameters can not be used when serving a static folder");
  return tools::JoinPath({route, "/*filepath"});
}

}  // namespace

tools::http::HandlerFunc CreateStorageHandler(std::shared_ptr<const services::FileSystem> fs,
                                              ModifyFileFunc modify) {
  return [fs = std::move(fs), modify = std::move(modify)](Exchange& ex) {
    ServeDownload(ex, *fs, modify);
  };
}

tools::http::HandlerFunc NoCache(tools::http::HandlerFunc handler) {
  return [handler = std::move(handler)](Exchange& ex) {
    ex.request().Header().Del("If-Modified-Since");
    ex.writer().Header().Set("Cache-Control", "no-cache, private, max-age=0");
    handler(ex);
  };
}

void RouteStorageHandler(std::string_view route, tools::http::RouterGroup& group,
                         const std::string& root_path, ModifyFileFunc modify) {
  const std::string pattern = CatchAllPattern(route);
  auto handler =
      CreateStorageHandler(std::make_shared<StorageRootFS>(root_path), std::move(modify));
  group.GET(pattern, {handler}, ServedWithoutBlocking);
  group.HEAD(pattern, {handler}, ServedWithoutBlocking);
}

void RouteStaticNoCacheHandler(std::string_view route, tools::http::RouterGroup& group,
                               const std::string& root_path, const std::string& assets_static_path,
                               ModifyFileFunc modify) {
  const std::string pattern = CatchAllPattern(route);
  auto handler = NoCache(
      CreateStorageHandler(std::make_shared<services::MultiDirFS>(std::vector<std::string>{
                               tools::JoinPath({root_path, "themes/global"}), assets_static_path}),
                           std::move(modify)));
  group.GET(pattern, {handler}, ServedWithoutBlocking);
  group.HEAD(pattern, {handler}, ServedWithoutBlocking);
}

}  // namespace file_storage::api::http
