#include "src/usecases/file_modify.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "src/repository/confined_dir.hpp"
#include "src/repository/fs_repo.hpp"
#include "tools/core/path.hpp"

namespace file_storage::usecases {

namespace {

constexpr std::string_view kBundleName = "bundle.js";
constexpr std::string_view kMapConfigType = "yandex_map";

// The key placeholder of the map bundle, or a key that replaced it before.
const RE2& BundleKeyPattern() {
  static const RE2 pattern(
      "e=\"(API_KEY|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})"
      "\"");
  return pattern;
}

// An archive in an unnamed temporary file: closing it (when the response is done) frees it.
class TemporaryFileContent final : public tools::http::Content {
 public:
  TemporaryFileContent(repository::UniqueFd fd, std::uint64_t size)
      : fd_(std::move(fd)), file_(fd_.get(), size) {}
  std::uint64_t Size() const override { return file_.Size(); }
  tools::Result<std::size_t> ReadAt(char* buf, std::size_t n, std::uint64_t offset) const override {
    return file_.ReadAt(buf, n, offset);
  }
  tools::Status SendTo(tools::http::ResponseWriter& w, std::uint64_t offset,
                       std::uint64_t count) const override {
    return file_.SendTo(w, offset, count);
  }

 private:
  repository::UniqueFd fd_;
  tools::http::FileContent file_;
};

std::string_view LastElement(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view Directory(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

ModifiedFile Failed(tools::Error err) {
  ModifiedFile out;
  out.Status = 500;
  out.Error = std::move(err);
  return out;
}

}  // namespace

FileModifier::FileModifier(std::shared_ptr<const repository::FileRepo> file_repo,
                           std::string storage_root, std::string yandex_maps_api_key)
    : file_repo_(std::move(file_repo)),
      storage_root_(std::move(storage_root)),
      yandex_maps_api_key_(std::move(yandex_maps_api_key)) {}

bool ModifiesContent(std::string_view file_path, bool zip) {
  return zip || LastElement(file_path) == kBundleName;
}

ModifiedFile FileModifier::ModifyFile(const RequestModifyFile& req) const {
  if (!ModifiesContent(req.FilePath, req.Zip))
    return {};
  return req.Zip ? Zip(req) : RewriteBundle(req);
}

ModifiedFile FileModifier::Zip(const RequestModifyFile& req) const {
  auto dir = repository::OpenTemporaryDir(repository::ConfinedDir(storage_root_));
  if (!dir.ok())
    return Failed(tools::Wrap(dir.error(), "use_cases useCase ModifyFile MkdirAll failed"));
  repository::UniqueFd archive(repository::RetryOnEintr(
      [&] { return ::openat(dir->get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }));
  if (archive.get() < 0)
    return Failed(tools::Wrap(
        tools::Error::FromErrno(errno, "open",
                                tools::JoinPath({storage_root_, repository::kTemporaryDirName})),
        "use_cases useCase ModifyFile CreateTemp failed"));
  const std::string root_dir = req.FileWrapper != nullptr ? req.FileWrapper->RootDir : "";
  tools::Status packed = file_repo_->ZipRecursive(tools::Context::Background(), root_dir,
                                                  req.BucketName, req.FilePath, archive.get());
  if (!packed.ok())
    return Failed(tools::Wrap(packed.error(), "use_cases useCase ModifyFile ZipRecursive failed"));
  struct stat st {};
  if (::fstat(archive.get(), &st) != 0)
    return Failed(tools::Wrap(tools::Error::FromErrno(errno, "stat", "archive"),
                              "use_cases useCase ModifyFile ZipRecursive failed"));
  ModifiedFile out;
  out.Content = std::make_unique<TemporaryFileContent>(std::move(archive),
                                                       static_cast<std::uint64_t>(st.st_size));
  return out;
}

ModifiedFile FileModifier::RewriteBundle(const RequestModifyFile& req) const {
  // Any failure here serves the bundle unchanged: the page still loads, only the map may not.
  if (req.Fs == nullptr || req.FileWrapper == nullptr || req.FileWrapper->File == nullptr)
    return {};
  auto config_file = req.Fs->Open(tools::JoinPath({"/", Directory(req.FilePath), "config.json"}));
  if (!config_file.ok())
    return {};
  auto config_text = config_file->File->ReadAll();
  if (!config_text.ok())
    return {};
  auto config = nlohmann::json::parse(*config_text, nullptr, false);
  if (!config.is_object())
    return {};
  auto type = config.find("type");
  if (type == config.end() || !type->is_string() || type->get<std::string>() != kMapConfigType)
    return {};

  auto bundle = req.FileWrapper->File->ReadAll();
  if (!bundle.ok())
    return {};
  std::string text = std::move(*bundle);
  std::string key;
  if (RE2::PartialMatch(text, BundleKeyPattern(), &key)) {
    std::size_t at = text.find(key);
    text.replace(at, key.size(), yandex_maps_api_key_);
  }
  ModifiedFile out;
  out.Content = std::make_unique<tools::http::MemoryContent>(std::move(text));
  return out;
}

}  // namespace file_storage::usecases
