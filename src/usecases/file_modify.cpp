// Serving-time changes of a download: packing and the map bundle's key.
#include "src/usecases/file_modify.hpp"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "src/usecases/download.hpp"
#include "tools/core/path.hpp"

namespace file_storage::usecases {

namespace {

constexpr std::string_view kBundleName = "bundle.js";
constexpr std::string_view kMapConfigType = "yandex_map";
constexpr std::size_t kReadChunk = 64 * 1024;

// The key placeholder of the map bundle, or a key that replaced it before.
const RE2& BundleKeyPattern() {
  // The local static compiles the pattern once, on first use. Its one group captures the text
  // between the quotes, so the surrounding `e="` and closing quote are not part of the key that
  // gets replaced.
  static const RE2 pattern(
      "e=\"(API_KEY|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})"
      "\"");
  return pattern;
}

// Offers one chunk of space past the bytes read so far until a read returns 0, then trims the
// rest. If reads fill the space they get, a 100000-byte file takes three: 65536 bytes, 34464
// bytes, then 0, and the string is cut from 165536 back to 100000.
tools::Result<std::string> ReadWhole(const repository::File& file) {
  std::string data;
  std::int64_t offset = 0;
  for (;;) {
    data.resize(static_cast<std::size_t>(offset) + kReadChunk);
    auto n = file.ReadAt(std::span<char>(data).subspan(static_cast<std::size_t>(offset)), offset);
    if (!n.ok())
      return n.error();
    offset += static_cast<std::int64_t>(*n);
    if (*n == 0) {
      data.resize(static_cast<std::size_t>(offset));
      return data;
    }
  }
}

}  // namespace

// The bundle is recognised by its last path element alone, so true is no promise of a rewrite:
// RewriteBundle may still decline after looking at config.json.
bool ModifiesContent(std::string_view file_path, bool zip) {
  return zip || tools::LastPathElement(file_path) == kBundleName;
}

tools::Result<ModifiedFile> Downloads::ModifyFile(const tools::Context& ctx,
                                                  const RequestModifyFile& req) const {
  if (!ModifiesContent(req.FilePath, req.Zip))
    return ModifiedFile{};
  // Packing wins over rewriting, so bundle.js requested with Zip set is archived. Object must not
  // be null on this branch.
  if (req.Zip)
    return Zip(*req.Object);
  return RewriteBundle(ctx, req).value_or(ModifiedFile{});
}

tools::Result<ModifiedFile> Downloads::Zip(const DownloadObject& object) const {
  auto archive = scratch_.CreateScratchFile();
  if (!archive.ok())
    return tools::Wrap(archive.error(), "use_cases useCase ModifyFile CreateScratchFile failed");
  // Packing is not cut short by the request's end: the archive goes with it in any case.
  tools::Status packed = sources_[object.Source].get().ZipRecursive(tools::Context::Background(),
                                                                    object.RelativePath, *archive);
  if (!packed.ok())
    return tools::Wrap(packed.error(), "use_cases useCase ModifyFile ZipRecursive failed");
  ModifiedFile out;
  out.Archive.emplace(std::move(*archive));
  return out;
}

std::optional<ModifiedFile> Downloads::RewriteBundle(const tools::Context& ctx,
                                                     const RequestModifyFile& req) const {
  // Any failure here serves the bundle unchanged: the page still loads, only the map may not.
  if (req.Object == nullptr || !req.Object->Content)
    return std::nullopt;
  // For /maps/a/bundle.js this looks up /maps/a/config.json. It comes before reading the bundle,
  // so a bundle of another type is not loaded into memory.
  auto config_file =
      Find(ctx, tools::JoinPath({"/", tools::ParentPath(req.FilePath), "config.json"}), true);
  if (!config_file.ok())
    return std::nullopt;
  auto config_text = ReadWhole(*config_file->Content);
  if (!config_text.ok())
    return std::nullopt;
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object, so
  // the next check covers both bad syntax and a non-object document.
  auto config = nlohmann::json::parse(*config_text, nullptr, false);
  if (!config.is_object())
    return std::nullopt;
  auto type = config.find("type");
  // The order of the tests matters: get<std::string>() throws on a value that is not a string.
  if (type == config.end() || !type->is_string() || type->get<std::string>() != kMapConfigType)
    return std::nullopt;

  auto bundle = ReadWhole(*req.Object->Content);
  if (!bundle.ok())
    return std::nullopt;
  std::string text = std::move(*bundle);
  std::string key;
  // When nothing matches, the text just read is still returned in Text, unchanged.
  if (RE2::PartialMatch(text, BundleKeyPattern(), &key)) {
    std::size_t at = text.find(key);
    text.replace(at, key.size(), yandex_maps_api_key_);
  }
  ModifiedFile out;
  out.Text = std::move(text);
  return out;
}

}  // namespace file_storage::usecases
