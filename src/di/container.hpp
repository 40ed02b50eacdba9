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

#include "src/config/config.hpp"
#include "src/di/lazy.hpp"

namespace file_storage::di {

class Container {
 public:
  explicit Container(config::Settings& settings) : settings_(settings) {}
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  config::Settings& Settings() const { return settings_; }

 private:
  config::Settings& settings_;
};

}  // namespace file_storage::di
