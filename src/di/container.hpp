// The component graph of the service: every component is built once, when something first asks
// for it, and that instance is handed to everything that depends on it. Nothing is built when
// the container is made, so a command builds only what it uses (`migrate` needs no broker) and
// construction failures surface at the step of the run sequence that first needs a component.
//
// Adding a component: a `Lazy<T>` member below, an accessor declared in its layer's section,
// and the accessor's definition in that layer's source file (repository_layer.cpp,
// app_layer.cpp, use_case_layer.cpp, http_layer.cpp, amqp_layer.cpp), e.g.
//
//   std::shared_ptr<repository::MetadataRepo> Container::MetadataRepo() {
//     return Provide(metadata_repo_, [this]() -> tools::Result<std::shared_ptr<...>> {
//       return std::make_shared<repository::ObjectsMetadataRepo>(Extractor());
//     });
//   }
//
// Callers that cannot run without the component use NotNil(container.X()).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "src/config/config.hpp"
#include "src/di/lazy.hpp"
#include "src/migrations/manager.hpp"
#include "src/repository/db/extractor.hpp"
#include "src/repository/db/injector.hpp"
#include "src/repository/metadata_repo.hpp"
#include "tools/db/pool.hpp"

namespace file_storage::di {

// Makes a schema migration manager for a target version, with the service's migrations
// registered; each call makes a new one.
using MigrationManagerConstructor =
    std::function<tools::Result<std::shared_ptr<migrations::MigrationsManager>>(
        std::string_view target)>;

class Container {
 public:
  explicit Container(config::Settings& settings) : settings_(settings) {}
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  config::Settings& Settings() const { return settings_; }

  // Repository layer (repository_layer.cpp).
  std::shared_ptr<tools::db::DB> DB();
  std::shared_ptr<MigrationManagerConstructor> MigrationManager();
  std::shared_ptr<repository::db::Extractor> Extractor();
  std::shared_ptr<repository::db::Injector> Injector();
  std::shared_ptr<repository::MetadataRepo> MetadataRepo();

 private:
  config::Settings& settings_;
  Lazy<tools::db::DB> db_;
  Lazy<MigrationManagerConstructor> migration_manager_;
  Lazy<repository::db::Extractor> extractor_;
  Lazy<repository::db::Injector> injector_;
  Lazy<repository::MetadataRepo> metadata_repo_;
};

}  // namespace file_storage::di
