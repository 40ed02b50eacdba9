#include "src/api/http/downloads/download_handler.hpp"

#include <memory>
#include <span>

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

// The object's name: the route parameter, unescaped once more where the stores expect it.
tools::Result<std::string> ObjectName(std::string_view param,
                                      const usecases::Downloads& downloads) {
  if (!downloads.serving().names_escaped_twice)
    return std::string(param);
  return tools::http::PercentDecode(param, true);
}

// A local file served as it is takes no worker: the server sends it from the I/O thread that
// read the request without waiting for the client. Packing, rewriting and objects of a remote
// store are built on a worker.
bool ServedWithoutBlocking(const tools::http::Request& request,
                           const usecases::Downloads& downloads) {
  RequestStaticQuery query;
  auto values = request.Query();
  if (!values.ok() || !tools::http::BindQuery(*values, query).ok())
    return true;  // answered at once
  if (!downloads.serving().local)
    return false;
  auto name = tools::http::PercentDecode(request.Path(), true);
  return !name.ok() || !usecases::ModifiesContent(*name, query.Zip);
}

std::string WithoutLastExtension(const std::string& name) {
  return name.substr(0, name.size() - tools::http::Extension(name).size());
}

// A stored object read through its store (an object store streams each range asked for). The
// answer keeps it and reads it while it goes out: a large object is never held whole, neither in
// memory nor on disk. A read that fails once the answer has begun cuts it short, and says why
// in the log, since the request's log line shows only the status sent before.
class StoredSource final : public tools::http::RangeSource {
 public:
  StoredSource(repository::File file, tools::Context ctx, std::string path)
      : file_(std::move(file)), ctx_(std::move(ctx)), path_(std::move(path)) {}
  tools::Result<std::size_t> ReadAt(std::span<char> buffer, std::uint64_t offset,
                                    std::uint64_t end) override {
    auto n = file_.ReadStreamed(buffer, static_cast<std::int64_t>(offset),
                                static_cast<std::int64_t>(end));
    // A request that ended (its client left) has no one to tell.
    if (!n.ok() && !ctx_.Done())
      tools::logging::DefaultSystemLogger().ErrorfWithCtx(
          ctx_, "api http download of %q cut short at byte %d: %v", path_, offset, n.error());
    return n;
  }

 private:
  repository::File file_;
  tools::Context ctx_;
  std::string path_;
};

class StoredContent final : public tools::http::Content {
 public:
  StoredContent(std::shared_ptr<StoredSource> source, std::uint64_t size)
      : source_(std::move(source)), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  tools::Result<std::size_t> ReadAt(char* buf, std::size_t n, std::uint64_t offset) const override {
    return source_->ReadAt(std::span<char>(buf, n), offset, offset + n);
  }
  tools::Status SendTo(tools::http::ResponseWriter& w, std::uint64_t offset,
                       std::uint64_t count) const override {
    if (auto sent = w.SendSource(source_, offset, count); !sent.ok())
      return sent.error();
    return tools::Ok();
  }

 private:
  std::shared_ptr<StoredSource> source_;
  std::uint64_t size_;
};

// A packed archive, sent from its scratch file, which goes away with the answer.
class ArchiveContent final : public tools::http::Content {
 public:
  ArchiveContent(repository::ScratchFile archive, std::uint64_t size)
      : archive_(std::move(archive)), file_(archive_.fd(), size) {}
  std::uint64_t Size() const override { return file_.Size(); }
  tools::Result<std::size_t> ReadAt(char* buf, std::size_t n, std::uint64_t offset) const override {
    return file_.ReadAt(buf, n, offset);
  }
  tools::Status SendTo(tools::http::ResponseWriter& w, std::uint64_t offset,
                       std::uint64_t count) const override {
    return file_.SendTo(w, offset, count);
  }

 private:
  repository::ScratchFile archive_;
  tools::http::FileContent file_;
};

