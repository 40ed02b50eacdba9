// Looking a download up in the stores.
#include "src/usecases/download.hpp"

#include "tools/core/path.hpp"
#include "tools/logging/system_logger.hpp"

namespace file_storage::usecases {

Downloads::Downloads(Stores sources, const repository::FileRepo& scratch,
                     std::string yandex_maps_api_key, Serving serving)
    : sources_(std::move(sources)),
      scratch_(scratch),
      yandex_maps_api_key_(std::move(yandex_maps_api_key)),
      serving_(serving) {}

tools::Result<DownloadObject> Downloads::Find(const tools::Context& ctx, std::string_view path,
                                              bool open) const {
  if (sources_.empty())
    tools::logging::DefaultSystemLogger().Panic("storage multiDirFS Open no filesystem configured");
  const std::string cleaned = tools::CleanPath("/" + std::string(path));
  // Stores take paths without the leading slash: "/docs/a.txt" is looked up as "docs/a.txt", and
  // "/" as the empty string.
  const std::string rel = cleaned == "/" ? std::string() : cleaned.substr(1);
  std::optional<tools::Error> last;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    // Starts with empty facts and no content; i records which store is being asked, so the caller
    // can tell where the object came from.
    DownloadObject found{rel, i, {}, std::nullopt};
    if (open) {
      // Opening returns the facts along with the content, so no separate StatObject call is
      // needed.
      auto object = sources_[i].get().OpenObject(ctx, rel);
      if (object.ok()) {
        found.Info = std::move(object->Info);
        found.Content.emplace(std::move(object->Content));
        return found;
      }
      // Any error, not only a missing object, leads on to the next store, and it replaces the
      // error of the store before.
      last = tools::Wrap(object.error(), "storage multiDirFS Open Open failed");
    } else {
      auto info = sources_[i].get().StatObject(ctx, rel);
      if (info.ok()) {
        found.Info = std::move(*info);
        return found;
      }
      last = tools::Wrap(info.error(), "storage multiDirFS Open Open failed");
    }
  }
  // last is set here: the list was not empty, and each pass that did not return has stored an
  // error.
  return tools::Wrap(*last, "storage multiDirFS Open multiErr failed");
}

}  // namespace file_storage::usecases
