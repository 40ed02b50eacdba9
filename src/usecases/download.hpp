// Downloads of stored objects and of the front end's assets: a path is looked up in an ordered
// list of stores, the first that holds it serves it, and a directory is packed or the map bundle
// rewritten on the way (file_modify.hpp). Answering over HTTP is the route's business.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/repository/file_repo.hpp"
#include "src/usecases/file_modify.hpp"
#include "tools/core/context.hpp"
#include "tools/core/error.hpp"

namespace file_storage::usecases {

// An object found for a download.
struct DownloadObject {
  std::string RelativePath;  // the path as looked up, relative to its store
  std::size_t Source = 0;    // the store that holds it
  repository::FileInfo Info;
  std::optional<repository::File> Content;  // unset when only its facts were looked up
};

// How the routes take names and serve objects of a list of stores.
struct Serving {
  // Names arrive escaped once more, as query components ("a%2Bb.txt" names "a b.txt"), as in the
  // file-system mode; object-store keys are taken as the router unescaped them ("a+b.txt").
  bool names_escaped_twice = true;
  // Objects are local files, sent without blocking from the I/O thread; objects of a remote
  // store are fetched on a worker.
  bool local = true;
};

class Downloads {
 public:
  // `sources` are looked up in order. Archives are packed into scratch files of `scratch` (the
  // storage: its temporary directory is on the same disk as what is packed).
  // The stores must outlive this object.
  using Stores = std::vector<std::reference_wrapper<const repository::FileRepo>>;
  Downloads(Stores sources, const repository::FileRepo& scratch, std::string yandex_maps_api_key,
            Serving serving = {});

  const Serving& serving() const { return serving_; }

  // The object at `path`, opened when `open` is set, else only its facts (enough to pack it).
  // The path is made absolute and cleaned first, so ".." stops at the top of every store. When
  // no store has it, the error of the last one is returned (marked ObjectNotFoundDetail when the
  // object is missing rather than the store failing). Without stores the process stops: that is
  // a wiring fault.
  tools::Result<DownloadObject> Find(const tools::Context& ctx, std::string_view path,
                                     bool open) const;

  // What to serve instead of the object (see file_modify.hpp). Only packing fails: a bundle that
  // cannot be rewritten is served unchanged.
  tools::Result<ModifiedFile> ModifyFile(const tools::Context& ctx,
                                         const RequestModifyFile& req) const;

 private:
  tools::Result<ModifiedFile> Zip(const DownloadObject& object) const;
  std::optional<ModifiedFile> RewriteBundle(const tools::Context& ctx,
                                            const RequestModifyFile& req) const;

  Stores sources_;
  const repository::FileRepo& scratch_;
  std::string yandex_maps_api_key_;
  Serving serving_;
};

}  // namespace file_storage::usecases