void ServeObject(Exchange& ex, std::string_view path, usecases::DownloadObject& object) {
  const repository::FileInfo& info = object.Info;
  const auto size = static_cast<std::uint64_t>(info.Size);
  // A local file goes out with sendfile, never through memory.
  if (const repository::FileStorageFile* local = object.Content->file_storage_file()) {
    tools::http::FileContent file(local->fd(), size);
    return tools::http::ServeContent(ex.writer(), ex.request(), info.Name, info.ModTime, file);
  }
  StoredContent stored(
      std::make_shared<StoredSource>(std::move(*object.Content), ex.context(), std::string(path)),
      size);
  tools::http::ServeContent(ex.writer(), ex.request(), info.Name, info.ModTime, stored);
}

void ServeDownload(Exchange& ex, const usecases::Downloads& downloads) {
  // The router has unescaped the path once.
  auto name = ObjectName(ex.Param("filepath"), downloads);
  if (!name.ok())
    return ex.Status(500);
  RequestStaticQuery query;
  auto values = ex.request().Query();
  const bool bound = values.ok() && tools::http::BindQuery(*values, query).ok();
  // What is packed is not opened: its facts name the archive.
  auto object = downloads.Find(ex.context(), *name, !(bound && query.Zip));
  if (!object.ok())
    return ex.Status(object.error().Find<repository::ObjectNotFoundDetail>() != nullptr ? 404
                                                                                        : 500);
  if (!bound)
    return ex.Status(500);

  auto modified =
      downloads.ModifyFile(ex.context(), {.Zip = query.Zip, .FilePath = *name, .Object = &*object});
  if (!modified.ok())
    return ex.Status(500);

  auto& w = ex.writer();
  const repository::FileInfo& info = object->Info;
  const std::string ctype = tools::http::TypeByExtension(tools::http::Extension(*name));
  if (modified->Archive) {
    auto size = modified->Archive->Size();
    if (!size.ok())
      return ex.Status(500);
    ArchiveContent archive(std::move(*modified->Archive), static_cast<std::uint64_t>(*size));
    // No type is set: the archive is recognised by its first bytes.
    return tools::http::ServeContent(w, ex.request(), WithoutLastExtension(info.Name), info.ModTime,
                                     archive);
  }
  if (modified->Text) {
    w.Header().Set("Content-Type", ctype);
    tools::http::MemoryContent text(std::move(*modified->Text));
    return tools::http::ServeContent(w, ex.request(), info.Name, info.ModTime, text);
  }
  // A directory is only ever served packed.
  if (info.IsDir)
    return ex.Status(404);
  w.Header().Set("Content-Type", ctype);
  ServeObject(ex, *name, *object);
}

std::string CatchAllPattern(std::string_view route) {
  if (route.find(':') != std::string_view::npos || route.find('*') != std::string_view::npos)
    tools::logging::DefaultSystemLogger().Panic(
        "URL parameters can not be used when serving a static folder");
  return tools::JoinPath({route, "/*filepath"});
}

void RouteDownloads(std::string_view route, tools::http::RouterGroup& group,
                    const usecases::Downloads& downloads, tools::http::HandlerFunc handler) {
  const std::string pattern = CatchAllPattern(route);
  auto placement = [&downloads](const tools::http::Request& request) {
    return ServedWithoutBlocking(request, downloads) ? tools::http::Placement::kInline
                                                     : tools::http::Placement::kWorker;
  };
  group.GET(pattern, {handler}, placement);
  group.HEAD(pattern, {handler}, placement);
}

}  // namespace

tools::http::HandlerFunc CreateStorageHandler(const usecases::Downloads& downloads) {
  return [&downloads](Exchange& ex) { ServeDownload(ex, downloads); };
}

tools::http::HandlerFunc NoCache(tools::http::HandlerFunc handler) {
  return [handler = std::move(handler)](Exchange& ex) {
    ex.request().Header().Del("If-Modified-Since");
    ex.writer().Header().Set("Cache-Control", "no-cache, private, max-age=0");
    handler(ex);
  };
}

void RouteStorageHandler(std::string_view route, tools::http::RouterGroup& group,
                         const usecases::Downloads& storage) {
  RouteDownloads(route, group, storage, CreateStorageHandler(storage));
}

void RouteStaticNoCacheHandler(std::string_view route, tools::http::RouterGroup& group,
                               const usecases::Downloads& assets) {
  RouteDownloads(route, group, assets, NoCache(CreateStorageHandler(assets)));
}

}  // namespace file_storage::api::http
