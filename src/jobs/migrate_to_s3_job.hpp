// The start-up migration between the two storage modes: when s3.enabled and the service flag
// "s3" disagree, every bucket is copied from the storage root to the store (up) or back (down)
// by the mcli program, and the flag then follows the setting. Sources are never changed, so a
// migration that fails is simply run again, from the start, at the next start-up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/config/config.hpp"
#include "src/repository/db/user_context.hpp"
#include "src/repository/file_repo.hpp"
#include "src/repository/metadata_repo.hpp"
#include "src/s3/client.hpp"
#include "tools/core/error.hpp"

namespace file_storage::jobs {

// The service flag that says the stored data lives in the store.
inline constexpr std::string_view kS3ServiceFlag = "s3";
// The alias the mcli commands address the store through.
inline constexpr std::string_view kMcliAlias = "myminio";
// The program, found through the executable search path.
inline constexpr std::string_view kMcliProgram = "mcli";

class MigrateToS3 {
 public:
  using UserContext = repository::db::UserContext;

  // `file_repo` makes the bucket folders when migrating down (it is the file-system repository
  // then); `s3` is the service's shared client. All must outlive the job.
  MigrateToS3(const repository::FileRepo& file_repo, repository::MetadataRepo& metadata_repo,
              s3::Client s3, const config::S3Settings& s3_settings, std::string root_path);

  // Migrates when the setting and the flag disagree, else does nothing.
  tools::Status DoOnce(const UserContext& ctx) const;
  tools::Status MigrateUp(const UserContext& ctx) const;
  tools::Status MigrateDown(const UserContext& ctx) const;

 private:
  class McliSession;

  std::string BucketFolder(std::string_view bucket) const;

  const repository::FileRepo& file_repo_;
  repository::MetadataRepo& metadata_repo_;
  s3::Client s3_;
  const config::S3Settings& settings_;
  std::string root_path_;
};

std::unique_ptr<MigrateToS3> NewMigrateToS3(const repository::FileRepo& file_repo,
                                            repository::MetadataRepo& metadata_repo, s3::Client s3,
                                            const config::Settings& settings);

}  // namespace file_storage::jobs
