// The use-case layer: the storage operations over the repositories.
#include "src/di/container.hpp"

namespace file_storage::di {

std::shared_ptr<usecases::UseCase> Container::UseCases() {
  return Provide(use_cases_, [this]() -> tools::Result<std::shared_ptr<usecases::UseCase>> {
    return usecases::NewUseCase(Injector(), MetadataRepo(), FileRepo());
  });
}

std::shared_ptr<usecases::FileModifier> Container::FileModifier() {
  return Provide(file_modifier_,
                 [this]() -> tools::Result<std::shared_ptr<usecases::FileModifier>> {
                   return std::make_shared<usecases::FileModifier>(
                       FileRepo(), settings_.storage.root_path, settings_.yandex_maps_api_key);
                 });
}

}  // namespace file_storage::di
