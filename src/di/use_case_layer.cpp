// The use-case layer: the storage operations over the repositories.
#include "src/di/container.hpp"
#include "src/repository/fs_repo.hpp"
#include "tools/core/path.hpp"

namespace file_storage::di {

std::shared_ptr<usecases::UseCase> Container::UseCases() {
  return Provide(use_cases_, [this]() -> tools::Result<std::shared_ptr<usecases::UseCase>> {
    return usecases::NewUseCase(Injector(), MetadataRepo(), FileRepo());
  });
}

std::shared_ptr<usecases::Downloads> Container::StorageDownloads() {
  return Provide(storage_downloads_,
                 [this]() -> tools::Result<std::shared_ptr<usecases::Downloads>> {
                   return std::make_shared<usecases::Downloads>(
                       std::vector<std::shared_ptr<const repository::FileRepo>>{FileRepo()},
                       FileRepo(), settings_.yandex_maps_api_key);
                 });
}

// The front end's assets are files whatever the storage mode: the theme below the storage root
// first, then the assets directory. Archives of them are packed beside the stored objects.
std::shared_ptr<usecases::Downloads> Container::AssetDownloads() {
  return Provide(asset_downloads_, [this]() -> tools::Result<std::shared_ptr<usecases::Downloads>> {
    const config::StorageSettings& storage = settings_.storage;
    return std::make_shared<usecases::Downloads>(
        std::vector<std::shared_ptr<const repository::FileRepo>>{
            std::make_shared<repository::FileSystemRepo>(
                tools::JoinPath({storage.root_path, "themes/global"})),
            std::make_shared<repository::FileSystemRepo>(storage.assets_static_path)},
        FileRepo(), settings_.yandex_maps_api_key);
  });
}

}  // namespace file_storage::di
